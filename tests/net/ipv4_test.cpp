#include "net/ipv4.h"

#include <gtest/gtest.h>

#include "net/socket_address.h"

#include <array>
#include <optional>
#include <string>

namespace tarnel {

namespace {

// 0xEE is 238, a value that fits a byte and that no row below expects to be stored.
constexpr int kUntouched = 0xEE;

struct ParseCase
{
    std::string text;
    bool result;
    std::array<int, 4> bytes; // kUntouched where the parse must leave the byte alone
};

// gtest prints a failing case through this operator; the quotes make the empty text and the space
// in "1 .2.3.4" visible.
std::ostream& operator<<(std::ostream& os, const ParseCase& c)
{
    return os << '"' << c.text << '"';
}

class ParseDottedQuadTable : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseDottedQuadTable, ResultAndStoredBytes)
{
    const ParseCase& c = GetParam();
    std::uint8_t out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(net::ParseDottedQuad(c.text.c_str(), 0, out), c.result);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out[i], c.bytes[i]) << "byte " << i;
}

constexpr int U = kUntouched;

// A field ended by a dot or by the end of the text is stored even when the parse fails later.
// Leading zeros stay decimal, so "010" gives 10 and not octal 8, but the four digits of "0001" are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDottedQuadTable,
    ::testing::Values(ParseCase{"192.168.1.10", true, {192, 168, 1, 10}},
                      ParseCase{"255.255.255.255", true, {255, 255, 255, 255}},
                      ParseCase{"0.0.0.0", true, {0, 0, 0, 0}}, ParseCase{"010.0.0.7", true, {10, 0, 0, 7}},
                      ParseCase{"1.2.3", false, {1, 2, 3, U}}, ParseCase{"1.2.3.", false, {1, 2, 3, U}},
                      ParseCase{"1.2.3.4.", false, {1, 2, 3, 4}}, ParseCase{"1.2.3.4.5", false, {1, 2, 3, 4}},
                      ParseCase{"1.2.3.256", false, {1, 2, 3, U}}, ParseCase{"256.1.1.1", false, {U, U, U, U}},
                      ParseCase{"99.999.1.1", false, {99, U, U, U}}, ParseCase{"1..2.3", false, {1, U, U, U}},
                      ParseCase{".1.2.3", false, {U, U, U, U}}, ParseCase{"0001.2.3.4", false, {U, U, U, U}},
                      ParseCase{"1 .2.3.4", false, {U, U, U, U}}, ParseCase{"", false, {U, U, U, U}},
                      ParseCase{"1.2.x.4", false, {1, 2, U, U}}, ParseCase{"-1.2.3.4", false, {U, U, U, U}}));

TEST(ParseDottedQuad, StartsAtTheGivenPosition)
{
    // The prefix QTZ415263 has nine characters, so index 9 is the first digit of 192.
    const std::string login = "QTZ415263192.168.100.100";
    std::uint8_t out[4] = {};
    EXPECT_TRUE(net::ParseDottedQuad(login.c_str(), 9, out));
    EXPECT_EQ(out[0], 192);
    EXPECT_EQ(out[1], 168);
    EXPECT_EQ(out[2], 100);
    EXPECT_EQ(out[3], 100);

    // At the terminating zero: false and nothing stored.
    std::uint8_t untouched[4] = {7, 7, 7, 7};
    EXPECT_FALSE(net::ParseDottedQuad("1.2.3.4", 7, untouched));
    EXPECT_EQ(untouched[0], 7);
}

TEST(PackedAddress, FieldZeroIsTheHighByte)
{
    // 192 is 0xC0, 168 is 0xA8, 1 is 0x01 and 10 is 0x0A.
    EXPECT_EQ(net::PackAddress({192, 168, 1, 10}), 0xC0A8010Au);
    EXPECT_EQ(net::UnpackAddress(0xC0A8010Au), (net::Ipv4{192, 168, 1, 10}));
    EXPECT_EQ(net::UnpackAddress(0), (net::Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(net::PackAddress({255, 255, 255, 255}), 0xFFFFFFFFu);
}

TEST(FormatDottedQuad, DecimalWithoutPadding)
{
    EXPECT_EQ(net::FormatDottedQuad({192, 168, 1, 10}), "192.168.1.10");
    EXPECT_EQ(net::FormatDottedQuad({0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(net::FormatDottedQuad({255, 255, 255, 255}), "255.255.255.255");
    EXPECT_EQ(net::FormatDottedQuad({10, 0, 20, 7}), "10.0.20.7");
}

TEST(SocketAddress, FieldZeroIsFirstInMemory)
{
    const sockaddr_in sa = net::MakeSocketAddress({192, 168, 1, 10}, 502);
    // Looking at the raw bytes checks the network order whatever the byte order of the host.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&sa.sin_addr);
    EXPECT_EQ(raw[0], 192);
    EXPECT_EQ(raw[3], 10);
    EXPECT_EQ(ntohs(sa.sin_port), 502);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0xC0A8010Au);
    EXPECT_EQ(net::AddressOf(sa), (net::Ipv4{192, 168, 1, 10}));
}

} // namespace

} // namespace tarnel
