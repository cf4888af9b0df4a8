#include "fake_pcs.h"
#include "hex.h"
#include "link/batch_setting.h"
#include "link/modbus_frames.h"
#include "link/timed_connect.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "write_replies.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace tarnel {

using namespace std::chrono_literals;
using link::BatchOutcome;
using link::BatchResult;
using link_test::Hex;
using link_test::ToHex;
using testing_support::FakePcs;
using testing_support::WriteEcho;
using testing_support::WriteRefusal;

namespace {

using Clock = std::chrono::steady_clock;

class BatchSetting : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pcs.Listening());
        link::ConnectResult link = link::TimedConnect(net::PackAddress({127, 0, 0, 1}), 2s, pcs.Port());
        ASSERT_EQ(link.failure, link::ConnectFailure::None);
        socket = std::move(link.socket);
        ASSERT_TRUE(socket.SetBlocking(true));
        ASSERT_TRUE(socket.SetReceiveTimeout(5000ms));
    }

    BatchOutcome Run(std::string_view file, std::chrono::milliseconds replyLimit = 5000ms,
                     const std::function<void()>& whileWaiting = {})
    {
        link::LineReader lines = link::LinesOf(file);
        link::ParameterReader pairs(lines);
        return link::RunBatch(pairs, socket, whileWaiting, replyLimit);
    }

    // Gives the PCS time to show a request that should not come.
    std::size_t RequestsAfterAWhile()
    {
        std::this_thread::sleep_for(300ms);
        return pcs.Requests().size();
    }

    FakePcs pcs{"127.0.0.1", 0};
    net::Socket socket;
};

TEST_F(BatchSetting, WritesEveryPairInFileOrderWithAPauseAfterEachConfirmedWrite)
{
    pcs.Script({WriteEcho(4097, 300), WriteEcho(4098, 0), WriteEcho(7, 65535)});
    const auto start = Clock::now();
    const BatchOutcome outcome = Run("4097\n300\n4098\n0\n7\n65535\n");
    const auto end = Clock::now();
    EXPECT_EQ(outcome.result, BatchResult::Complete);
    EXPECT_EQ(outcome.confirmed, 3);

    const auto requests = pcs.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(ToHex(requests[0]), "00 00 00 00 00 06 01 06 10 01 01 2C");
    EXPECT_EQ(ToHex(requests[1]), "00 00 00 00 00 06 01 06 10 02 00 00");
    EXPECT_EQ(ToHex(requests[2]), "00 00 00 00 00 06 01 06 00 07 FF FF");
    const auto times = pcs.RequestTimes();
    EXPECT_GE(times[1] - times[0], 100ms);
    EXPECT_GE(times[2] - times[1], 100ms);
    EXPECT_GE(end - times[2], 100ms) << "no pause after the last confirmed write";
    EXPECT_LT(times[0] - start, 100ms) << "a pause before the first write";
}

struct RefusalCase
{
    const char* name;
    std::uint8_t status;
    BatchResult result;
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c)
{
    return os << c.name;
}

class BatchRefusal : public BatchSetting, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(BatchRefusal, StopsAtTheRefusedWriteWithItsMessage)
{
    const RefusalCase& c = GetParam();
    pcs.Script({WriteEcho(4097, 300), WriteRefusal(4098, c.status), WriteEcho(4099, 1)});
    const BatchOutcome outcome = Run("4097\n300\n4098 fan speed\n5\n4099\n1\n");
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.confirmed, 1);
    EXPECT_EQ(link::BatchMessage(outcome), c.message);
    EXPECT_EQ(RequestsAfterAWhile(), 2u) << "a request after the refusal";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, BatchRefusal,
    ::testing::Values(RefusalCase{"Status02", 0x02, BatchResult::WrongRegister, "4098 fan speedWrong register"},
                      RefusalCase{"Status03", 0x03, BatchResult::ExceedingRange, "4098 fan speedExeeding data range"},
                      RefusalCase{"StatusF0", 0xF0, BatchResult::NotInRemoteMode, "PCS is not in remote mode"},
                      RefusalCase{"Status00", 0x00, BatchResult::Failed, "Parameter setting failed"},
                      RefusalCase{"Status7F", 0x7F, BatchResult::Failed, "Parameter setting failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message repeats the register line whole up to 1024 bytes, and cuts a longer one there (not inside a character).
TEST(BatchMessage, RepeatsTheRegisterLineWholeUnlessItIsOverlong)
{
    const auto message = [](BatchResult result, std::string line) {
        return link::BatchMessage({result, std::move(line), 0});
    };
    const std::string longest = "4097" + std::string(1020, ' ');
    EXPECT_EQ(message(BatchResult::WrongRegister, longest), longest + "Wrong register");
    EXPECT_EQ(message(BatchResult::ExceedingRange, longest + "x"), longest + "…Exeeding data range");
    // "升" is three bytes; one that would straddle the cut is left out whole.
    const std::string wide = std::string(1023, '1') + "升";
    EXPECT_EQ(message(BatchResult::WrongRegister, wide), std::string(1023, '1') + "…Wrong register");
    EXPECT_EQ(message(BatchResult::NotInRemoteMode, longest + "x"), "PCS is not in remote mode");
}

// A character of 2, 3 or 4 bytes that straddles the cut, wherever its first byte lies, is left out whole.
TEST(BatchMessage, CutLineIsValidUtf8WhateverTheCharacterAtTheCut)
{
    for (const std::string character : {"é", "升", "😀"}) {
        for (std::size_t start = 1024 - (character.size() - 1); start <= 1024; ++start) {
            SCOPED_TRACE(std::to_string(character.size()) + "-byte character at " + std::to_string(start));
            const std::string head = "4097" + std::string(start - 4, ' ');
            const std::string shown = link::BatchMessage({BatchResult::WrongRegister, head + character + "x", 0});
            EXPECT_EQ(shown, head + "…Wrong register");
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString decoded = utf8(QByteArray::fromStdString(shown));
            EXPECT_FALSE(utf8.hasError()) << decoded.toStdString();
        }
    }
}

TEST_F(BatchSetting, ValueMinusOneIsNeverConfirmed)
{
    pcs.Script({WriteEcho(4097, -1)}); // FF FF echoed, byte 2 zero
    const BatchOutcome outcome = Run("4097\n-1\n4098\n1\n");
    EXPECT_EQ(outcome.result, BatchResult::Failed);
    ASSERT_EQ(pcs.Requests().size(), 1u);
    EXPECT_EQ(ToHex(pcs.Requests()[0]), "00 00 00 00 00 06 01 06 10 01 FF FF");
    EXPECT_EQ(RequestsAfterAWhile(), 1u);
}

TEST_F(BatchSetting, SilentPcsFailsWhenTheReplyLimitRunsOut)
{
    const auto start = Clock::now();
    const BatchOutcome outcome = Run("4097\n300\n4098\n1\n", 400ms);
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome.result, BatchResult::Failed);
    EXPECT_GE(took, 380ms);
    EXPECT_LT(took, 1900ms);
    EXPECT_EQ(RequestsAfterAWhile(), 1u);
}

// A reply that comes after its write was judged failed is dropped before the next write.
TEST_F(BatchSetting, LateReplyIsNotTakenForTheNextWrite)
{
    pcs.ScriptReplies({{WriteRefusal(4097, 0xF0), 600ms}, {WriteEcho(4097, 300)}});
    EXPECT_EQ(Run("4097\n300\n", 200ms).result, BatchResult::Failed);
    // Wait until the late refusal is in the socket.
    for (int waiting = 0; waiting < 12; std::this_thread::sleep_for(20ms))
        ASSERT_EQ(::ioctl(socket.Fd(), FIONREAD, &waiting), 0);
    EXPECT_EQ(Run("4097\n300\n").result, BatchResult::Complete);
    EXPECT_EQ(pcs.Requests().size(), 2u);
}

TEST_F(BatchSetting, TwoRunsWriteEveryPairTwiceOverOneConnection)
{
    pcs.Script({WriteEcho(1, 2), WriteEcho(3, 4), WriteEcho(1, 2), WriteEcho(3, 4)});
    EXPECT_EQ(Run("1\n2\n3\n4\n").result, BatchResult::Complete);
    EXPECT_EQ(Run("1\n2\n3\n4\n").result, BatchResult::Complete);
    const auto requests = pcs.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], requests[2]);
    EXPECT_EQ(requests[1], requests[3]);
    EXPECT_EQ(pcs.Connections(), 1);
}

TEST_F(BatchSetting, WhileWaitingRunsDuringTheReplyAndThePause)
{
    pcs.ScriptReplies({{WriteEcho(4097, 300), 200ms}});
    int calls = 0;
    const BatchOutcome outcome = Run("4097\n300\n", 5000ms, [&] { ++calls; });
    EXPECT_EQ(outcome.result, BatchResult::Complete);
    // 200 ms of reply and 100 ms of pause, in slices of about 10 ms.
    EXPECT_GE(calls, 10);
}

// The first send after a reset fails from the reset; the next one would raise SIGPIPE.
TEST_F(BatchSetting, PressesAfterThePcsResetFailWithoutKillingTheProcess)
{
    pcs.ScriptReplies({{{}, 0ms, -1ms, FakePcs::After::Reset}});
    EXPECT_EQ(Run("4097\n300\n").result, BatchResult::Failed);
    for (int press = 0; press < 3; ++press)
        EXPECT_EQ(Run("4097\n300\n").result, BatchResult::Failed);
    EXPECT_EQ(socket.Send(link::BuildWriteRegisterRequest(1, 1)), -1); // and the process is still here
}

// A misbehaving PCS: whatever it sends, a write counts as confirmed only when bytes 10-11 of
// its reply echo the value, and the batch stops at the first write that is not.
// The bytes that never came are no echo: a value of 0 is not confirmed by half a reply and silence.
TEST_F(BatchSetting, HalfAnEchoOfZeroThenSilenceIsNotConfirmed)
{
    const auto echo = WriteEcho(4097, 0);
    pcs.ScriptReplies({{std::vector<std::uint8_t>(echo.begin(), echo.begin() + 6)}});
    const BatchOutcome outcome = Run("4097\n0\n4098\n0\n", 400ms);
    EXPECT_EQ(outcome.result, BatchResult::Failed);
    EXPECT_EQ(outcome.confirmed, 0);
    EXPECT_EQ(RequestsAfterAWhile(), 1u);
}

TEST_F(BatchSetting, PcsClosingInTheMiddleOfAReplyFailsTheWrite)
{
    const auto echo = WriteEcho(4097, 300);
    pcs.ScriptReplies({{std::vector<std::uint8_t>(echo.begin(), echo.begin() + 11), 0ms, -1ms, FakePcs::After::Close}});
    const auto start = Clock::now();
    const BatchOutcome outcome = Run("4097\n300\n4098\n1\n");
    EXPECT_EQ(outcome.result, BatchResult::Failed);
    EXPECT_EQ(outcome.confirmed, 0) << "eleven bytes of an echo confirmed the write";
    EXPECT_LT(Clock::now() - start, 2s) << "waited on a connection the PCS had closed";
    EXPECT_EQ(RequestsAfterAWhile(), 1u);
    // Later presses on the closed connection fail too, and nothing is confirmed.
    EXPECT_EQ(Run("4097\n300\n").result, BatchResult::Failed);
}

TEST_F(BatchSetting, ReplyOf64KibInsteadOf12BytesIsCutAndTheRestDropped)
{
    // The echo, then 64 KiB of refusals: none of them may be taken for the next write's reply.
    std::vector<std::uint8_t> flood = WriteEcho(4097, 300);
    for (int i = 0; i < 64 * 1024 / 12; ++i) {
        const auto refusal = WriteRefusal(4098, 0xF0);
        flood.insert(flood.end(), refusal.begin(), refusal.end());
    }
    pcs.ScriptReplies({{flood}, {WriteEcho(4098, 5)}});
    const BatchOutcome outcome = Run("4097\n300\n4098\n5\n");
    EXPECT_EQ(outcome.result, BatchResult::Complete);
    EXPECT_EQ(outcome.confirmed, 2);
    EXPECT_EQ(pcs.Requests().size(), 2u);
}

TEST_F(BatchSetting, ReplySplitIntoSingleBytesIsGathered)
{
    pcs.ScriptReplies({{WriteEcho(4097, 300), 0ms, 15ms}, {WriteEcho(4098, 7), 0ms, 0ms}});
    const BatchOutcome outcome = Run("4097\n300\n4098\n7\n");
    EXPECT_EQ(outcome.result, BatchResult::Complete);
    EXPECT_EQ(outcome.confirmed, 2);
}

TEST_F(BatchSetting, RandomRepliesNeverConfirmAWriteThatWasNotEchoed)
{
    std::mt19937 random(2026);
    std::vector<FakePcs::Reply> replies;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> bytes(1 + random() % 30);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        if (i % 4 == 0 && bytes.size() >= 12) {
            bytes[10] = 0x01; // an echo of 300 amid the junk: this one confirms
            bytes[11] = 0x2C;
        }
        sent.push_back(bytes);
        replies.push_back({bytes, 0ms, i % 3 == 0 ? 1ms : -1ms});
    }
    pcs.ScriptReplies(replies);
    for (const auto& bytes : sent) {
        const BatchOutcome outcome = Run("4097\n300\n", 300ms);
        // Gathered as the header's length says, up to 12 bytes; bytes 10-11 must be there and echo 300.
        const std::size_t length = bytes.size() >= 6 ? std::min<std::size_t>(12, 6 + (bytes[4] << 8 | bytes[5])) : 12;
        const bool echoed = length == 12 && bytes.size() >= 12 && bytes[10] == 0x01 && bytes[11] == 0x2C;
        EXPECT_EQ(outcome.result == BatchResult::Complete, echoed) << ToHex(bytes);
        // Anything still on its way belongs to this reply, not to the next write: let it all arrive first.
        ASSERT_TRUE(pcs.WaitUntilRepliesOut(5s));
    }
    EXPECT_EQ(pcs.Requests().size(), sent.size());
}

TEST(BatchSettingWithoutConnection, FailsTheFirstWriteButCompletesAnEmptyFile)
{
    net::Socket none;
    link::LineReader lines = link::LinesOf("4097\n300\n");
    link::ParameterReader pairs(lines);
    EXPECT_EQ(link::RunBatch(pairs, none).result, BatchResult::Failed);

    link::LineReader empty = link::LinesOf("");
    link::ParameterReader noPairs(empty);
    EXPECT_EQ(link::RunBatch(noPairs, none).result, BatchResult::Complete);
}

// A file that cannot be read is no database when nothing was sent, and a failure once something was.
TEST_F(BatchSetting, ReadErrorOfTheFile)
{
    const auto failingAfter = [](std::string text) {
        return link::LineReader([text, done = false](char* buffer, std::size_t size) mutable -> long {
            if (done)
                return -1;
            done = true;
            const std::size_t n = std::min(size, text.size());
            std::memcpy(buffer, text.data(), n); // NOLINT(bugprone-not-null-terminated-result): raw file bytes
            return static_cast<long>(n);
        });
    };
    {
        link::LineReader lines = failingAfter("4097\n3");
        link::ParameterReader pairs(lines);
        EXPECT_EQ(link::RunBatch(pairs, socket).result, BatchResult::NoDatabase);
    }
    pcs.Script({WriteEcho(4097, 300)});
    link::LineReader lines = failingAfter("4097\n300\n4098\n3");
    link::ParameterReader pairs(lines);
    const BatchOutcome outcome = link::RunBatch(pairs, socket);
    EXPECT_EQ(outcome.result, BatchResult::Failed);
    EXPECT_EQ(link::BatchMessage(outcome), "Parameter setting failed");
    EXPECT_EQ(pcs.Requests().size(), 1u);
}

} // namespace

} // namespace tarnel
