#include "delivery/panel_feed.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "panel_client.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using delivery::FeedFirmware;
using delivery::FeedOptions;
using delivery::FeedPanel;
using delivery::FeedResult;
using delivery::FirmwareFile;
using delivery::PanelEnd;
using delivery::PanelListeners;
using testing_support::PanelClient;

// The fan-out of one firmware to several panels, window-free. Listeners take a
// free port on 127.0.61.N, each case its own addresses.
namespace {

class PanelFeedTest : public ::testing::Test
{
protected:
    // A file of `mebibytes` MiB of random bytes; its path.
    std::string MakeFirmware(int mebibytes)
    {
        // The name is fixed, so a second call within one test would overwrite the first file.
        const QString path = m_dir.filePath(QStringLiteral("firmware.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The fixed seed gives the same bytes on each run; random content makes a skipped,
        // repeated or swapped block change the digest.
        std::mt19937 random(20);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int m = 0; m < mebibytes; ++m) {
            for (char& c : block)
                c = static_cast<char>(random());
            file.write(block);
        }
        // Closing flushes QFile's buffer, so hashing or opening the path afterwards sees every
        // byte.
        file.close();
        return path.toStdString();
    }

    static FirmwareFile Open(const std::string& path)
    {
        FirmwareFile::Opened opened = FirmwareFile::Open(path);
        EXPECT_EQ(opened.fault, delivery::FileFault::None);
        // A member is not moved implicitly on return, so the move is spelled out.
        return std::move(opened.file);
    }

    // Waits until `count` panels joined the listeners.
    static std::vector<FeedPanel> AcceptPanels(PanelListeners& listeners, std::size_t count)
    {
        std::vector<FeedPanel> panels;
        // On timeout this returns fewer panels than asked for, and a last batch may bring more, so
        // callers assert the exact size before indexing.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (panels.size() < count && std::chrono::steady_clock::now() < until)
            for (FeedPanel& panel : listeners.Accept(100ms))
                panels.push_back(std::move(panel));
        return panels;
    }

    QTemporaryDir m_dir;
};

TEST_F(PanelFeedTest, EveryPanelAtEveryListenerGetsTheFileExactly)
{
    const std::string path = MakeFirmware(3);
    const QByteArray digest = testing_support::FileSha256(path).toHex();
    PanelListeners listeners(0);
    const net::Ipv4 first{127, 0, 61, 1};
    const net::Ipv4 second{127, 0, 61, 2};
    ASSERT_EQ(listeners.Listen(first), 0);
    ASSERT_EQ(listeners.Listen(second), 0);
    ASSERT_EQ(listeners.Listen(first), 0); // already listening: kept
    std::vector<std::unique_ptr<PanelClient>> clients;
    for (const auto& [address, at] : {std::pair{"127.0.61.1", first}, {"127.0.61.2", second}, {"127.0.61.1", first}})
        clients.push_back(std::make_unique<PanelClient>(address, listeners.PortAt(at)));
    for (auto& client : clients) {
        ASSERT_TRUE(client->Valid());
        client->Start({.quiet = 5000ms}); // reads until the feed ends the stream
    }
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 3);
    ASSERT_EQ(panels.size(), 3u);
    FirmwareFile file = Open(path);

    const FeedResult result = FeedFirmware(file, panels, FeedOptions{.stallLimit = 10s});

    EXPECT_EQ(result.fault, delivery::FileFault::None);
    EXPECT_FALSE(result.stopped);
    ASSERT_EQ(result.panels.size(), 3u);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        EXPECT_EQ(result.panels[i].end, PanelEnd::Acknowledged);
        EXPECT_EQ(result.panels[i].handed, 3u << 20);
        EXPECT_EQ(result.panels[i].acknowledged, 3u << 20);
        EXPECT_EQ(result.panels[i].sha256, digest);
        EXPECT_EQ(result.panels[i].peer, (net::Ipv4{127, 0, 0, 1}));
        EXPECT_FALSE(panels[i].socket.Valid()); // let go once its image is whole
    }
    EXPECT_EQ(result.sha256, digest);
    for (auto& client : clients) {
        client->Join();
        EXPECT_EQ(client->Received(), 3u << 20);
        EXPECT_EQ(client->Sha256().toHex(), digest);
        // The end of stream comes at once, per panel: a panel that waits for it is not held.
        EXPECT_EQ(client->SawPeerEnd(), PanelClient::PeerEnd::CleanClose);
    }
}

// A panel that misbehaves beside two that read: it is reported with what it
// took, and the others get the whole file all the same.
struct Misbehaviour
{
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    bool stopsReading; // else it resets after 1 MiB
    PanelEnd end;
};

void PrintTo(const Misbehaviour& row, std::ostream* out)
{
    *out << row.name;
}

class PanelFeedMisbehaviourTest : public PanelFeedTest, public ::testing::WithParamInterface<Misbehaviour>
{
};

TEST_P(PanelFeedMisbehaviourTest, IsReportedWhileTheOthersComplete)
{
    const Misbehaviour& param = GetParam();
    constexpr std::uint64_t kSize = 16u << 20;
    const std::string path = MakeFirmware(16);
    const QByteArray digest = testing_support::FileSha256(path).toHex();
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, static_cast<std::uint8_t>(param.stopsReading ? 3 : 4)};
    ASSERT_EQ(listeners.Listen(address), 0);
    const std::uint16_t port = listeners.PortAt(address);

    // Joins first, so that a feed that serves panels in turn would meet it first.
    net::Socket silent;
    std::unique_ptr<PanelClient> resetting;
    if (param.stopsReading) {
        silent = testing_support::ConnectFrom({127, 0, 0, 1}, address, port, 4096);
        ASSERT_TRUE(silent.Valid());
    } else {
        resetting = std::make_unique<PanelClient>(net::FormatDottedQuad(address), port);
        ASSERT_TRUE(resetting->Valid());
        resetting->Start({.quiet = 5000ms, .threshold = 1u << 20, .resetAtThreshold = true});
    }
    std::vector<std::unique_ptr<PanelClient>> good;
    for (int i = 0; i < 2; ++i) {
        good.push_back(std::make_unique<PanelClient>(net::FormatDottedQuad(address), port));
        good.back()->Start({.expected = kSize, .quiet = 5000ms});
    }
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 3);
    ASSERT_EQ(panels.size(), 3u);
    FirmwareFile file = Open(path);

    const auto began = std::chrono::steady_clock::now();
    // Long enough that the good panels, loaded machine or not, finish well within it.
    const FeedResult result = FeedFirmware(file, panels, FeedOptions{.stallLimit = 3s});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // Panels are listed in the order they joined: the misbehaving one first.
    ASSERT_EQ(result.panels.size(), 3u);
    const delivery::PanelReport* bad = result.panels.data();
    EXPECT_EQ(bad->end, param.end);
    EXPECT_GT(bad->handed, 0u);
    EXPECT_LT(bad->handed, kSize);
    if (param.stopsReading) {
        // Dropped after the stall limit, not at once and not much later.
        EXPECT_GE(bad->seconds, 3.0);
        EXPECT_LT(bad->seconds, 30.0);
    } else {
        resetting->Join();
        EXPECT_TRUE(resetting->WasReset());
        EXPECT_GE(bad->handed, resetting->Received());
        // What it was handed, and nothing else, is in its digest.
        EXPECT_EQ(bad->sha256, testing_support::FileSha256(path, bad->acknowledged).toHex());
    }
    for (auto& client : good) {
        client->Join();
        EXPECT_EQ(client->Received(), kSize);
        EXPECT_EQ(client->Sha256().toHex(), digest);
    }
    for (std::size_t i = 1; i < result.panels.size(); ++i) {
        const auto& report = result.panels[i];
        EXPECT_EQ(report.end, PanelEnd::Acknowledged);
        EXPECT_EQ(report.sha256, digest);
        if (param.stopsReading) {
            EXPECT_LT(report.seconds, bad->seconds); // the stalled one held nobody back
        }
    }
    EXPECT_LT(took, 40.0);
}

INSTANTIATE_TEST_SUITE_P(Panels, PanelFeedMisbehaviourTest,
                         ::testing::Values(Misbehaviour{"StopsReading", true, PanelEnd::Stalled},
                                           Misbehaviour{"Resets", false, PanelEnd::Reset}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelFeedTest, StopFlagEndsTheFeedWithEachPanelsBytes)
{
    constexpr std::uint64_t kSize = 32u << 20;
    const std::string path = MakeFirmware(32);
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 5};
    ASSERT_EQ(listeners.Listen(address), 0);
    std::vector<std::unique_ptr<PanelClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<PanelClient>("127.0.61.5", listeners.PortAt(address)));
        // Slow readers: the whole file would take minutes.
        clients.back()->Start({.expected = kSize, .quiet = 5000ms, .readSize = 16384, .pause = 2000us});
    }
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 2);
    ASSERT_EQ(panels.size(), 2u);
    FirmwareFile file = Open(path);

    std::atomic<bool> stop = false;
    FeedOptions options{.stallLimit = 30s};
    options.stop = [&stop] { return stop.load(); };
    options.progress = [&stop](std::span<const delivery::PanelReport> reports) {
        for (const auto& report : reports)
            if (report.handed >= (1u << 20))
                stop = true;
    };
    options.progressEvery = 10ms;
    const FeedResult result = FeedFirmware(file, panels, options);

    EXPECT_TRUE(result.stopped);
    ASSERT_EQ(result.panels.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& report = result.panels[i];
        EXPECT_EQ(report.end, PanelEnd::Stopped);
        EXPECT_GT(report.handed, 0u);
        EXPECT_LT(report.handed, kSize);
        EXPECT_LE(report.acknowledged, report.handed);
        EXPECT_EQ(report.sha256, testing_support::FileSha256(path, report.acknowledged).toHex());
        EXPECT_FALSE(panels[i].socket.Valid());
    }
    for (auto& client : clients) {
        client->Join();
        // Cut short: the panel sees an error, never a clean end it could take for a whole image.
        EXPECT_EQ(client->SawPeerEnd(), PanelClient::PeerEnd::Reset);
        EXPECT_LT(client->Received(), kSize);
    }
}

// A panel with a small receive buffer that reads 1,000,000 bytes and resets. Every byte
// of the file fits into the two sides' buffers before it resets, so a feed that
// counted bytes handed to the system would call it whole; only its acknowledgement
// tells, and it never comes.
TEST_F(PanelFeedTest, APanelThatResetsBeforeAcknowledgingTheLastByteIsLostNotCompleted)
{
    constexpr std::size_t kSize = 1'100'000;
    const std::string path = m_dir.filePath(QStringLiteral("cut.bin")).toStdString();
    {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray bytes(kSize, Qt::Uninitialized);
        std::mt19937 random(26);
        for (char& c : bytes)
            c = static_cast<char>(random());
        file.write(bytes);
    }
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 6};
    ASSERT_EQ(listeners.Listen(address), 0);
    PanelClient client(testing_support::ConnectFrom(address, address, listeners.PortAt(address), 4096));
    ASSERT_TRUE(client.Valid());
    client.Start({.quiet = 5000ms, .threshold = 1'000'000, .resetAtThreshold = true, .readSize = 4096});
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
    ASSERT_EQ(panels.size(), 1u);
    FirmwareFile file = Open(path);

    const FeedResult result = FeedFirmware(file, panels, FeedOptions{.stallLimit = 10s});

    client.Join();
    ASSERT_EQ(result.panels.size(), 1u);
    const auto& report = result.panels[0];
    EXPECT_TRUE(report.end == PanelEnd::Reset || report.end == PanelEnd::Closed) << delivery::PanelEndName(report.end);
    EXPECT_LT(report.acknowledged, kSize);
    EXPECT_LE(report.acknowledged, 1'000'000u + 64 * 1024);
    EXPECT_EQ(report.sha256, testing_support::FileSha256(path, report.acknowledged).toHex());
}

// The stall limit counts from the last byte the panel took or acknowledged, not from
// the start: a panel that reads slowly but steadily for several limits gets its image.
TEST_F(PanelFeedTest, APanelThatReadsSlowlyButSteadilyForSeveralStallLimitsIsAcknowledged)
{
    constexpr std::size_t kSize = std::size_t{256} * 1024;
    const std::string path = m_dir.filePath(QStringLiteral("slow.bin")).toStdString();
    {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(kSize, 'S'));
    }
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 7};
    ASSERT_EQ(listeners.Listen(address), 0);
    PanelClient client(testing_support::ConnectFrom(address, address, listeners.PortAt(address), 4096));
    ASSERT_TRUE(client.Valid());
    // 4 KiB every 20 ms: about 1.3 s for the file, over four limits of 300 ms.
    client.Start({.quiet = 5000ms, .readSize = 4096, .pause = 20000us});
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
    ASSERT_EQ(panels.size(), 1u);
    FirmwareFile file = Open(path);

    const FeedResult result = FeedFirmware(file, panels, FeedOptions{.stallLimit = 300ms});

    client.Join();
    ASSERT_EQ(result.panels.size(), 1u);
    EXPECT_EQ(result.panels[0].end, PanelEnd::Acknowledged) << delivery::PanelEndName(result.panels[0].end);
    EXPECT_GT(result.panels[0].seconds, 0.9); // it did take several limits
    EXPECT_EQ(client.Received(), kSize);
    EXPECT_EQ(client.SawPeerEnd(), PanelClient::PeerEnd::CleanClose);
}

// A panel that shuts its sending side right after joining still reads, and gets everything.
TEST_F(PanelFeedTest, APanelThatOnlyListensGetsTheWholeFile)
{
    const std::string path = MakeFirmware(2);
    const QByteArray digest = testing_support::FileSha256(path).toHex();
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 8};
    ASSERT_EQ(listeners.Listen(address), 0);
    PanelClient client("127.0.61.8", listeners.PortAt(address));
    ASSERT_TRUE(client.Valid());
    client.ShutdownSending();
    client.Start({.quiet = 5000ms});
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
    ASSERT_EQ(panels.size(), 1u);
    FirmwareFile file = Open(path);

    const FeedResult result = FeedFirmware(file, panels, FeedOptions{.stallLimit = 10s});

    client.Join();
    EXPECT_EQ(result.panels[0].end, PanelEnd::Acknowledged) << delivery::PanelEndName(result.panels[0].end);
    EXPECT_EQ(client.Received(), 2u << 20);
    EXPECT_EQ(client.Sha256().toHex(), digest);
}

// The file written to while it goes out: no panel is handed more than the length counted
// at the open, and none gets a clean end of the image that was not the one announced.
struct FileChange
{
    const char* name;
    std::function<void(const QString&)> change;
};

void PrintTo(const FileChange& row, std::ostream* out)
{
    *out << row.name;
}

class PanelFeedFileChangeTest : public PanelFeedTest, public ::testing::WithParamInterface<FileChange>
{
};

TEST_P(PanelFeedFileChangeTest, IsCaughtAndThePanelIsReset)
{
    constexpr std::size_t kSize = 1u << 20;
    const std::string path = MakeFirmware(1);
    const QString qpath = QString::fromStdString(path);
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 9};
    ASSERT_EQ(listeners.Listen(address), 0);
    PanelClient client(testing_support::ConnectFrom(address, address, listeners.PortAt(address), 4096));
    ASSERT_TRUE(client.Valid());
    const FileChange& param = GetParam();
    client.Start({.quiet = 5000ms,
                  .threshold = std::size_t{64} * 1024,
                  .atThreshold = [&] { param.change(qpath); },
                  .readSize = 4096,
                  .pause = 200us});
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
    ASSERT_EQ(panels.size(), 1u);
    FirmwareFile file = Open(path);
    const QByteArray digest = testing_support::FileSha256(path).toHex();

    const FeedResult result = FeedFirmware(file, panels, FeedOptions{.stallLimit = 10s, .expectedSha256 = digest});

    client.Join();
    EXPECT_EQ(result.fault, delivery::FileFault::Changed);
    ASSERT_EQ(result.panels.size(), 1u);
    EXPECT_EQ(result.panels[0].end, PanelEnd::FileChanged) << delivery::PanelEndName(result.panels[0].end);
    EXPECT_LE(result.panels[0].handed, kSize);
    EXPECT_LE(client.Received(), kSize);
    EXPECT_TRUE(result.panels[0].sha256.isEmpty());
    EXPECT_NE(client.SawPeerEnd(), PanelClient::PeerEnd::CleanClose);
}

// Changes a byte in the middle of the file, in place, and sets the modification time back.
void RewriteKeepingTheTime(const QString& path)
{
    struct stat before
    {
    };
    ::stat(path.toLocal8Bit().constData(), &before);
    QFile file(path);
    if (file.open(QIODevice::ReadWrite)) {
        file.seek(qint64{512} * 1024);
        file.write("X", 1);
        file.close();
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PanelFeedFileChangeTest,
                         ::testing::Values(FileChange{"Grows",
                                                      [](const QString& path) {
                                                          QFile file(path);
                                                          if (file.open(QIODevice::Append))
                                                              file.write(QByteArray(100000, 'G'));
                                                      }},
                                           FileChange{"RewrittenInPlace",
                                                      [](const QString& path) {
                                                          QFile file(path);
                                                          if (file.open(QIODevice::ReadWrite))
                                                              file.write(QByteArray(4096, 'W'));
                                                      }},
                                           FileChange{"RewrittenKeepingItsTime", RewriteKeepingTheTime}),
                         [](const auto& info) { return std::string(info.param.name); });

// Panels shared among several threads: each panel gets exactly the file and one clean end, each
// end is told once, and no two calls into the caller overlap.
TEST_F(PanelFeedTest, SeveralThreadsFeedEveryPanelExactlyAndTellEachEndOnce)
{
    constexpr std::size_t kPanels = 10;
    const std::string path = MakeFirmware(2);
    const QByteArray digest = testing_support::FileSha256(path).toHex();
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 10};
    ASSERT_EQ(listeners.Listen(address), 0);
    std::vector<std::unique_ptr<PanelClient>> clients;
    for (std::size_t i = 0; i < kPanels; ++i) {
        clients.push_back(std::make_unique<PanelClient>("127.0.61.10", listeners.PortAt(address)));
        ASSERT_TRUE(clients.back()->Valid());
        // Some read in small steps, so that the panels end at different times.
        clients.back()->Start({.quiet = 5000ms, .readSize = i % 3 == 0 ? std::size_t{4096} : 65536});
    }
    std::vector<FeedPanel> panels = AcceptPanels(listeners, kPanels);
    ASSERT_EQ(panels.size(), kPanels);
    FirmwareFile file = Open(path);

    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::vector<int> ends(kPanels, 0);
    int progressCalls = 0;
    const auto enter = [&] {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::sleep_for(1ms); // widens any overlap
    };
    FeedOptions options{.stallLimit = 10s, .expectedSha256 = digest};
    options.threads = 4;
    options.progressEvery = 1ms;
    options.panelEnded = [&](std::size_t index, const delivery::PanelReport& report) {
        enter();
        ASSERT_LT(index, kPanels);
        ++ends[index];
        EXPECT_EQ(report.end, PanelEnd::Acknowledged);
        --inside;
    };
    options.progress = [&](std::span<const delivery::PanelReport> reports) {
        enter();
        EXPECT_EQ(reports.size(), kPanels);
        ++progressCalls;
        --inside;
    };
    const FeedResult result = FeedFirmware(file, panels, options);

    EXPECT_FALSE(overlapped);
    EXPECT_GT(progressCalls, 0);
    EXPECT_EQ(result.fault, delivery::FileFault::None);
    ASSERT_EQ(result.panels.size(), kPanels);
    for (std::size_t i = 0; i < kPanels; ++i) {
        EXPECT_EQ(ends[i], 1) << "panel " << i;
        EXPECT_EQ(result.panels[i].end, PanelEnd::Acknowledged);
        EXPECT_EQ(result.panels[i].acknowledged, 2u << 20);
        EXPECT_EQ(result.panels[i].sha256, digest);
    }
    for (auto& client : clients) {
        client->Join();
        EXPECT_EQ(client->Received(), 2u << 20);
        EXPECT_EQ(client->Sha256().toHex(), digest);
        EXPECT_EQ(client->SawPeerEnd(), PanelClient::PeerEnd::CleanClose);
    }
}

// A panel that stops reading holds neither the panels of another thread nor those of its own:
// every other panel has its image long before the stalled one is dropped at its limit.
TEST_F(PanelFeedTest, AStalledPanelHoldsNoOtherPanelOnAnyThread)
{
    constexpr std::uint64_t kSize = 8u << 20;
    const std::string path = MakeFirmware(8);
    const QByteArray digest = testing_support::FileSha256(path).toHex();
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 11};
    ASSERT_EQ(listeners.Listen(address), 0);
    const std::uint16_t port = listeners.PortAt(address);
    // Panels go to the two threads in turn: the first (silent) and third share a thread.
    net::Socket silent = testing_support::ConnectFrom({127, 0, 0, 1}, address, port, 4096);
    ASSERT_TRUE(silent.Valid());
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
    std::vector<std::unique_ptr<PanelClient>> good;
    for (int i = 0; i < 3; ++i) {
        good.push_back(std::make_unique<PanelClient>("127.0.61.11", port));
        good.back()->Start({.expected = kSize, .quiet = 5000ms});
        for (FeedPanel& panel : AcceptPanels(listeners, 1))
            panels.push_back(std::move(panel));
    }
    ASSERT_EQ(panels.size(), 4u);
    FirmwareFile file = Open(path);

    FeedOptions options{.stallLimit = 4s};
    options.threads = 2;
    const FeedResult result = FeedFirmware(file, panels, options);

    ASSERT_EQ(result.panels.size(), 4u);
    EXPECT_EQ(result.panels[0].end, PanelEnd::Stalled);
    EXPECT_GE(result.panels[0].seconds, 4.0);
    EXPECT_LT(result.panels[0].seconds, 30.0);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(result.panels[i].end, PanelEnd::Acknowledged) << "panel " << i;
        EXPECT_EQ(result.panels[i].sha256, digest);
        // Not held until the stalled one was dropped: well before its limit.
        EXPECT_LT(result.panels[i].seconds, 3.0) << "panel " << i;
    }
    for (auto& client : good) {
        client->Join();
        EXPECT_EQ(client->Received(), kSize);
    }
}

// A panel that leaves its last bytes unread for a while: its end comes after it acknowledged
// them, never before, and soon after, not at some later round of looks.
TEST_F(PanelFeedTest, APanelsEndIsSeenSoonAfterItsLastAcknowledgement)
{
    constexpr std::size_t kSize = std::size_t{2} << 20;
    constexpr auto kHold = 3s;
    const std::string path = MakeFirmware(2);
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 12};
    ASSERT_EQ(listeners.Listen(address), 0);
    // A small receive buffer: what it has not read it cannot acknowledge.
    PanelClient client(testing_support::ConnectFrom(address, address, listeners.PortAt(address), 4096));
    ASSERT_TRUE(client.Valid());
    std::atomic<std::int64_t> resumedAt = 0;
    client.Start({.quiet = 10000ms,
                  .threshold = kSize - std::size_t{128} * 1024,
                  .atThreshold =
                      [&] {
                          std::this_thread::sleep_for(kHold);
                          resumedAt = std::chrono::steady_clock::now().time_since_epoch().count();
                      },
                  .readSize = 16384});
    std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
    ASSERT_EQ(panels.size(), 1u);
    FirmwareFile file = Open(path);

    std::atomic<std::int64_t> endedAt = 0;
    FeedOptions options{.stallLimit = 30s};
    options.panelEnded = [&](std::size_t, const delivery::PanelReport&) {
        endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    const FeedResult result = FeedFirmware(file, panels, options);

    client.Join();
    ASSERT_EQ(result.panels.size(), 1u);
    EXPECT_EQ(result.panels[0].end, PanelEnd::Acknowledged) << delivery::PanelEndName(result.panels[0].end);
    EXPECT_EQ(client.Received(), kSize);
    ASSERT_NE(resumedAt.load(), 0);
    const auto after = std::chrono::steady_clock::duration(endedAt.load() - resumedAt.load());
    EXPECT_GE(after, 0ms); // not before the panel read (and so acknowledged) the rest
    EXPECT_LT(after, 1500ms);
}

// One content check for several feeds of the same file: it is hashed once; and a change made
// between two feeds that sets the modification time back is still caught in the later one.
TEST_F(PanelFeedTest, OneImageCheckServesSeveralFeedsAndHashesOnce)
{
    const std::string path = MakeFirmware(1);
    const QString qpath = QString::fromStdString(path);
    const QByteArray digest = testing_support::FileSha256(path).toHex();
    PanelListeners listeners(0);
    const net::Ipv4 address{127, 0, 61, 13};
    ASSERT_EQ(listeners.Listen(address), 0);
    FirmwareFile file = Open(path);
    delivery::ImageCheck check(file, digest);
    const auto feedOne = [&] {
        PanelClient client("127.0.61.13", listeners.PortAt(address));
        client.Start({.quiet = 5000ms});
        std::vector<FeedPanel> panels = AcceptPanels(listeners, 1);
        FeedOptions options{.stallLimit = 10s, .expectedSha256 = digest};
        options.imageCheck = &check;
        FeedResult result = FeedFirmware(file, panels, options);
        client.Join();
        return std::pair{result, client.SawPeerEnd()};
    };

    for (int group = 0; group < 3; ++group) {
        const auto [result, end] = feedOne();
        ASSERT_EQ(result.panels.size(), 1u);
        EXPECT_EQ(result.panels[0].end, PanelEnd::Acknowledged) << "group " << group;
        EXPECT_EQ(result.panels[0].sha256, digest);
        EXPECT_EQ(end, PanelClient::PeerEnd::CleanClose);
    }
    EXPECT_EQ(check.Hashes(), 1);

    std::this_thread::sleep_for(20ms); // the change lands on a later tick of the file system's clock
    RewriteKeepingTheTime(qpath);
    const auto [result, end] = feedOne();
    ASSERT_EQ(result.panels.size(), 1u);
    EXPECT_EQ(result.panels[0].end, PanelEnd::FileChanged) << delivery::PanelEndName(result.panels[0].end);
    EXPECT_EQ(result.fault, delivery::FileFault::Changed);
    EXPECT_NE(end, PanelClient::PeerEnd::CleanClose);
    EXPECT_EQ(check.Hashes(), 1);
}

} // namespace

} // namespace tarnel
