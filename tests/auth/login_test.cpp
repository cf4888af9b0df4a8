/*
 * Checks the login to a PCS over real loopback sockets, with a fake PCS that replies from a script
 * and records the bytes it gets. The sequence under test is connect, read the identity, and send
 * the code with the local address only if the identity is confirmed. The tests look both at the
 * outcome LogIn returns and at the recorded bytes, so a login sent too early would show on the
 * receiving side. Separate tests cover the masked line, sending on its own, and giving up while
 * the read is under way.
 */
#include "auth/login.h"
#include "fake_pcs.h"
#include "link/modbus_frames.h"
#include "link/timed_connect.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "tests/link/hex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace tarnel {

using namespace std::chrono_literals;
using link::IdentityResult;
using link_test::Hex;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "QTZ415263";
const net::Ipv4 kLocal{127, 0, 0, 1};

std::string Text(const std::vector<std::uint8_t>& bytes, std::size_t from)
{
    // An offset at or past the end gives an empty text, so a reply that came up short fails the
    // comparison instead of reading out of bounds.
    return from >= bytes.size() ? std::string() : std::string(bytes.begin() + static_cast<long>(from), bytes.end());
}

// Everything the PCS got once `count` bytes are in, or what came within the limit.
std::vector<std::uint8_t> ReceivedBy(const testing_support::FakePcs& pcs, std::size_t count,
                                     std::chrono::milliseconds limit)
{
    // Serves two purposes. With the expected count it returns as soon as the bytes are in; with
    // one byte more than expected it waits out the limit and so shows that nothing followed.
    const auto until = Clock::now() + limit;
    while (pcs.Received().size() < count && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return pcs.Received();
}

TEST(Login, TheMaskedLineHidesTheCodeAndShowsTheAddress)
{
    auth::LoginString login(kCode);
    login.SetAddress({192, 168, 1, 100});
    EXPECT_EQ(auth::MaskedLoginLine(login), "*********192.168.1.100");
    // A second, shorter address replaces the first: nothing of the longer one may remain at the
    // end.
    login.SetAddress({10, 0, 0, 1});
    EXPECT_EQ(auth::MaskedLoginLine(login), "*********10.0.0.1");
}

TEST(Login, SendLoginPutsTheWholeStringOnTheWireFromANonBlockingSocket)
{
    // Port 0 leaves the choice of port to the system, so the connect has to ask the fake for the
    // port it got.
    testing_support::FakePcs pcs("127.0.81.1", 0);
    ASSERT_TRUE(pcs.Listening());
    link::ConnectResult connected = link::TimedConnect(net::PackAddress({127, 0, 81, 1}), 2s, pcs.Port());
    ASSERT_EQ(connected.failure, link::ConnectFailure::None);
    ASSERT_FALSE(connected.socket.IsBlocking());

    auth::LoginString login(kCode);
    login.SetAddress(kLocal);
    EXPECT_TRUE(auth::SendLogin(connected.socket, login));
    // The socket goes in non-blocking and comes out blocking. A caller that relies on non-blocking
    // calls afterwards has to set the mode again.
    EXPECT_TRUE(connected.socket.IsBlocking());
    EXPECT_EQ(Text(ReceivedBy(pcs, 18, 2s), 0), "QTZ415263127.0.0.1");
}

struct LoginCase
{
    const char* name;
    const char* reply; // hex
    IdentityResult identity;
    const char* identityText;
    bool sent;
};

void PrintTo(const LoginCase& row, std::ostream* out)
{
    *out << row.name;
}

using LoginTest = ::testing::TestWithParam<LoginCase>;

// The login string goes out only after the PCS confirmed its identity; otherwise the PCS gets the read alone.
TEST_P(LoginTest, TheLoginFollowsOnlyAConfirmedIdentity)
{
    testing_support::FakePcs pcs("127.0.81.2", 0);
    ASSERT_TRUE(pcs.Listening());
    const LoginCase& row = GetParam();
    // The delay gives the measured identity time a known lower bound: 200 ms, checked as 190 to
    // allow for timer rounding.
    pcs.ScriptReplies({{.bytes = Hex(row.reply), .delay = 200ms}});
    link::ConnectResult connected = link::TimedConnect(net::PackAddress({127, 0, 81, 2}), 2s, pcs.Port());
    ASSERT_EQ(connected.failure, link::ConnectFailure::None);

    const auth::LoginOutcome outcome = auth::LogIn(connected.socket, kCode, kLocal);
    EXPECT_EQ(outcome.identity, row.identity);
    EXPECT_EQ(outcome.identityText, row.identityText);
    EXPECT_EQ(outcome.sent, row.sent);
    EXPECT_GE(outcome.identityMs, 190);
    EXPECT_LT(outcome.identityMs, 3000);

    ASSERT_TRUE(pcs.WaitForRequests(1, 2s));
    const auto requests = pcs.Requests();
    EXPECT_EQ(link_test::ToHex(requests[0]), link_test::ToHex(link::BuildIdentityRequest()));
    if (row.sent) {
        EXPECT_EQ(outcome.masked, "*********127.0.0.1");
        // The identity request takes the first 12 bytes and the login the next 18, so the wait is
        // for 30 and the comparison starts at 12.
        EXPECT_EQ(Text(ReceivedBy(pcs, 12 + 18, 2s), 12), "QTZ415263127.0.0.1");
    } else {
        EXPECT_EQ(outcome.masked, "");
        // Asks for a 13th byte and gives it 300 ms to arrive. A size of 12 means the identity
        // request was all that was sent.
        EXPECT_EQ(ReceivedBy(pcs, 13, 300ms).size(), 12u) << "something followed the identity read";
    }
}

// The first two replies differ in a single byte, as TRQ517 and TRQ518 differ in their last
// character, so a near match must be refused too. The third is an exception reply, which counts as
// no answer and leaves no identity text.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginTest,
    ::testing::Values(LoginCase{"Confirmed",
                                "00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                                IdentityResult::Confirmed, "TRQ517", true},
                      LoginCase{"AnotherDevice",
                                "00 00 00 00 00 13 01 03 10 54 52 51 35 31 38 00 00 00 00 00 00 00 00 00 00",
                                IdentityResult::OtherDevice, "TRQ518", false},
                      LoginCase{"ExceptionReply", "00 00 00 00 00 03 01 83 02", IdentityResult::NoAnswer, "", false}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

TEST(Login, GivingUpDuringTheIdentityReadSendsNothing)
{
    testing_support::FakePcs pcs("127.0.81.3", 0);
    ASSERT_TRUE(pcs.Listening());
    link::ConnectResult connected = link::TimedConnect(net::PackAddress({127, 0, 81, 3}), 2s, pcs.Port());
    ASSERT_EQ(connected.failure, link::ConnectFailure::None);
    // Taken after the connect, so that time spent connecting does not use up the 300 ms meant for
    // the read.
    const auto stopAt = Clock::now() + 300ms;

    const auth::LoginOutcome outcome =
        auth::LogIn(connected.socket, kCode, kLocal, [stopAt] { return Clock::now() >= stopAt; });
    EXPECT_EQ(outcome.identity, IdentityResult::GaveUp);
    EXPECT_FALSE(outcome.sent);
    // LogIn has to notice the callback while it waits for the reply; the bound leaves room for a
    // slow machine.
    EXPECT_LT(outcome.identityMs, 2000);
    EXPECT_EQ(ReceivedBy(pcs, 13, 300ms).size(), 12u);
}

} // namespace

} // namespace tarnel
