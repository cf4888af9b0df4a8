/*
 * Runs link::ReceiveReply on a real loopback connection and checks what ends its wait: the length
 * given in the reply's header, a full buffer, a peer that closes or resets, or the time limit.
 * Connect makes both ends; a test plays the device by sending on the server end and receives on
 * the client end into 12 bytes. The result is the number of bytes stored, so a short count is how
 * a caller learns of a cut reply. Where the device must send during the call, a thread does it and
 * is joined before the connection goes away.
 */
#include "hex.h"
#include "link/reply.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace tarnel {

using namespace std::chrono_literals;
using link_test::Hex;
using link_test::ToHex;
using testing_support::AcceptOne;
using testing_support::ConnectTo;
using testing_support::ListenOn;
using testing_support::SendAll;

namespace {

using Clock = std::chrono::steady_clock;

// The tool's side (client) and the device's side (server) of one loopback connection.
struct Connection
{
    net::Socket client;
    net::Socket server;
};

// The kernel completes the handshake for a listening socket by itself, so connecting first and
// accepting afterwards works on one thread. The listener closes on return, but the accepted
// connection stays. EXPECT is used because a failed ASSERT cannot leave a function that returns a
// value.
Connection Connect()
{
    net::Socket listener = ListenOn("127.0.0.1", 0);
    EXPECT_TRUE(listener.Valid());
    Connection c;
    c.client = ConnectTo("127.0.0.1", testing_support::LocalPort(listener));
    c.server = AcceptOne(listener, 2s);
    EXPECT_TRUE(c.client.Valid());
    EXPECT_TRUE(c.server.Valid());
    return c;
}

// The fifth and sixth bytes give the length of what follows them: 6 + 6 makes 12 bytes in all. The
// last four are register 0x1001, which is 4097, and value 0x012C, which is 300.
const std::string kWriteEcho = "00 00 00 00 00 06 01 06 10 01 01 2C";

// The reply is split inside its header, so the complete size is not known from the first piece.
class SplitReply : public ::testing::TestWithParam<bool>
{
};

TEST_P(SplitReply, IsGatheredWholeWhateverTheSocketMode)
{
    Connection c = Connect();
    const bool blocking = GetParam();
    ASSERT_TRUE(c.client.SetBlocking(blocking));
    // A receive limit far shorter than the pause between the pieces must not cut the reply.
    ASSERT_TRUE(c.client.SetReceiveTimeout(50ms));

    const std::vector<std::uint8_t> reply = Hex(kWriteEcho);
    std::thread device([&] {
        // Five bytes end in the middle of the two-byte length field.
        SendAll(c.server, std::vector<std::uint8_t>(reply.begin(), reply.begin() + 5));
        std::this_thread::sleep_for(300ms);
        SendAll(c.server, std::vector<std::uint8_t>(reply.begin() + 5, reply.end()));
    });
    std::array<std::uint8_t, 12> buffer{};
    const std::size_t got = link::ReceiveReply(c.client, buffer, 5s);
    device.join();
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(ToHex(buffer), kWriteEcho);
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitReply, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Blocking" : "NonBlocking"; });

TEST(ReceiveReply, ExceptionReplyIsCompleteAtItsLength)
{
    Connection c = Connect();
    // The length field says 3, so the reply ends after 6 + 3 = 9 bytes, although the buffer has
    // room for 12 and the connection stays open.
    ASSERT_TRUE(SendAll(c.server, Hex("00 00 00 00 00 03 01 86 02")));
    std::array<std::uint8_t, 12> buffer{};
    const auto start = Clock::now();
    const std::size_t got = link::ReceiveReply(c.client, buffer, 5s);
    EXPECT_EQ(got, 9u);
    EXPECT_LT(Clock::now() - start, 5s) << "waited for bytes the header said would not come";
    EXPECT_EQ(ToHex(std::span(buffer).first(got)), "00 00 00 00 00 03 01 86 02");
}

TEST(ReceiveReply, LongerReplyFillsTheBufferAndLeavesTheRestInTheSocket)
{
    Connection c = Connect();
    // Length 0x13 is 19, so 6 + 19 = 25 bytes are sent: 12 fill the buffer and the other 13 must
    // still be readable afterwards.
    const std::string identity = "00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 01 02 03 04 05 06 07 08 09 0A";
    ASSERT_TRUE(SendAll(c.server, Hex(identity)));
    std::array<std::uint8_t, 12> buffer{};
    EXPECT_EQ(link::ReceiveReply(c.client, buffer, 5s), 12u);
    EXPECT_EQ(ToHex(buffer), "00 00 00 00 00 13 01 03 10 54 52 51");
    EXPECT_EQ(ToHex(testing_support::ReadBytes(c.client, 13, 2s)), "35 31 37 01 02 03 04 05 06 07 08 09 0A");
}

TEST(ReceiveReply, SilenceGivesNothingAfterTheLimit)
{
    Connection c = Connect();
    std::array<std::uint8_t, 12> buffer{};
    const auto start = Clock::now();
    EXPECT_EQ(link::ReceiveReply(c.client, buffer, 300ms), 0u);
    EXPECT_GE(Clock::now() - start, 250ms);
}

// One deadline for the whole reply: bytes that keep trickling in do not stretch it.
TEST(ReceiveReply, TricklingPeerDoesNotStretchTheLimit)
{
    Connection c = Connect();
    const std::vector<std::uint8_t> reply = Hex(kWriteEcho);
    std::atomic<bool> stop{false};
    std::thread device([&] {
        // Sending all 12 bytes takes over a second. The flag is looked at before each byte, so the
        // join below waits for little more than one pause.
        for (std::size_t i = 0; i < reply.size() && !stop; ++i) {
            SendAll(c.server, std::vector<std::uint8_t>{reply[i]});
            std::this_thread::sleep_for(100ms);
        }
    });
    std::array<std::uint8_t, 12> buffer{};
    const auto start = Clock::now();
    const std::size_t got = link::ReceiveReply(c.client, buffer, 500ms);
    const auto took = Clock::now() - start;
    stop = true;
    device.join();
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 900ms) << "each byte restarted the wait";
    // About five bytes arrive within 500 ms; the wide bounds allow for uneven scheduling.
    EXPECT_GE(got, 3u);
    EXPECT_LT(got, 12u);
}

TEST(ReceiveReply, PartialReplyIsReturnedWhenTheLimitRunsOut)
{
    Connection c = Connect();
    ASSERT_TRUE(SendAll(c.server, Hex("00 00 00 00 00 06 01")));
    std::array<std::uint8_t, 12> buffer{};
    const auto start = Clock::now();
    EXPECT_EQ(link::ReceiveReply(c.client, buffer, 300ms), 7u);
    EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(ReceiveReply, PeerCloseReturnsWhatArrived)
{
    Connection c = Connect();
    ASSERT_TRUE(SendAll(c.server, Hex("00 00 F0 00 00 06 01")));
    // TCP delivers the bytes already sent before the end of the stream, so all 7 count although
    // the header announces 12.
    c.server.Close();
    std::array<std::uint8_t, 12> buffer{};
    const auto start = Clock::now();
    EXPECT_EQ(link::ReceiveReply(c.client, buffer, 5s), 7u);
    EXPECT_LT(Clock::now() - start, 5s) << "waited after the peer closed";
    EXPECT_EQ(ToHex(std::span(buffer).first(7)), "00 00 F0 00 00 06 01");
}

TEST(ReceiveReply, PeerCloseWithNothingSentGivesNothing)
{
    Connection c = Connect();
    c.server.Close();
    std::array<std::uint8_t, 12> buffer{};
    EXPECT_EQ(link::ReceiveReply(c.client, buffer, 5s), 0u);
}

TEST(ReceiveReply, ResetConnectionGivesNothing)
{
    Connection c = Connect();
    testing_support::CloseWithReset(c.server);
    std::array<std::uint8_t, 12> buffer{};
    // A failed read is reported like silence or a plain close, so 0 does not tell the caller which
    // of them happened.
    EXPECT_EQ(link::ReceiveReply(c.client, buffer, 5s), 0u);
}

} // namespace

} // namespace tarnel
