/*
 * Covers the source of pairs that are already in memory, first alone and then as the input of a
 * batch written to a fake PCS. The batch draws pairs one at a time, sends the numbers and reads
 * the reply before it goes on, so a refusal ends it with the remaining pairs unsent.
 */
#include "fake_pcs.h"
#include "hex.h"
#include "link/batch_setting.h"
#include "link/parameter_file.h"
#include "link/timed_connect.h"
#include "net/ipv4.h"
#include "write_replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using link::BatchResult;
using link::ParameterPair;
using link_test::ToHex;
using testing_support::FakePcs;
using testing_support::WriteEcho;
using testing_support::WriteRefusal;

namespace {

TEST(PairList, GivesEachPairOnceInOrderAndNeverFails)
{
    link::PairList pairs({{"1", 1, 10}, {"2", 2, 20}});
    EXPECT_EQ(pairs.Next(), (ParameterPair{"1", 1, 10}));
    EXPECT_EQ(pairs.Next(), (ParameterPair{"2", 2, 20}));
    EXPECT_EQ(pairs.Next(), std::nullopt);
    // Asking again after the end is allowed and gives the same empty answer.
    EXPECT_EQ(pairs.Next(), std::nullopt);
    EXPECT_FALSE(pairs.Failed());

    link::PairList none({});
    EXPECT_EQ(none.Next(), std::nullopt);
    EXPECT_FALSE(none.Failed());
}

// Pairs judged beforehand are written as they are, never read again from their text: the register line is
// what a refusal quotes, the numbers are what goes out.
TEST(PairList, ABatchWritesTheGivenNumbersAndQuotesTheGivenLine)
{
    FakePcs pcs{"127.0.0.1", 0};
    ASSERT_TRUE(pcs.Listening());
    link::ConnectResult connected = link::TimedConnect(net::PackAddress({127, 0, 0, 1}), 2s, pcs.Port());
    ASSERT_EQ(connected.failure, link::ConnectFailure::None);
    ASSERT_TRUE(connected.socket.SetBlocking(true));
    // A receive time-out works on a blocking socket only, so both settings are made before the
    // batch uses the connection.
    ASSERT_TRUE(connected.socket.SetReceiveTimeout(5000ms));
    // There is no reply for the third pair: the refusal of 4098 must end the batch first.
    pcs.Script({WriteEcho(4097, 65535), WriteRefusal(4098, 0x02)});

    // Texts that would read otherwise: the numbers given are sent.
    link::PairList pairs({{"not a number", 4097, 65535}, {"4098 fan", 4098, 5}, {"4099", 4099, 1}});
    std::vector<ParameterPair> confirmed;
    const link::BatchOutcome outcome =
        link::RunBatch(pairs, connected.socket, {}, 5000ms, 0ms, [&](const ParameterPair& pair) {
            confirmed.push_back(pair);
            return true;
        });
    EXPECT_EQ(outcome.result, BatchResult::WrongRegister);
    EXPECT_EQ(outcome.confirmed, 1);
    EXPECT_EQ(outcome.registerLine, "4098 fan");
    EXPECT_EQ(confirmed, (std::vector<ParameterPair>{{"not a number", 4097, 65535}}));
    const auto requests = pcs.Requests();
    // Two requests for three pairs show that 4099 was never sent.
    ASSERT_EQ(requests.size(), 2U);
    // Register 4097 is hex 10 01 and the value 65535 is FF FF; the next request has 4098 as 10 02
    // and 5 as 00 05.
    EXPECT_EQ(ToHex(requests[0]), "00 00 00 00 00 06 01 06 10 01 FF FF");
    EXPECT_EQ(ToHex(requests[1]), "00 00 00 00 00 06 01 06 10 02 00 05");
}

} // namespace

} // namespace tarnel
