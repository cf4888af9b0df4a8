/*
 * Runs the link functions together over a real loopback connection to a scripted FakePcs: connect,
 * send a built request, gather the reply, judge it. The fake answers requests in script order and
 * records them, so the tests check both the outcomes and the exact bytes sent. Replies go through
 * a zeroed buffer, of which only the part that arrived is handed to the checks.
 */
#include "fake_pcs.h"
#include "hex.h"
#include "link/modbus_frames.h"
#include "link/reply.h"
#include "link/timed_connect.h"
#include "net/ipv4.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace tarnel {

using namespace std::chrono_literals;
using link::ConnectFailure;
using link_test::Hex;
using link_test::ToHex;

namespace {

const std::uint32_t kLoopback = net::PackAddress({127, 0, 0, 1});

// One write exchange as batch setting makes it: one send, then one gathered reply of up to 12 bytes.
link::WriteOutcome Write(net::Socket& socket, std::int32_t reg, std::int32_t value)
{
    // The request must go out before the receive, since the fake takes its next scripted reply
    // only when a request comes in.
    socket.Send(link::BuildWriteRegisterRequest(reg, value));
    std::array<std::uint8_t, link::kWriteReplySize> buffer{};
    const std::size_t got = link::ReceiveReply(socket, buffer, 5000ms);
    // The span ends at the bytes received; the zeros behind them would otherwise pass for an echo
    // of 0.
    return link::CheckWriteRegisterReply(std::span(buffer).first(got), value);
}

TEST(DeviceExchange, IdentityThenWritesAgainstAFakePcs)
{
    testing_support::FakePcs pcs("127.0.0.1", 0);
    ASSERT_TRUE(pcs.Listening());
    // One reply for each request below, in the same order: a 25-byte identity, an echo of 300, a
    // reply with status F0 in byte 2, and a 9-byte exception whose byte 2 is 00.
    pcs.Script({Hex("00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00"),
                Hex("00 00 00 00 00 06 01 06 10 01 01 2C"), Hex("00 00 F0 00 00 06 01 06 10 02 00 00"),
                Hex("00 00 00 00 00 03 01 86 02")});

    link::ConnectResult link = link::TimedConnect(kLoopback, 2s, pcs.Port());
    ASSERT_EQ(link.failure, ConnectFailure::None);
    ASSERT_TRUE(link.socket.SetBlocking(true));
    ASSERT_TRUE(link.socket.SetReceiveTimeout(5000ms));

    link.socket.Send(link::BuildIdentityRequest());
    std::array<std::uint8_t, link::kIdentityReplySize> identity{};
    const std::size_t got = link::ReceiveReply(link.socket, identity, 5000ms);
    // Nine bytes up to and including the byte count, then 16 bytes for eight registers; the header
    // agrees, with 6 + 0x13 = 25.
    EXPECT_EQ(got, 25u);
    EXPECT_EQ(link::CheckIdentityReply(std::span(identity).first(got)), link::IdentityOutcome::Confirmed);

    EXPECT_EQ(Write(link.socket, 4097, 300), link::WriteOutcome::Confirmed);
    // The value must differ from the 00 00 in bytes 10-11 of the scripted reply. A write of 0
    // would count as echoed, and the F0 status would not be looked at.
    EXPECT_EQ(Write(link.socket, 4098, 7), link::WriteOutcome::NotInRemoteMode);
    // Nine bytes cannot hold an echo, and the exception code 02 sits in byte 8, not in the status
    // byte, so this is a plain failure and not WrongRegister.
    EXPECT_EQ(Write(link.socket, 4099, 7), link::WriteOutcome::Failed);

    ASSERT_TRUE(pcs.WaitForRequests(4, 2s));
    const auto requests = pcs.Requests();
    // Exactly four: a request sent again after the refusal or the exception would show up here.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(ToHex(requests[0]), "00 00 00 00 00 06 01 03 00 11 00 08");
    EXPECT_EQ(ToHex(requests[1]), "00 00 00 00 00 06 01 06 10 01 01 2C");
    EXPECT_EQ(ToHex(requests[2]), "00 00 00 00 00 06 01 06 10 02 00 07");
    EXPECT_EQ(ToHex(requests[3]), "00 00 00 00 00 06 01 06 10 03 00 07");
    EXPECT_EQ(pcs.Connections(), 1);
}

TEST(DeviceExchange, SilentPcsFailsTheWriteAfterTheLimit)
{
    testing_support::FakePcs pcs("127.0.0.1", 0);
    ASSERT_TRUE(pcs.Listening());
    link::ConnectResult link = link::TimedConnect(kLoopback, 2s, pcs.Port());
    ASSERT_EQ(link.failure, ConnectFailure::None);

    link.socket.Send(link::BuildWriteRegisterRequest(4097, 0));
    std::array<std::uint8_t, link::kWriteReplySize> buffer{};
    const std::size_t got = link::ReceiveReply(link.socket, buffer, 300ms);
    EXPECT_EQ(got, 0u);
    // Zeros in the buffer would match the value 0; only bytes that arrived may confirm.
    EXPECT_EQ(link::CheckWriteRegisterReply(std::span(buffer).first(got), 0), link::WriteOutcome::Failed);
    // Shows that the request did arrive, so the failure above comes from the fake's silence and
    // not from a lost send.
    EXPECT_TRUE(pcs.WaitForRequests(1, 2s));
}

TEST(FakePcs, RefusesAddressesOutsideLoopback)
{
    testing_support::FakePcs pcs("0.0.0.0", 0);
    EXPECT_FALSE(pcs.Listening());
}

} // namespace

} // namespace tarnel
