#include "loopback.h"
#include "net/host.h"
#include "net/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::AcceptOne;
using testing_support::ConnectTo;
using testing_support::ListenOn;

namespace {

TEST(Socket, BlockingModeAndReceiveLimitRoundTrip)
{
    net::Socket s = net::Socket::CreateTcp();
    ASSERT_TRUE(s.Valid());
    EXPECT_TRUE(s.IsBlocking());
    ASSERT_TRUE(s.SetBlocking(false));
    EXPECT_FALSE(s.IsBlocking());
    ASSERT_TRUE(s.SetBlocking(true));
    EXPECT_TRUE(s.IsBlocking());
    EXPECT_EQ(s.ReceiveTimeout(), 0ms);
    ASSERT_TRUE(s.SetReceiveTimeout(5000ms));
    EXPECT_EQ(s.ReceiveTimeout(), 5000ms);
}

TEST(Socket, MovedFromSocketNoLongerOwnsTheDescriptor)
{
    net::Socket a = net::Socket::CreateTcp();
    const int fd = a.Fd();
    net::Socket b = std::move(a);
    EXPECT_FALSE(a.Valid()); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(b.Fd(), fd);
    b.Close();
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(b.Send(std::vector<std::uint8_t>{1}), -1);
}

TEST(Socket, SendAndReceiveOverLoopback)
{
    net::Socket listener = ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(listener.Valid());
    net::Socket client = ConnectTo("127.0.0.1", testing_support::LocalPort(listener));
    ASSERT_TRUE(client.Valid());
    net::Socket server = AcceptOne(listener, 2s);
    ASSERT_TRUE(server.Valid());

    const std::vector<std::uint8_t> hello{'h', 'i'};
    EXPECT_EQ(client.Send(hello), 2);
    std::uint8_t buf[8] = {};
    EXPECT_EQ(server.Receive(buf), 2);
    EXPECT_EQ(buf[0], 'h');

    // A receive with a limit and nothing to read fails instead of waiting for ever.
    ASSERT_TRUE(server.SetReceiveTimeout(100ms));
    EXPECT_EQ(server.Receive(buf), -1);

    client.Close();
    EXPECT_EQ(server.Receive(buf), 0); // peer closed
}

TEST(Socket, SendToAResetPeerFailsWithoutKillingTheProcess)
{
    net::Socket listener = ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(listener.Valid());
    net::Socket client = ConnectTo("127.0.0.1", testing_support::LocalPort(listener));
    net::Socket server = AcceptOne(listener, 2s);
    ASSERT_TRUE(server.Valid());

    // Close with SO_LINGER 0: the peer sends a reset.
    testing_support::CloseWithReset(client);
    std::this_thread::sleep_for(50ms);

    const std::vector<std::uint8_t> data(1000, 0x55);
    long last = 0;
    for (int i = 0; i < 5 && last != -1; ++i)
        last = server.Send(data);
    EXPECT_EQ(last, -1);
    // The first -1 comes from the reset itself; the send after it is the one that would raise SIGPIPE.
    EXPECT_EQ(server.Send(data), -1); // and the process is still here
}

#ifndef _WIN32
// The file's own bytes handed to a connection by the system: exactly the range asked for, 0 at the
// file's end, and to a reset peer a failure, never the end of a thread that holds the broken-pipe signal.
TEST(Socket, SendFileNowSendsTheRangeAskedForAndSurvivesAResetPeer)
{
    char name[] = "/tmp/tarnel-sendfile-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    net::Socket listener = ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(listener.Valid());
    net::Socket client = ConnectTo("127.0.0.1", testing_support::LocalPort(listener));
    net::Socket server = AcceptOne(listener, 2s);
    ASSERT_TRUE(server.Valid());

    std::thread sender([&] {
        net::HoldBrokenPipeSignalOnThisThread();
        int error = 0;
        EXPECT_EQ(server.SendFileNow(fd, 1000, 5000, error), 5000);
        EXPECT_EQ(server.SendFileNow(fd, bytes.size(), 10, error), 0); // at the end
        std::uint8_t got[5000];
        std::size_t have = 0;
        while (have < sizeof got) {
            const long n = client.Receive({got + have, sizeof got - have});
            ASSERT_GT(n, 0);
            have += static_cast<std::size_t>(n);
        }
        EXPECT_TRUE(std::equal(got, got + sizeof got, bytes.begin() + 1000));
        testing_support::CloseWithReset(client);
        std::this_thread::sleep_for(50ms);
        long last = 0;
        for (int i = 0; i < 5 && last != -1; ++i)
            last = server.SendFileNow(fd, 0, 1000, error);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(net::LastSocketError(), net::SocketError::Reset);
        EXPECT_EQ(server.SendFileNow(fd, 0, 1000, error), -1); // the one that raises the signal; held
        // Once the reset's own error was taken, the system says "broken pipe": still the reset.
        EXPECT_EQ(net::LastSocketError(), net::SocketError::Reset);
    });
    sender.join();
    ::close(fd);
    ::unlink(name);
}
#endif

TEST(HostServices, LocalAddressesAreNeverLoopbackUnlessThereIsNoOther)
{
    const auto addresses = net::SystemHost().LocalAddresses();
    ASSERT_TRUE(addresses.has_value());
    ASSERT_FALSE(addresses->empty());
    if ((*addresses)[0][0] == 127)
        EXPECT_EQ(*addresses, (std::vector<net::Ipv4>{{127, 0, 0, 1}}));
    else
        for (const net::Ipv4& a : *addresses)
            EXPECT_NE(a[0], 127);
}

TEST(HostServices, HostNameAndStartUp)
{
    EXPECT_TRUE(net::SystemHost().StartUp());
    const auto name = net::SystemHost().HostName();
    ASSERT_TRUE(name.has_value());
    EXPECT_FALSE(name->empty());
}

} // namespace

} // namespace tarnel
