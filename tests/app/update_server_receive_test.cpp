#include "update_server_fixture.h"

// Panels joining the window's update server, the receive pass and the send pass.
namespace tarnel {

namespace {

// ---------------------------------------------------------------------------
// Joining

TEST_F(UpdateServerTest, JoinLinesFollowTheAcceptOrder)
{
    ASSERT_TRUE(StartAt("127.0.40.8"));
    // All three wait in the backlog before any event runs.
    std::vector<net::Socket> clients;
    for (const char* source : {"127.0.41.3", "127.0.41.1", "127.0.41.2"}) {
        clients.push_back(ConnectFrom(source, "127.0.40.8"));
        ASSERT_TRUE(clients.back().Valid()) << source;
    }
    ASSERT_TRUE(WaitForLines(3));
    PumpFor(100ms);
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.3join", "127.0.41.1join", "127.0.41.2join"}));
    EXPECT_EQ(Newest()->AcceptCount(), 3);
    EXPECT_EQ(Newest()->Clients().size(), 3u);
}

TEST_F(UpdateServerTest, ClientJoinsWhileTheStartBoxIsOpen)
{
    net::Socket early;
    bool joinedWhileOpen = false;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) {
        early = ConnectFrom("127.0.41.4", "127.0.40.9");
        joinedWhileOpen = WaitForLines(1);
    };
    ASSERT_TRUE(StartAt("127.0.40.9"));
    EXPECT_TRUE(early.Valid());
    EXPECT_TRUE(joinedWhileOpen);
    EXPECT_EQ(Lines(), std::vector<QString>{"127.0.41.4join"});
    EXPECT_EQ(Newest()->AcceptCount(), 1);
}

TEST_F(UpdateServerTest, ClosedClientsStayListed)
{
    ASSERT_TRUE(StartAt("127.0.40.10"));
    net::Socket first = Join("127.0.41.1", "127.0.40.10");
    net::Socket second = Join("127.0.41.2", "127.0.40.10");
    first.Close();
    PumpFor(200ms);
    EXPECT_EQ(Newest()->AcceptCount(), 2);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
    // A close is not a text: no line for it.
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join"}));

    // The closed one only fails its sends; the healthy last one decides.
    const std::vector<std::uint8_t> data = Bytes("firmware");
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), 8);
    EXPECT_EQ(testing_support::ReadBytes(second, data.size(), 5s), data);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

// ---------------------------------------------------------------------------
// Receive pass

struct ReceiveRow
{
    const char* name;
    const char* address;
    std::string sent;
    std::vector<QString> lines;
};

void PrintTo(const ReceiveRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServerReceiveTest : public UpdateServerTest, public ::testing::WithParamInterface<ReceiveRow>
{
};

TEST_P(UpdateServerReceiveTest, OneClientsTextBecomesLines)
{
    const ReceiveRow& row = GetParam();
    ASSERT_TRUE(StartAt(row.address));
    net::Socket client = Join("127.0.41.1", row.address);
    ASSERT_TRUE(testing_support::SendAll(client, row.sent));
    const int expected = 1 + static_cast<int>(row.lines.size());
    ASSERT_TRUE(WaitForLines(expected));
    PumpFor(200ms); // room for a line that should not come
    std::vector<QString> lines = Lines();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, row.lines);
}

const std::string kSixty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567";

INSTANTIATE_TEST_SUITE_P(
    Texts, UpdateServerReceiveTest,
    ::testing::Values(
        ReceiveRow{"Short", "127.0.40.11", "HELLO", {"HELLO"}},
        ReceiveRow{"ZeroInside", "127.0.40.12", std::string("AB\0CD", 5), {"AB"}},
        ReceiveRow{"ZeroFirst", "127.0.40.13", std::string("\0XYZ", 4), {""}},
        ReceiveRow{"ExactlyFifty", "127.0.40.14", kSixty.substr(0, 50), {QString::fromStdString(kSixty.substr(0, 50))}},
        ReceiveRow{"SixtyWithoutZero",
                   "127.0.40.15",
                   kSixty,
                   {QString::fromStdString(kSixty.substr(0, 50)), QString::fromStdString(kSixty.substr(50))}}),
    [](const ::testing::TestParamInfo<ReceiveRow>& info) { return std::string(info.param.name); });

TEST_F(UpdateServerTest, SecondClientsBytesLieOverTheFirstClients)
{
    ASSERT_TRUE(StartAt("127.0.40.16"));
    net::Socket first = Join("127.0.41.1", "127.0.40.16");
    net::Socket second = Join("127.0.41.2", "127.0.40.16");
    // Both texts wait before any pass runs.
    ASSERT_TRUE(testing_support::SendAll(first, "ABCDEF"));
    ASSERT_TRUE(testing_support::SendAll(second, "XY"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(WaitForLines(3));
    PumpFor(200ms);

    const std::vector<QString> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], QStringLiteral("XYCDEF"));
    // The pass read both clients: a later notification finds nothing to show.
    for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], QString()) << "line " << i;
}

// A pass that read both panels leaves each of them heard: in turn, every line of each appears. Whichever panel's
// text the other's pass took speaks first afterwards in one of the two rounds.
TEST_F(UpdateServerTest, PanelsAreStillHeardAfterAPassReadThemBoth)
{
    ASSERT_TRUE(StartAt("127.0.40.25"));
    net::Socket first = Join("127.0.41.1", "127.0.40.25");
    net::Socket second = Join("127.0.41.2", "127.0.40.25");
    const auto name = [&](const net::Socket* panel) { return panel == &first ? "first " : "second "; };
    for (net::Socket* leader : {&second, &first}) {
        SCOPED_TRACE(std::string(name(leader)) + "speaks first");
        // Both texts wait before any pass runs: one pass reads both.
        const int lines = g_statusList.Count();
        ASSERT_TRUE(testing_support::SendAll(first, "ABCDEF"));
        ASSERT_TRUE(testing_support::SendAll(second, "XY"));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(WaitForLines(lines + 1));
        PumpFor(200ms);

        const std::size_t before = Lines().size();
        std::vector<QString> expected;
        for (int round = 1; round <= 2; ++round) {
            for (net::Socket* panel : {leader, leader == &first ? &second : &first}) {
                const std::string text = name(panel) + std::to_string(round);
                ASSERT_TRUE(testing_support::SendAll(*panel, text));
                expected.push_back(QString::fromStdString(text));
                PumpUntil([&] { return Lines().back() == expected.back(); }, 2s);
            }
        }
        const std::vector<QString> all = Lines();
        EXPECT_EQ(std::vector<QString>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
    }
}

struct SilentRow
{
    const char* name;
    const char* address;
    bool silentFirst;
};

void PrintTo(const SilentRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServerSilentClientTest : public UpdateServerTest, public ::testing::WithParamInterface<SilentRow>
{
};

TEST_P(UpdateServerSilentClientTest, PassDoesNotWaitForTheSilentClient)
{
    const SilentRow& row = GetParam();
    ASSERT_TRUE(StartAt(row.address));
    net::Socket first = Join("127.0.41.1", row.address);
    net::Socket second = Join("127.0.41.2", row.address);
    net::Socket& silent = row.silentFirst ? first : second;
    net::Socket& talking = row.silentFirst ? second : first;

    Watchdog watchdog(silent.Fd(), 10s);
    ASSERT_TRUE(testing_support::SendAll(talking, "HELLO"));
    EXPECT_TRUE(WaitForLines(3));
    EXPECT_FALSE(watchdog.Stop()) << "the pass waited on the silent client";
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join", "HELLO"}));
}

INSTANTIATE_TEST_SUITE_P(Orders, UpdateServerSilentClientTest,
                         ::testing::Values(SilentRow{"SilentFirst", "127.0.40.17", true},
                                           SilentRow{"SilentLast", "127.0.40.18", false}),
                         [](const ::testing::TestParamInfo<SilentRow>& info) { return std::string(info.param.name); });

TEST_F(UpdateServerTest, DataOnAnOlderServerStartsOnePassOverTheNewest)
{
    ASSERT_TRUE(StartAt("127.0.40.19"));
    delivery::serverSocket* earlier = Newest();
    net::Socket old = Join("127.0.41.1", "127.0.40.19");
    ASSERT_TRUE(StartAt("127.0.40.20", CTarnelDlg::ServerStart::Restart));
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{kEstablished, kReinstituted}));
    net::Socket fresh = Join("127.0.41.2", "127.0.40.20");

    Watchdog watchdog(fresh.Fd(), 10s); // the pass meets only the silent newest client
    ASSERT_TRUE(testing_support::SendAll(old, "OLD"));
    ASSERT_TRUE(WaitForLines(3));
    PumpFor(300ms); // the old client's bytes stay unread: they must not set off a stream of passes
    EXPECT_FALSE(watchdog.Stop()) << "the pass waited on the silent client";
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join", ""}));

    // The newest server's client is still read, and the old bytes never show.
    ASSERT_TRUE(testing_support::SendAll(fresh, "NEW"));
    ASSERT_TRUE(WaitForLines(4));
    PumpFor(200ms);
    EXPECT_EQ(Lines(), (std::vector<QString>{"127.0.41.1join", "127.0.41.2join", "", "NEW"}));

    // The earlier server's panel goes: its descriptor comes back, though its bytes were never shown.
    const auto& earlierClient = earlier->Clients().front();
    EXPECT_FALSE(earlierClient->Closed());
    old.Close();
    EXPECT_TRUE(PumpUntil([&] { return earlierClient->Closed(); }, 5s));
}

// ---------------------------------------------------------------------------
// Send pass

TEST_F(UpdateServerTest, SendReachesEveryClientWithTheSameBytes)
{
    ASSERT_TRUE(StartAt("127.0.40.21"));
    std::vector<net::Socket> clients;
    for (const char* source : {"127.0.41.1", "127.0.41.2", "127.0.41.3"})
        clients.push_back(Join(source, "127.0.40.21"));

    // Far more than the socket buffers hold: the send has to wait for the readers.
    std::vector<std::uint8_t> data(std::size_t{4} * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);

    std::vector<std::vector<std::uint8_t>> received(clients.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i)
        readers.emplace_back([&, i] { received[i] = testing_support::ReadBytes(clients[i], data.size(), 20s); });
    const int result = Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(result, static_cast<int>(data.size()));
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].size(), data.size()) << "client " << i;
        EXPECT_TRUE(received[i] == data) << "client " << i;
    }
}

TEST_F(UpdateServerTest, SendWithoutClientsGivesZero)
{
    ASSERT_TRUE(StartAt("127.0.40.22"));
    // Connected but not yet accepted: no event has run.
    net::Socket pending = ConnectFrom("127.0.41.1", "127.0.40.22");
    ASSERT_TRUE(pending.Valid());
    const std::vector<std::uint8_t> data = Bytes("firmware");
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(Newest()->AcceptCount(), 0);

    ASSERT_TRUE(WaitForLines(1));
    EXPECT_TRUE(testing_support::ReadBytes(pending, 1, 200ms).empty());
}

TEST_F(UpdateServerTest, ResetLastClientGivesMinusOne)
{
    ASSERT_TRUE(StartAt("127.0.40.23"));
    net::Socket healthy = Join("127.0.41.1", "127.0.40.23");
    net::Socket reset = Join("127.0.41.2", "127.0.40.23");
    testing_support::CloseWithReset(reset);
    PumpFor(100ms);

    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    // The first send after a reset may still be taken; a later one must fail.
    int sends = 0;
    int result = 0;
    while (sends < 5 && result != -1) {
        result = Newest()->SendToAllClients(data.data(), static_cast<int>(data.size()));
        ++sends;
        if (result != -1) {
            EXPECT_EQ(result, static_cast<int>(data.size()));
        }
    }
    EXPECT_EQ(result, -1);
    // The send after the reset's -1 is the one that would raise SIGPIPE: -1 again, and the process lives.
    EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), -1);
    ++sends;

    // The healthy first client got every send, whole.
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < sends; ++i)
        expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(testing_support::ReadBytes(healthy, expected.size(), 5s), expected);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

TEST_F(UpdateServerTest, ResetEarlierClientLeavesTheLastOnesResult)
{
    ASSERT_TRUE(StartAt("127.0.40.24"));
    net::Socket reset = Join("127.0.41.1", "127.0.40.24");
    net::Socket healthy = Join("127.0.41.2", "127.0.40.24");
    testing_support::CloseWithReset(reset);
    PumpFor(100ms);

    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(255 - i % 256);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Newest()->SendToAllClients(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()))
            << "send " << i;
        expected.insert(expected.end(), data.begin(), data.end());
    }
    EXPECT_EQ(testing_support::ReadBytes(healthy, expected.size(), 5s), expected);
    EXPECT_EQ(Newest()->Clients().size(), 2u);
}

} // namespace

} // namespace tarnel
