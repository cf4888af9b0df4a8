/*
 * Checks the counts and outcomes a transfer leaves in the session log, first through the two
 * functions that work out a panel's figures and then through whole transfers over loopback
 * sockets. A fixture case starts a server, joins panels to it, runs the transfer on a file of
 * generated bytes and reads the log's JSON lines back from disk. The helpers share the server
 * address, the panel list, the view and the log, so the server has to be started before a panel
 * joins, and a panel has to be reading before the transfer runs. Failures are provoked from either
 * side: a panel resets, or the file is altered from the view's progress callback.
 */
#include "delivery/panel_report.h"
#include "delivery/update_server.h"
#include "delivery/window_transfer.h"
#include "file_lines.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "panel_client.h"
#include "recording_owner.h"
#include "session/events.h"
#include "session/session_log.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PumpUntil;

namespace {

// The formula both the window's server and the fan-out count a panel's acknowledgement by.
TEST(PanelReport, AcknowledgedSoFarNeverGoesBackAndKeepsWhatWasSeenWhileNothingCanBeCounted)
{
    // `seen` is the count reached earlier and acts as a floor; a negative `unacknowledged` means
    // there is no count to subtract.
    struct Case
    {
        const char* what;
        std::uint64_t handed;
        long unacknowledged;
        std::uint64_t seen;
        std::uint64_t expected;
    };
    // With 100 handed and 30 owed the count is 100 - 30 = 70, but if 80 was already seen, 80
    // stays. Owing 150 of 100 has to give 0, as the unsigned subtraction would otherwise wrap to a
    // huge number. With -1 nothing is subtracted and the 40 seen before is kept.
    const Case cases[] = {
        {"all acknowledged", 100, 0, 0, 100},
        {"part still owed", 100, 30, 0, 70},
        {"a count below what was seen before", 100, 30, 80, 80},
        {"more owed than handed", 100, 150, 0, 0},
        {"the count cannot be told now", 100, -1, 40, 40},
        {"the system keeps no count", 100, net::kUnacknowledgedUnobservable, 40, 40},
        {"nothing handed", 0, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(delivery::AcknowledgedSoFar(c.handed, c.unacknowledged, c.seen), c.expected) << c.what;
}

// The session log's entry for a panel's part: the one place both front ends build it.
TEST(PanelReport, PanelRecordNamesThePanelAndCountsAsEachFrontEndDoes)
{
    // The loop overwrites `end` and `acknowledged` for each row; the address, the port, the 5000
    // bytes handed and the digest stay the same throughout.
    delivery::PanelReport report;
    report.peer = {127, 61, 9, 2};
    report.peerPort = 40112;
    report.handed = 5000;
    report.acknowledged = 3000;
    report.sha256 = "abc123";
    report.end = delivery::PanelEnd::Reset;
    struct Case
    {
        const char* what;
        delivery::PanelEnd end;
        std::uint64_t acknowledged;
        // Picks the count that goes into the record for an unconfirmed panel. The two reset rows
        // differ only in this field and expect the same 3000 bytes.
        delivery::UnseenCount unseen;
        std::uint64_t bytes;
        QString sha256;
    };
    // The stalled row was handed 5000 bytes but acknowledged none, so it logs 0 and drops the
    // digest the report holds. Unconfirmed with `Handed` logs 5000, with `Acknowledged` 0, and
    // neither carries a digest.
    const Case cases[] = {
        {"reset, window", delivery::PanelEnd::Reset, 3000, delivery::UnseenCount::Handed, 3000, "abc123"},
        {"reset, tarnel-cli", delivery::PanelEnd::Reset, 3000, delivery::UnseenCount::Acknowledged, 3000, "abc123"},
        {"nothing acknowledged has no digest", delivery::PanelEnd::Stalled, 0, delivery::UnseenCount::Handed, 0, ""},
        {"unconfirmed, window: what it was handed", delivery::PanelEnd::Unconfirmed, 0, delivery::UnseenCount::Handed,
         5000, ""},
        {"unconfirmed, tarnel-cli: what it acknowledged", delivery::PanelEnd::Unconfirmed, 0,
         delivery::UnseenCount::Acknowledged, 0, ""},
    };
    for (const Case& c : cases) {
        report.end = c.end;
        report.acknowledged = c.acknowledged;
        const session::PanelResult record = delivery::PanelRecord(report, QStringLiteral("127.61.9.1"), c.unseen);
        EXPECT_EQ(record.panel, QStringLiteral("127.61.9.2:40112")) << c.what;
        EXPECT_EQ(record.bytes, c.bytes) << c.what;
        // Compares with the same naming function, so this proves the end was passed on, not how it
        // is worded; the transfer cases below check the literal words.
        EXPECT_EQ(record.outcome, QLatin1String(delivery::PanelEndName(c.end))) << c.what;
        EXPECT_EQ(record.pcs, QStringLiteral("127.61.9.1")) << c.what;
        EXPECT_EQ(record.sha256, c.sha256) << c.what;
    }
}

// At 1 MiB the image is sixteen times the 64 KiB mark where the cut-short and reset cases step in,
// so most of it is still to come at that point.
constexpr qsizetype kImageSize = qsizetype{1} * 1024 * 1024;

// The window's transfer against panels on 127.61.x.y, with a session log of its own.
class WindowTransfer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        view.pcs = QStringLiteral("127.61.0.9"); // the PCS the window names for the transfer
        path = dir.filePath(QStringLiteral("pcs.bin"));
        // The array starts with indeterminate contents; the loop below sets every byte before it
        // is written or hashed.
        QByteArray bytes(kImageSize, Qt::Uninitialized);
        // The fixed seed gives the same image, and so the same digest, on every run.
        QRandomGenerator generator(7);
        for (char& c : bytes)
            c = static_cast<char>(generator.bounded(256));
        // The file is closed, and its buffer flushed, when this local goes out of scope at the end
        // of SetUp, before a case opens the path for sending.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == kImageSize);
        // Taken from the bytes in memory, so the expected digest does not depend on reading the
        // file back. It is kept as hex text, as the log writes it.
        sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        log = std::make_unique<session::SessionLog>(dir.filePath(QStringLiteral("session.log")));
    }

    void TearDown() override
    {
        // Closing comes first so that a panel still waiting for data sees its connection end
        // before Join waits for its thread. A case may have joined its panels already, so Join has
        // to bear a second call.
        servers.CloseAll();
        for (const auto& panel : panels)
            panel->Join();
    }

    // The server at 127.61.S.1: each case its own S, as cases run side by side.
    bool Serve(std::uint8_t s)
    {
        // Kept for Join, which takes both the address to connect to and the panel's own subnet
        // from it.
        m_server = {127, 61, s, 1};
        return servers.Start(net::FormatDottedQuad(m_server), false) == delivery::StartOutcome::Started;
    }

    // A panel joined from 127.61.S.(100 + N); a small receive buffer makes it hold the sender back.
    testing_support::PanelClient& Join(int n, int receiveBuffer = 0)
    {
        // After Serve(1), n = 2 gives 127.61.1.102. n must stay at 155 or below, or the cast wraps
        // round.
        const net::Ipv4 from{127, 61, m_server[2], static_cast<std::uint8_t>(100 + n)};
        panels.push_back(std::make_unique<testing_support::PanelClient>(
            testing_support::ConnectFrom(from, m_server, delivery::kUpdatePort, receiveBuffer)));
        EXPECT_TRUE(panels.back()->Valid());
        const std::size_t count = panels.size();
        // A finished connect does not mean the server has accepted yet, so events are pumped until
        // it lists as many clients as there are panels here. This holds only while all panels are
        // on the newest server and none has dropped off.
        EXPECT_TRUE(PumpUntil([&] { return servers.Newest()->Clients().size() == count; }));
        return *panels.back();
    }

    delivery::TransferOutcome Run(const session::Firmware& image)
    {
        // The file sent is the fixture's `path`, whatever path `image` names.
        delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toStdString());
        EXPECT_EQ(opened.fault, delivery::FileFault::None);
        return delivery::RunWindowTransfer(opened.file, servers, view, *log, image);
    }

    delivery::TransferOutcome Run() { return Run({QStringLiteral("pcs.bin"), path, -1, {}}); }

    // The log's transfer-ended records.
    std::vector<QJsonObject> Records() const
    {
        std::vector<QJsonObject> records;
        for (const QByteArray& line : testing_support::FileLines(dir.filePath(QStringLiteral("session.log")))) {
            // A line that does not parse gives an empty object, whose event matches nothing, so it
            // is skipped like a record of another kind.
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.value(QStringLiteral("event")).toString() == QStringLiteral("transfer-ended"))
                records.push_back(object);
        }
        return records;
    }

    // The one transfer-ended record of the log.
    QJsonObject Record() const
    {
        const std::vector<QJsonObject> records = Records();
        // EXPECT, as the fatal ASSERT cannot be used in a function that returns a value; the empty
        // object below keeps front() off an empty vector.
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? QJsonObject() : records.front();
    }

    // The file is spoiled once 64 KiB have gone out to a panel: the panel, still connected without the
    // image, ends as the file did, and neither it nor the image is given a digest.
    void CutShortBy(std::uint8_t s, const std::function<void(const QString&)>& spoil, delivery::FileFault fault,
                    const char* name)
    {
        ASSERT_TRUE(Serve(s));
        testing_support::PanelClient::Options options;
        options.quiet = 2s;
        Join(1).Start(options);
        bool spoiled = false;
        // Progress gives the running total and is reported repeatedly, so the flag limits the
        // damage to one time. The callback refers to locals of this function and must not be run
        // after it returns.
        view.atProgress = [&](std::uint32_t sent) {
            if (!spoiled && sent >= 64 * 1024) {
                spoiled = true;
                spoil(path);
            }
        };
        const delivery::TransferOutcome outcome = Run();
        EXPECT_TRUE(spoiled);
        EXPECT_EQ(outcome.end, delivery::TransferEnd::FileFailed);
        // Both kinds of damage end as FileFailed; only the fault, and the name logged for it,
        // tells them apart.
        EXPECT_EQ(outcome.fault, fault);
        const QJsonObject record = Record();
        EXPECT_EQ(record.value(QStringLiteral("outcome")).toString(), QLatin1String(name));
        EXPECT_FALSE(record.contains(QStringLiteral("sha256")));
        const QJsonArray entries = record.value(QStringLiteral("panels")).toArray();
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].toObject().value(QStringLiteral("outcome")).toString(), QLatin1String(name));
        // Passes for a missing key as well as for an empty string, unlike the check on the record
        // above, which wants the key absent.
        EXPECT_TRUE(entries[0].toObject().value(QStringLiteral("sha256")).toString().isEmpty());
    }

    net::Ipv4 m_server{};
    QTemporaryDir dir;
    QString path;
    QByteArray sha256;
    // Declared after `dir`, so the log is destroyed before the folder its file lies in is removed.
    std::unique_ptr<session::SessionLog> log;
    testing_support::RecordingOwner owner;
    testing_support::RecordingView view;
    // Holds a pointer to `owner`, so it must be declared after it in order to be destroyed first.
    delivery::UpdateServers servers{&owner};
    std::vector<std::unique_ptr<testing_support::PanelClient>> panels;
};

TEST_F(WindowTransfer, AWholeImageIsLoggedWithTheDigestOfWhatWentOutForEveryPanel)
{
    ASSERT_TRUE(Serve(1));
    for (int n = 1; n <= 2; ++n) {
        testing_support::PanelClient::Options options;
        options.expected = kImageSize;
        Join(n).Start(options);
    }
    session::Firmware image{QStringLiteral("pcs.bin"), path, -1, {}};
    image.keyId = QStringLiteral("RWQ1");
    image.trustedComment = QStringLiteral("release 4.2");
    image.approved = true;
    const delivery::TransferOutcome outcome = Run(image);

    EXPECT_EQ(outcome.end, delivery::TransferEnd::Completed);
    EXPECT_EQ(outcome.sent, kImageSize);
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(view.progress.back(), kImageSize);
    EXPECT_GT(view.passes, 0);
    EXPECT_TRUE(owner.lost.empty());
    const QJsonObject record = Record();
    EXPECT_EQ(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(record.value(QStringLiteral("pcs")).toString(), view.pcs);
    EXPECT_EQ(record.value(QStringLiteral("firmware")).toString(), QStringLiteral("pcs.bin"));
    EXPECT_EQ(record.value(QStringLiteral("path")).toString(), path);
    EXPECT_EQ(record.value(QStringLiteral("size")).toInteger(), kImageSize);
    EXPECT_EQ(record.value(QStringLiteral("sha256")).toString(), QString::fromLatin1(sha256));
    EXPECT_EQ(record.value(QStringLiteral("key_id")).toString(), QStringLiteral("RWQ1"));
    EXPECT_EQ(record.value(QStringLiteral("trusted_comment")).toString(), QStringLiteral("release 4.2"));
    EXPECT_TRUE(record.value(QStringLiteral("approved")).toBool());
    const QJsonArray entries = record.value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(entries.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject entry = entries[i].toObject();
        // The entries follow the order of joining: i = 0 is 127.61.1.101. Only the prefix up to
        // the colon is compared, as the panel's port is not fixed by the test.
        EXPECT_TRUE(
            entry.value(QStringLiteral("panel")).toString().startsWith(QStringLiteral("127.61.1.%1:").arg(101 + i)));
        EXPECT_EQ(entry.value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
        EXPECT_EQ(entry.value(QStringLiteral("bytes")).toInteger(), kImageSize);
        EXPECT_EQ(entry.value(QStringLiteral("sha256")).toString(), QString::fromLatin1(sha256));
        EXPECT_EQ(entry.value(QStringLiteral("pcs")).toString(), view.pcs);
    }
    for (const auto& panel : panels) {
        // The digest is read only after the panel's thread has finished; it comes as raw bytes,
        // hence toHex.
        panel->Join();
        EXPECT_EQ(panel->Sha256().toHex(), sha256);
    }
}

// Where the system cannot count what a panel acknowledged, the window's record gives what it was handed, no digest.
TEST_F(WindowTransfer, AnUnconfirmedPanelIsLoggedWithTheBytesItWasHanded)
{
    ASSERT_TRUE(Serve(2));
    // Has to be set before the transfer, so that the unconfirmed end can be reached on a system
    // that does keep the count.
    servers.PretendAcknowledgementsUnobservable(true);
    testing_support::PanelClient::Options options;
    options.expected = kImageSize;
    Join(1).Start(options);
    const delivery::TransferOutcome outcome = Run();

    EXPECT_EQ(outcome.end, delivery::TransferEnd::Unconfirmed);
    const QJsonObject record = Record();
    EXPECT_EQ(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("unconfirmed"));
    // The image went out whole, so the record has its digest even though the panel's entry below
    // has none.
    EXPECT_EQ(record.value(QStringLiteral("sha256")).toString(), QString::fromLatin1(sha256));
    const QJsonArray entries = record.value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].toObject().value(QStringLiteral("outcome")).toString(), QStringLiteral("unconfirmed"));
    EXPECT_EQ(entries[0].toObject().value(QStringLiteral("bytes")).toInteger(), kImageSize);
    EXPECT_TRUE(entries[0].toObject().value(QStringLiteral("sha256")).toString().isEmpty());
}

// A panel that resets its connection part way: the pass fails on it, and nothing claims a digest.
TEST_F(WindowTransfer, APanelThatResetsIsLoggedResetWithWhatItAcknowledged)
{
    ASSERT_TRUE(Serve(3));
    testing_support::PanelClient::Options options;
    options.threshold = std::size_t{64} * 1024;
    options.resetAtThreshold = true;
    // The small receive buffer holds the sender back, so that the reset arrives while part of the
    // image is still unsent.
    Join(1, 4096).Start(options);
    const delivery::TransferOutcome outcome = Run();

    EXPECT_EQ(outcome.end, delivery::TransferEnd::ConnectionDown);
    EXPECT_LT(outcome.sent, kImageSize);
    ASSERT_EQ(owner.lost.size(), 1u);
    const QJsonObject record = Record();
    EXPECT_EQ(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("reset"));
    EXPECT_FALSE(record.contains(QStringLiteral("sha256")));
    const QJsonArray entries = record.value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(entries.size(), 1);
    const QJsonObject entry = entries[0].toObject();
    EXPECT_EQ(entry.value(QStringLiteral("outcome")).toString(), QStringLiteral("reset"));
    // The exact count depends on the socket buffers, so it is held between two bounds: the 65536
    // bytes the panel read before it reset, and what the server had handed it.
    EXPECT_GE(entry.value(QStringLiteral("bytes")).toInteger(), 64 * 1024);
    EXPECT_LE(entry.value(QStringLiteral("bytes")).toInteger(), static_cast<qint64>(owner.lost.front().handed));
    EXPECT_TRUE(entry.value(QStringLiteral("sha256")).toString().isEmpty());
}

// With no server, or no panel on it, nothing goes out: "no panel", and no panel listed.
TEST_F(WindowTransfer, WithoutAPanelTheRecordSaysNoPanel)
{
    // Runs before Serve, so there is no server at all; the second run has a server without panels.
    // Each leaves its own record, hence two below.
    EXPECT_EQ(Run().end, delivery::TransferEnd::TransferError);
    ASSERT_TRUE(Serve(4));
    const delivery::TransferOutcome outcome = Run();
    EXPECT_EQ(outcome.end, delivery::TransferEnd::TransferError);
    EXPECT_EQ(outcome.sent, 0u);
    const std::vector<QJsonObject> records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (const QJsonObject& record : records) {
        EXPECT_EQ(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("no panel"));
        EXPECT_TRUE(record.value(QStringLiteral("panels")).toArray().isEmpty());
        EXPECT_FALSE(record.contains(QStringLiteral("sha256")));
    }
}

TEST_F(WindowTransfer, APanelCutShortByAShortenedFileEndsFileFailed)
{
    CutShortBy(
        5, [](const QString& file) { ASSERT_EQ(::truncate(file.toLocal8Bit().constData(), 8192), 0); },
        delivery::FileFault::EndedEarly, "file failed");
}

TEST_F(WindowTransfer, APanelCutShortByAFileRewrittenInPlaceEndsFileChanged)
{
    CutShortBy(
        6,
        [](const QString& file) {
            // Access and modification time are both set to 1000 seconds after the epoch. Length
            // and contents stay as they were, so the change has to be noticed without either of
            // them differing.
            const timespec times[2] = {{1000, 0}, {1000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.toLocal8Bit().constData(), times, 0), 0);
        },
        delivery::FileFault::Changed, "file changed");
}

} // namespace

} // namespace tarnel
