#include "link/batch_connection.h"
#include "link/timed_connect.h"
#include "loopback.h"
#include "net/ipv4.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using link::ConnectFailure;
using link::TimedConnect;
using testing_support::ListenOn;
using testing_support::LocalPort;

namespace {

using Clock = std::chrono::steady_clock;

const std::uint32_t kLoopback = net::PackAddress({127, 0, 0, 1});

// Gives the remote port in host byte order, or 0 when the socket has no peer. Comparing it with
// the listener's port therefore also proves that the connection is complete.
std::uint16_t PeerPort(const net::Socket& socket)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(socket.Fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

TEST(TimedConnect, ListeningDeviceGivesAConnectedNonBlockingSocket)
{
    net::Socket listener = ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(listener.Valid());
    const std::uint16_t port = LocalPort(listener);

    link::ConnectResult result = TimedConnect(kLoopback, 2s, port);
    EXPECT_EQ(result.failure, ConnectFailure::None);
    ASSERT_TRUE(result.socket.Valid());
    EXPECT_FALSE(result.socket.IsBlocking());
    EXPECT_EQ(PeerPort(result.socket), port);
    EXPECT_TRUE(testing_support::AcceptOne(listener, 2s).Valid());
}

TEST(TimedConnect, RefusedAttemptEndsAsTimeOutWithoutWaitingTheTimeOut)
{
    std::uint16_t port = 0;
    {
        net::Socket listener = ListenOn("127.0.0.1", 0);
        ASSERT_TRUE(listener.Valid());
        port = LocalPort(listener);
    }
    const auto start = Clock::now();
    link::ConnectResult result = TimedConnect(kLoopback, 20s, port);
    EXPECT_EQ(result.failure, ConnectFailure::Refused);
    // The window shows it as a time-out, as before refusals were told apart.
    EXPECT_STREQ(link::ConnectFailureText(result.failure, link::kBatchConnectTexts), "Waiting time out!");
    EXPECT_FALSE(result.socket.Valid());
    // Loose: a refusal is known at once, so it must not sit out the whole 20 s.
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(TimedConnect, DeviceThatNeverCompletesTheHandshakeTimesOutAfterTheWait)
{
    const auto device = testing_support::ListenWithoutAnswering("127.0.0.1", 0);
    ASSERT_TRUE(device.Valid());

    const auto start = Clock::now();
    link::ConnectResult result = TimedConnect(kLoopback, 1s, LocalPort(device.listener));
    EXPECT_EQ(result.failure, ConnectFailure::TimedOut);
    EXPECT_FALSE(result.socket.Valid());
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_LE(Clock::now() - start, 1800ms) << "waited well past the promised second";
}

TEST(TimedConnect, NoSocketLeftForTheProcessIsCreateFailed)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // A soft limit of 0 lets no new descriptor be opened, while those already open keep working.
    // The hard limit stays as it was, so the soft one can be raised again.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    link::ConnectResult result = TimedConnect(kLoopback, 1s, 9);
    // Put back before the result is checked, so that a failed check cannot leave the later tests
    // without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result.failure, ConnectFailure::CreateFailed);
    EXPECT_FALSE(result.socket.Valid());
}

TEST(TimedConnect, ReachesTheModbusPortByDefault)
{
    if (!testing_support::CanBindPrivilegedPorts())
        GTEST_SKIP() << "listening on port 502 needs the right to bind ports below 1024";
    // An address of this test's own, so that no other test's device on port 502 is in the way.
    net::Socket listener = ListenOn("127.0.50.2", link::kModbusPort);
    ASSERT_TRUE(listener.Valid()) << "127.0.50.2:502 is taken";

    link::ConnectResult result = TimedConnect(net::PackAddress({127, 0, 50, 2}), 2s);
    EXPECT_EQ(result.failure, ConnectFailure::None);
    ASSERT_TRUE(result.socket.Valid());
    // The number is written out, so a changed kModbusPort fails here.
    EXPECT_EQ(PeerPort(result.socket), 502);
    EXPECT_TRUE(testing_support::AcceptOne(listener, 2s).Valid());
}

} // namespace

} // namespace tarnel
