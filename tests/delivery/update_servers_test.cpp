#include "delivery/firmware_transfer.h"
#include "delivery/panel_end.h"
#include "delivery/update_server.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "panel_client.h"
#include "recording_owner.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::FileSha256;
using testing_support::PanelClient;
using testing_support::PumpUntil;

// The update servers and the transfer loop with a recording owner and view where the window would be.
// Servers listen on 127.0.45.N; panels connect from 127.0.46.N so that each one's address tells it apart.
namespace {

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

class UpdateServersTest : public ::testing::Test
{
protected:
    testing_support::RecordingOwner owner;
    delivery::UpdateServers servers{&owner};
    QTemporaryDir dir;
    std::vector<std::unique_ptr<PanelClient>> panels;

    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void TearDown() override
    {
        for (auto& panel : panels)
            panel->Join();
        servers.CloseAll();
    }

    // A panel from `source` that the newest server has listed.
    PanelClient& Join(const net::Ipv4& source, const net::Ipv4& server, int receiveBuffer = 0)
    {
        const std::size_t before = owner.joined.size();
        panels.push_back(std::make_unique<PanelClient>(
            testing_support::ConnectFrom(source, server, delivery::kUpdatePort, receiveBuffer)));
        EXPECT_TRUE(panels.back()->Valid());
        EXPECT_TRUE(PumpUntil([&] { return owner.joined.size() > before; }));
        return *panels.back();
    }

    // A file of random bytes in the case's folder.
    std::string WriteFile(std::size_t size) const
    {
        std::string path = QDir(dir.path()).filePath(QStringLiteral("firmware.bin")).toStdString();
        testing_support::WriteRandomFile(path, size, size);
        return path;
    }

    // The whole transfer as a front end runs it: open, the scope, the loop.
    delivery::TransferOutcome Send(const std::string& path, testing_support::RecordingView& view)
    {
        delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path);
        EXPECT_EQ(opened.fault, delivery::FileFault::None);
        const delivery::TransferScope scope(*servers.Newest());
        return delivery::SendFirmware(opened.file, servers.Newest(), view);
    }
};

// ---------------------------------------------------------------------------
// Starting, joining, the receive pass

TEST_F(UpdateServersTest, EachJoinAndEachTextReachTheOwnerInAcceptOrder)
{
    const net::Ipv4 address{127, 0, 45, 1};
    ASSERT_EQ(servers.Start("127.0.45.1", false), delivery::StartOutcome::Started);
    Join({127, 0, 46, 1}, address);
    Join({127, 0, 46, 2}, address);
    ASSERT_EQ(owner.joined.size(), 2u);
    EXPECT_EQ(net::FormatDottedQuad(net::AddressOf(owner.joined[0])), "127.0.46.1");
    EXPECT_EQ(net::FormatDottedQuad(net::AddressOf(owner.joined[1])), "127.0.46.2");
    ASSERT_EQ(servers.Newest()->Clients().size(), 2u);

    // A panel that sends text: the receive pass hands the owner what it read.
    net::Socket talker = testing_support::ConnectFrom({127, 0, 46, 3}, address, delivery::kUpdatePort);
    ASSERT_TRUE(PumpUntil([&] { return owner.joined.size() == 3; }));
    ASSERT_TRUE(testing_support::SendAll(talker, std::string("erasing flash")));
    ASSERT_TRUE(PumpUntil([&] { return !owner.texts.empty(); }));
    EXPECT_EQ(owner.texts[0], QByteArray("erasing flash"));
    EXPECT_TRUE(owner.lost.empty()) << "no transfer ran: nobody is lost";
}

TEST_F(UpdateServersTest, ARestartOnTheAddressServedKeepsThatServerAndAFreshStartThereCannotBind)
{
    ASSERT_EQ(servers.Start("127.0.45.2", false, 7s), delivery::StartOutcome::Started);
    delivery::serverSocket* first = servers.Newest();
    EXPECT_EQ(first->SendStallLimit(), 7s);
    Join({127, 0, 46, 1}, {127, 0, 45, 2});

    EXPECT_EQ(servers.Start("127.0.45.2", true), delivery::StartOutcome::AlreadyServing);
    EXPECT_EQ(servers.Newest(), first);
    EXPECT_EQ(first->Clients().size(), 1u);

    // A start that is no restart makes a new server, which cannot have the port the first one holds.
    EXPECT_EQ(servers.Start("127.0.45.2", false), delivery::StartOutcome::CreateFailed);
    EXPECT_NE(servers.Newest(), first);
    EXPECT_EQ(servers.Newest()->BindError(), EADDRINUSE);
    EXPECT_TRUE(first->IsListening());

    // An address that is no address of this computer: nothing to bind, nothing sent.
    EXPECT_EQ(servers.Start("203.0.113.7", false), delivery::StartOutcome::CreateFailed);
    EXPECT_EQ(servers.Newest()->BindError(), EADDRNOTAVAIL);
}

// ---------------------------------------------------------------------------
// The transfer without the window

TEST_F(UpdateServersTest, EveryPanelAcknowledgesExactlyTheFileBeforeTheTransferCompletes)
{
    constexpr std::size_t kSize = 3 * kMiB + 123; // a short last chunk
    const std::string path = WriteFile(kSize);
    ASSERT_EQ(servers.Start("127.0.45.3", false), delivery::StartOutcome::Started);
    PanelClient& first = Join({127, 0, 46, 1}, {127, 0, 45, 3});
    PanelClient& second = Join({127, 0, 46, 2}, {127, 0, 45, 3});
    first.Start({.expected = kSize});
    second.Start({.expected = kSize});

    testing_support::RecordingView view;
    const delivery::TransferOutcome outcome = Send(path, view);
    EXPECT_EQ(outcome.end, delivery::TransferEnd::Completed);
    EXPECT_EQ(outcome.sent, kSize);
    first.Join();
    second.Join();
    EXPECT_EQ(first.Received(), kSize);
    EXPECT_EQ(first.Sha256(), FileSha256(path));
    EXPECT_EQ(second.Sha256(), FileSha256(path));

    // The view saw every chunk and the events passed before the first one.
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(view.progress.size(), (kSize + delivery::kChunkSize - 1) / delivery::kChunkSize);
    EXPECT_EQ(view.progress.back(), kSize);
    EXPECT_GE(view.passes, 1);

    // Each panel's end, as the session log names it.
    const std::vector<delivery::PanelReport> ends = servers.NewestTransferPanels();
    ASSERT_EQ(ends.size(), 2u);
    for (const delivery::PanelReport& end : ends) {
        EXPECT_EQ(end.end, delivery::PanelEnd::Acknowledged);
        EXPECT_EQ(end.handed, kSize);
        EXPECT_EQ(end.acknowledged, kSize);
    }
    EXPECT_STREQ(delivery::TransferEndName(outcome, ends), "acknowledged");
    EXPECT_TRUE(owner.lost.empty());
}

// A panel that reads slowly: the send waits for room, and meanwhile the owner passes the events, so a panel
// that connects during the transfer is heard before it ends.
TEST_F(UpdateServersTest, WhileASendWaitsTheOwnerPassesEventsAndAJoinIsHeard)
{
    constexpr std::size_t kSize = 2 * kMiB;
    const std::string path = WriteFile(kSize);
    const net::Ipv4 address{127, 0, 45, 6};
    ASSERT_EQ(servers.Start("127.0.45.6", false), delivery::StartOutcome::Started);
    PanelClient& slow = Join({127, 0, 46, 1}, address, 4096);
    std::unique_ptr<PanelClient> joiner; // connects on the slow panel's thread, mid-transfer
    slow.Start({.expected = kSize,
                .threshold = kMiB / 4,
                .atThreshold =
                    [&] {
                        joiner = std::make_unique<PanelClient>(
                            testing_support::ConnectFrom({127, 0, 46, 9}, address, delivery::kUpdatePort));
                        joiner->Start({.quiet = 5s});
                    },
                .readSize = 4096,
                .pause = 100us});

    testing_support::RecordingView view;
    const delivery::TransferOutcome outcome = Send(path, view);
    const std::size_t joinedBeforeTheEnd = owner.joined.size();
    slow.Join();
    EXPECT_EQ(outcome.end, delivery::TransferEnd::Completed);
    EXPECT_EQ(slow.Sha256(), FileSha256(path));
    EXPECT_GT(owner.waits, 0);
    ASSERT_TRUE(joiner && joiner->Valid());
    ASSERT_EQ(joinedBeforeTheEnd, 2u);
    EXPECT_EQ(net::FormatDottedQuad(net::AddressOf(owner.joined[1])), "127.0.46.9");
    // It was handed whole chunks from where it joined, and took them all.
    joiner->Join();
    const std::vector<delivery::PanelReport> ends = servers.NewestTransferPanels();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].end, delivery::PanelEnd::Acknowledged);
    EXPECT_EQ(ends[1].end, delivery::PanelEnd::Partial);
    EXPECT_GT(ends[1].handed, 0u);
    EXPECT_LT(ends[1].handed, kSize);
    EXPECT_EQ(ends[1].handed % delivery::kChunkSize, 0u);
    EXPECT_EQ(joiner->Received(), ends[1].handed);
    EXPECT_EQ(joiner->Sha256(), FileSha256(path, ends[1].handed, kSize - ends[1].handed));
}

// The stall limit the servers were started with: a panel that stops reading is dropped after it, reported
// lost with what it had been handed, and its end is "stalled".
TEST_F(UpdateServersTest, APanelThatStopsReadingIsDroppedAtTheStartsStallLimitAndReportedLost)
{
    constexpr std::size_t kSize = 8 * kMiB; // far more than a small receive buffer and the send queue hold
    const std::string path = WriteFile(kSize);
    const net::Ipv4 address{127, 0, 45, 7};
    ASSERT_EQ(servers.Start("127.0.45.7", false, 1s), delivery::StartOutcome::Started);
    Join({127, 0, 46, 1}, address, 4096); // never reads

    testing_support::RecordingView view;
    const auto start = std::chrono::steady_clock::now();
    const delivery::TransferOutcome outcome = Send(path, view);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.end, delivery::TransferEnd::ConnectionDown);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 30s);
    EXPECT_GT(owner.waits, 0);

    ASSERT_EQ(owner.lost.size(), 1u);
    EXPECT_GT(owner.lost[0].handed, 0u);
    EXPECT_LT(owner.lost[0].handed, kSize);
    const std::vector<delivery::PanelReport> ends = servers.NewestTransferPanels();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].end, delivery::PanelEnd::Stalled);
    EXPECT_EQ(ends[0].handed, owner.lost[0].handed);
    EXPECT_STREQ(delivery::TransferEndName(outcome, ends), "stalled");
}

// Which panel resets after 1 MiB: the earlier one, while the later one reads on, or the last one.
struct ResetRow
{
    const char* name;
    bool lastResets;
    delivery::TransferEnd end;
    std::uint8_t server; // 127.0.45.N: the rows run side by side
};

void PrintTo(const ResetRow& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateServersResetTest : public UpdateServersTest, public ::testing::WithParamInterface<ResetRow>
{
};

TEST_P(UpdateServersResetTest, TheOwnerHearsOfTheLostPanelWithWhatItHadAndTheOtherGetsTheFile)
{
    const ResetRow& row = GetParam();
    constexpr std::size_t kSize = 24 * kMiB; // far more than the loopback buffers hold
    const std::string path = WriteFile(kSize);
    const net::Ipv4 address{127, 0, 45, row.server};
    ASSERT_EQ(servers.Start(net::FormatDottedQuad(address), false), delivery::StartOutcome::Started);
    PanelClient& first = Join({127, 0, 46, 1}, address);
    PanelClient& second = Join({127, 0, 46, 2}, address);
    PanelClient& resetting = row.lastResets ? second : first;
    PanelClient& steady = row.lastResets ? first : second;
    resetting.Start({.threshold = kMiB, .resetAtThreshold = true});
    steady.Start({.expected = kSize, .quiet = 30s});

    testing_support::RecordingView view;
    const delivery::TransferOutcome outcome = Send(path, view);
    EXPECT_EQ(outcome.end, row.end);
    servers.CloseAll();
    resetting.Join();
    steady.Join();

    ASSERT_EQ(owner.lost.size(), 1u);
    EXPECT_EQ(net::FormatDottedQuad(net::AddressOf(owner.lost[0].peer)), row.lastResets ? "127.0.46.2" : "127.0.46.1");
    EXPECT_GE(owner.lost[0].handed, resetting.Received());
    EXPECT_LT(owner.lost[0].handed, kSize);
    EXPECT_LE(owner.lost[0].acknowledged, owner.lost[0].handed);
    // What the steady panel was handed reached it whole, from the file's first byte.
    EXPECT_GT(steady.Received(), 0u);
    EXPECT_EQ(steady.Sha256(), FileSha256(path, steady.Received()));
    if (!row.lastResets) {
        EXPECT_EQ(steady.Received(), kSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Panels, UpdateServersResetTest,
                         ::testing::Values(ResetRow{"Earlier", false, delivery::TransferEnd::Completed, 4},
                                           ResetRow{"Last", true, delivery::TransferEnd::ConnectionDown, 5}),
                         [](const ::testing::TestParamInfo<ResetRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
