/*
 * Checks which IPv4 addresses can be a device end, first through the plain predicate and then
 * through a real connect call. Both suites take their rows from the same struct. The second one
 * feeds rejected addresses to the timed connect while a loopback listener is open, so a connection
 * made in spite of the rejection would show up there.
 */
#include "link/batch_connection.h"
#include "link/timed_connect.h"
#include "loopback.h"
#include "net/ipv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace tarnel {

using namespace std::chrono_literals;
using link::ConnectFailure;

// Addresses that can never be a device end as unreachable (shown as the wait's
// time-out), and no connection is attempted.
namespace {

struct AddressRow
{
    const char* name;
    net::Ipv4 address;
    bool device;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; without it a failing row would be printed as raw bytes.
void PrintTo(const AddressRow& row, std::ostream* out)
{
    *out << row.name;
}

class DeviceAddressTest : public ::testing::TestWithParam<AddressRow>
{
};

TEST_P(DeviceAddressTest, IsDeviceAddress)
{
    EXPECT_EQ(link::IsDeviceAddress(net::PackAddress(GetParam().address)), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceAddressTest,
                         ::testing::Values(AddressRow{"Any", {0, 0, 0, 0}, false},
                                           AddressRow{"Broadcast", {255, 255, 255, 255}, false},
                                           AddressRow{"MulticastFirst", {224, 0, 0, 0}, false},
                                           AddressRow{"MulticastAllHosts", {224, 0, 0, 1}, false},
                                           AddressRow{"MulticastLast", {239, 255, 255, 255}, false},
                                           AddressRow{"BelowMulticast", {223, 255, 255, 255}, true},
                                           AddressRow{"AboveMulticast", {240, 0, 0, 0}, true},
                                           AddressRow{"BelowBroadcast", {255, 255, 255, 254}, true},
                                           AddressRow{"ZeroNetworkHost", {0, 0, 0, 1}, true},
                                           AddressRow{"Loopback", {127, 0, 0, 1}, true},
                                           AddressRow{"DefaultPcs", {192, 168, 1, 10}, true}),
                         [](const ::testing::TestParamInfo<AddressRow>& info) { return std::string(info.param.name); });

class NoDeviceConnectTest : public ::testing::TestWithParam<AddressRow>
{
};

// A listener on 127.0.0.1 that 0.0.0.0 would reach on Linux: it must see no connection.
TEST_P(NoDeviceConnectTest, EndsAsTimeOutWithoutAnAttempt)
{
    net::Socket listener = testing_support::ListenOn("127.0.0.1", 0);
    ASSERT_TRUE(listener.Valid());
    link::ConnectResult result =
        link::TimedConnect(net::PackAddress(GetParam().address), 2s, testing_support::LocalPort(listener));
    EXPECT_EQ(result.failure, ConnectFailure::Unreachable);
    EXPECT_STREQ(link::ConnectFailureText(result.failure, link::kBatchConnectTexts), "Waiting time out!");
    EXPECT_FALSE(result.socket.Valid());
    // Asked last, because a connection made during the call above would by now be waiting in the
    // listener's queue.
    EXPECT_FALSE(testing_support::AcceptOne(listener, 300ms).Valid());
}

INSTANTIATE_TEST_SUITE_P(Table, NoDeviceConnectTest,
                         ::testing::Values(AddressRow{"Any", {0, 0, 0, 0}, false},
                                           AddressRow{"Broadcast", {255, 255, 255, 255}, false},
                                           AddressRow{"Multicast", {224, 0, 0, 1}, false},
                                           AddressRow{"MulticastLast", {239, 255, 255, 255}, false}),
                         [](const ::testing::TestParamInfo<AddressRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
