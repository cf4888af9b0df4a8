/*
 * Runs the identity probe against loopback ends that answer, stay silent, refuse or never take the
 * connection, and checks the result, its wording and the time spent. A probe has two stages, a
 * connect that may be tried again and then one read of the identity, and the tests time them
 * apart. Where no connection comes about, the reading keeps its idle values. Most timing checks
 * use a lower bound to show that a wait took place and an upper one to show that no further wait
 * followed. The case without a route runs in a child process.
 */
#include "fake_pcs.h"
#include "hex.h"
#include "link/identity_probe.h"
#include "link/reply.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "net/system_error.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>

namespace tarnel {

using namespace std::chrono_literals;
using link::ConnectFailure;
using link::IdentityResult;
using link_test::Hex;
using Clock = std::chrono::steady_clock;

namespace {

// Each case's fake PCS listens here.
const std::uint32_t kLoopback = net::PackAddress({127, 0, 0, 1});

// A loopback port that was just free: nothing listens there.
std::uint16_t ClosedPort()
{
    // Port 0 lets the system pick a free port. A return of 0 means no listener could be made, so a
    // caller that needs a real port has to check for it.
    net::Socket listener = testing_support::ListenOn("127.0.0.1", 0);
    return listener.Valid() ? testing_support::LocalPort(listener) : 0;
}

struct ReplyCase
{
    const char* name;
    const char* reply; // hex; empty: silence
    IdentityResult result;
    const char* text;
    const char* resultName;
    // Compared with the text made from the reading alone. It stays empty for a confirmed device,
    // while resultName has a word for that case too.
    const char* failure;
};

void PrintTo(const ReplyCase& row, std::ostream* out)
{
    *out << row.name;
}

using ProbeReplyTest = ::testing::TestWithParam<ReplyCase>;

// What the PCS answers decides the probe's result, the text it shows and the words for a failure.
TEST_P(ProbeReplyTest, NamesWhatThePcsAnswered)
{
    const ReplyCase& row = GetParam();
    testing_support::FakePcs pcs("127.0.0.1", 0);
    ASSERT_TRUE(pcs.Listening());
    // The answer is scripted before the probe starts, because the probe sends its request and
    // waits for the reply within one call.
    pcs.Script({Hex(row.reply)});

    const link::IdentityProbe probe = link::ProbeIdentity(kLoopback, {.wait = 2s, .tries = 3, .port = pcs.Port()});
    ASSERT_TRUE(probe.Connected());
    EXPECT_EQ(probe.reading.result, row.result);
    EXPECT_EQ(probe.Confirmed(), row.result == IdentityResult::Confirmed);
    EXPECT_EQ(probe.reading.text, row.text);
    EXPECT_STREQ(link::ProbeResultName(probe), row.resultName);
    EXPECT_EQ(link::IdentityFailureText(probe.reading), row.failure);
    // The read leaves the connection blocking, for what the caller sends next.
    EXPECT_TRUE(probe.connection.socket.IsBlocking());
    ASSERT_TRUE(pcs.WaitForRequests(1, 2s));
    // Three tries were allowed, yet one connection is expected in all rows: the tries are for the
    // connect, and a wrong or unusable answer does not start another.
    EXPECT_EQ(pcs.Connections(), 1);
}

// The length field 00 13 announces 19 bytes: unit, function, byte count and 16 data bytes (hex
// 10). The zero bytes that fill up the data do not appear in the expected text. A control byte
// inside it does, as an escape, so 01 becomes \x01. The exception reply and the reply from unit 02
// instead of 01 both count as no answer, with empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeReplyTest,
    ::testing::Values(
        ReplyCase{"Confirmed", "00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                  IdentityResult::Confirmed, "TRQ517", "confirmed", ""},
        ReplyCase{"AnotherModel", "00 00 00 00 00 13 01 03 10 54 52 51 35 31 38 00 00 00 00 00 00 00 00 00 00",
                  IdentityResult::OtherDevice, "TRQ518", "other device",
                  "another device answered the identity read (\"TRQ518\")"},
        ReplyCase{"ControlByteShownEscaped",
                  "00 00 00 00 00 13 01 03 10 54 52 01 35 31 37 00 00 00 00 00 00 00 00 00 00",
                  IdentityResult::OtherDevice, "TR\\x01517", "other device",
                  "another device answered the identity read (\"TR\\x01517\")"},
        ReplyCase{"ExceptionReply", "00 00 00 00 00 03 01 83 02", IdentityResult::NoAnswer, "", "no answer",
                  "no answer to the identity read"},
        ReplyCase{"WrongUnit", "00 00 00 00 00 13 02 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                  IdentityResult::NoAnswer, "", "no answer", "no answer to the identity read"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(IdentityProbe, TimesTheConnectAndTheReadApart)
{
    testing_support::FakePcs pcs("127.0.0.1", 0);
    ASSERT_TRUE(pcs.Listening());
    // The delay sits in the reply, so it must show up in the time of the read and not in that of
    // the connect.
    pcs.ScriptReplies(
        {{.bytes = Hex("00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00"), .delay = 400ms}});

    const auto start = Clock::now();
    const link::IdentityProbe probe = link::ProbeIdentity(kLoopback, {.wait = 2s, .port = pcs.Port()});
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(probe.Confirmed());
    // 20 ms below the scripted 400 ms, as slack for clocks that start at slightly different
    // moments.
    EXPECT_GE(probe.reading.took, 380ms);
    EXPECT_LT(probe.reading.took, 2s);
    EXPECT_LT(probe.connectTook, 1s) << "a loopback connect is quick";
    EXPECT_GE(probe.Took(), probe.connectTook + probe.reading.took);
    EXPECT_LE(probe.Took(), probe.connectTook + probe.reading.took + 2ms);
    // The outer measurement is cut to whole milliseconds before the comparison, so 401.9 ms counts
    // as 401 and the probe may not report more than that.
    EXPECT_LE(probe.Took(), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

TEST(IdentityProbe, SilenceIsNoAnswerAfterTheReplyLimit)
{
    testing_support::FakePcs pcs("127.0.0.1", 0);
    ASSERT_TRUE(pcs.Listening());

    // Nothing is scripted, so the fake PCS takes the connection and stays silent. The 2 s wait
    // belongs to the connect; the read runs to kReplyTimeLimit, which is what the bounds below are
    // built from.
    const link::IdentityProbe probe = link::ProbeIdentity(kLoopback, {.wait = 2s, .port = pcs.Port()});
    ASSERT_TRUE(probe.Connected());
    EXPECT_EQ(probe.reading.result, IdentityResult::NoAnswer);
    EXPECT_STREQ(link::ProbeResultName(probe), "no answer");
    EXPECT_GE(probe.reading.took, link::kReplyTimeLimit - 100ms);
    EXPECT_LT(probe.reading.took, link::kReplyTimeLimit + 3s);
}

TEST(IdentityProbe, GivingUpEndsTheReadAsStopped)
{
    testing_support::FakePcs pcs("127.0.0.1", 0);
    ASSERT_TRUE(pcs.Listening());
    // Fixed before the probe starts. A loopback connect takes far less than 300 ms, so the moment
    // falls into the read.
    const auto stopAt = Clock::now() + 300ms;

    const link::IdentityProbe probe = link::ProbeIdentity(
        kLoopback, {.wait = 2s, .giveUp = [stopAt] { return Clock::now() >= stopAt; }, .port = pcs.Port()});
    ASSERT_TRUE(probe.Connected());
    EXPECT_EQ(probe.reading.result, IdentityResult::GaveUp);
    EXPECT_STREQ(link::ProbeResultName(probe), "stopped");
    // Being stopped is not a fault of the device, so there are no words for a failure here, unlike
    // for NoAnswer.
    EXPECT_EQ(link::IdentityFailureText(probe.reading), "");
    EXPECT_LT(probe.reading.took, 2s) << "held for the whole reply limit";
}

TEST(IdentityProbe, RefusalIsNotTriedAgainAndNoReadFollows)
{
    const std::uint16_t port = ClosedPort();
    ASSERT_NE(port, 0);

    const auto start = Clock::now();
    const link::IdentityProbe probe = link::ProbeIdentity(kLoopback, {.wait = 2s, .tries = 3, .port = port});
    EXPECT_EQ(probe.connection.failure, ConnectFailure::Refused);
    EXPECT_TRUE(net::IsConnectionRefused(probe.connection.error));
    EXPECT_FALSE(probe.Connected());
    EXPECT_FALSE(probe.Confirmed());
    EXPECT_EQ(probe.reading.result, IdentityResult::NoAnswer);
    // No read was started, so its time is exactly zero rather than merely short, and the NoAnswer
    // above is the value a reading has without one.
    EXPECT_EQ(probe.reading.took, 0ms);
    EXPECT_STREQ(link::ProbeResultName(probe), "refused");
    // A second try would have come only after the half-second pause.
    EXPECT_LT(Clock::now() - start, 450ms);
}

TEST(IdentityProbe, AnAddressNoDeviceHasIsNotTriedAgain)
{
    const auto start = Clock::now();
    const link::ConnectResult result = link::ProbeConnect(0, {.wait = 2s, .tries = 3, .port = ClosedPort()});
    EXPECT_EQ(result.failure, ConnectFailure::Unreachable);
    EXPECT_EQ(result.error, net::AddressNotAvailableCode());
    EXPECT_LT(Clock::now() - start, 450ms);
}

struct TriesCase
{
    const char* name;
    int tries;
    // Bounds the whole call and also the probe's connect time.
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
};

void PrintTo(const TriesCase& row, std::ostream* out)
{
    *out << row.name;
}

using ProbeTriesTest = ::testing::TestWithParam<TriesCase>;

// A PCS that never takes the connection: each try waits out its second, the next comes half a second later.
TEST_P(ProbeTriesTest, ATimeOutIsTriedAgainUpToTheTries)
{
    // The listener has to live until the probe is over; if it closed earlier, the connect would be
    // refused instead of timing out.
    const auto device = testing_support::ListenWithoutAnswering("127.0.0.1", 0);
    ASSERT_TRUE(device.Valid());

    const auto start = Clock::now();
    const link::IdentityProbe probe = link::ProbeIdentity(
        kLoopback, {.wait = 1s, .tries = GetParam().tries, .port = testing_support::LocalPort(device.listener)});
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(probe.connection.failure, ConnectFailure::TimedOut);
    EXPECT_EQ(probe.connection.error, 0);
    // The short name is the same as for a real refusal; the failure code is what tells the two
    // apart.
    EXPECT_STREQ(link::ProbeResultName(probe), "refused");
    EXPECT_GE(elapsed, GetParam().least);
    EXPECT_LE(elapsed, GetParam().most);
    // The connect time covers all tries and the pauses between them, not just the last try.
    EXPECT_GE(probe.connectTook, GetParam().least);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeTriesTest,
                         ::testing::Values(TriesCase{"OneTry", 1, 900ms, 1800ms},
                                           // 3 x 1 s and two pauses of 0.5 s
                                           TriesCase{"ThreeTries", 3, 3900ms, 6000ms}),
                         [](const ::testing::TestParamInfo<TriesCase>& info) { return std::string(info.param.name); });

TEST(IdentityProbe, GivingUpEndsTheTriesAtOnce)
{
    const auto device = testing_support::ListenWithoutAnswering("127.0.0.1", 0);
    ASSERT_TRUE(device.Valid());
    const auto start = Clock::now();
    // The first try ends at 1000 ms and the pause lasts until 1500 ms, so 1200 ms lies between two
    // tries.
    const auto stopAt = start + 1200ms; // inside the pause after the first try

    const link::IdentityProbe probe =
        link::ProbeIdentity(kLoopback, {.wait = 1s,
                                        .tries = 3,
                                        .giveUp = [stopAt] { return Clock::now() >= stopAt; },
                                        .port = testing_support::LocalPort(device.listener)});
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(probe.connection.failure, ConnectFailure::TimedOut);
    EXPECT_GE(elapsed, 1150ms);
    // Sitting out the pause and a full second try would take about 2500 ms.
    EXPECT_LT(elapsed, 1900ms) << "went on to the second try";
}

// Without a route the attempt fails at once with the system's reason, and is tried again: the route may
// come back. Run in a network namespace made for it, where nothing has a route, so nothing leaves the PC.
TEST(IdentityProbe, NoRouteIsUnreachableAndTriedAgain)
{
    // Holds plain numbers only, because its bytes go through a pipe from the child to the parent.
    struct Outcome
    {
        int failure = -1;
        int error = 0;
        long long ms = 0;
        int setup = 0; // errno of a namespace that could not be made
    };
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The new namespace applies to the process that asks for it, so a child asks and the test
    // process keeps its own network.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        Outcome outcome;
        // Making a namespace needs rights that the test may not have. The errno goes to the
        // parent, which then skips the test instead of failing it.
        if (::unshare(CLONE_NEWNET) != 0) {
            outcome.setup = errno;
        } else {
            const auto start = Clock::now();
            const link::ConnectResult result =
                link::ProbeConnect(net::PackAddress({10, 78, 0, 9}), {.wait = 1s, .tries = 3});
            outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            outcome.failure = static_cast<int>(result.failure);
            outcome.error = result.error;
        }
        // The child leaves through _exit, so it neither runs the exit handlers copied from the
        // parent nor flushes its buffered output a second time.
        const bool written = ::write(pipeEnds[1], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Outcome outcome;
    // The parent has closed its writing end by now. If the child dies without writing, the read
    // therefore returns 0 instead of waiting forever.
    const ssize_t got = ::read(pipeEnds[0], &outcome, sizeof outcome);
    ::close(pipeEnds[0]);
    int status = 0;
    // The child is collected before the byte count is judged, so a failed check there leaves no
    // zombie behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome));
    if (outcome.setup != 0)
        GTEST_SKIP() << "no network namespace of our own: errno " << outcome.setup;

    EXPECT_EQ(outcome.failure, static_cast<int>(ConnectFailure::Unreachable));
    EXPECT_EQ(outcome.error, ENETUNREACH);
    // Three attempts that fail at once, half a second apart.
    EXPECT_GE(outcome.ms, 950);
    // Two pauses make about 1000 ms. Tries that each waited out their full second would need about
    // 4000 ms.
    EXPECT_LT(outcome.ms, 2500);
}

} // namespace

} // namespace tarnel
