#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "panel_client.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PumpUntil;

namespace {

// The window's session log and its firmware line, against a panel on a loopback address of its own.
class SessionWindow : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void TearDown() override
    {
        dlg.reset();
        if (panel)
            panel->Join();
    }

    void Open(const QString& logPath)
    {
        DialogEnvironment environment{&host, &boxes, &chooser};
        environment.sessionLogPath = logPath;
        dlg = std::make_unique<CTarnelDlg>(nullptr, environment);
        dlg->show();
    }

    // A file of random bytes; its SHA-256 in hex.
    static QByteArray WriteFile(const QString& path, qsizetype size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        // Seeding with the size makes a failure repeatable. It also means that two files of one
        // size have the same bytes, so tests that must tell files apart use different sizes, such
        // as 1000 and 2000.
        QRandomGenerator generator(static_cast<quint32>(size));
        for (char& c : bytes)
            c = static_cast<char>(generator.bounded(256));
        QFile file(path);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The file is closed when the function returns, so its bytes are written out before a
        // caller chooses it.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == size);
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    }

    void Choose(const QString& path)
    {
        // The answer is queued before the click, because click() runs the handler before it
        // returns.
        chooser.answers.emplace_back(path);
        QPushButton* choose = Button(CTarnelDlg::IDC_CHOOSE_FIRMWARE);
        // click() does nothing on a disabled button; enabling it here lets a test choose a file
        // with no panel connected.
        choose->setEnabled(true);
        choose->click();
    }

    // The window on `logPath`, with `address` as the PC's only address and the update server listening there.
    bool OpenWithServerOn(const QString& logPath, const net::Ipv4& address)
    {
        host.addresses = std::vector<net::Ipv4>{address};
        Open(logPath);
        dlg->m_serverAddressCtrl->SetAddressCtrl(address);
        dlg->OnBnClickedStartServer();
        return dlg->Servers().Newest() != nullptr && dlg->Servers().Newest()->IsListening();
    }

    // Chooses `path` and waits for its firmware line (its digest is computed off the window's thread).
    bool ChooseAndWaitForItsLine(const QString& path)
    {
        Choose(path);
        return PumpUntil([&] { return !LinesMatching(QStringLiteral("^Firmware ")).isEmpty(); }, 10s);
    }

    QPushButton* Button(int id) const { return static_cast<QPushButton*>(dlg->GetDlgItem(id)); }

    // The match is not anchored, so a pattern carries its own ^ and $ where it needs them.
    static QStringList LinesMatching(const QString& pattern)
    {
        QStringList lines;
        const QRegularExpression expression(pattern);
        for (int i = 0; i < g_statusList.Count(); ++i)
            if (expression.match(g_statusList.Line(i)).hasMatch())
                lines << g_statusList.Line(i);
        return lines;
    }

    QTemporaryDir dir;
    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    testing_support::ScriptedChooser chooser;
    // Declared after the objects it points to, so it is destroyed before them.
    std::unique_ptr<CTarnelDlg> dlg;
    std::unique_ptr<testing_support::PanelClient> panel;
};

TEST_F(SessionWindow, FirmwareLineGivesNameSizeAndDigestComputedWhileTheWindowRuns)
{
    Open(dir.filePath(QStringLiteral("session.log")));
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    // 6 * 1024 * 1024 + 3 = 6291459: the line must show both the rounded 6 MiB and the exact count
    // of bytes.
    constexpr qsizetype kSize = qsizetype{6} * 1024 * 1024 + 3;
    const QByteArray sha = WriteFile(path, kSize);

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(1);
    const QString pattern = QStringLiteral("^Firmware ");
    Choose(path);
    // The click has returned, and the digest has not been shown yet: it is computed off the window's thread.
    EXPECT_TRUE(LinesMatching(pattern).isEmpty());
    ASSERT_TRUE(PumpUntil([&] { return !LinesMatching(pattern).isEmpty(); }, 10s));
    EXPECT_GT(ticks, 0) << "the window ran no timer while the digest was computed";
    EXPECT_EQ(
        LinesMatching(pattern),
        QStringList{
            QStringLiteral("Firmware firmware.bin: 6 MiB (6291459 bytes), SHA-256 %1").arg(QString::fromLatin1(sha))});
}

TEST_F(SessionWindow, OnlyTheDigestOfTheFileChosenLastIsShown)
{
    Open(dir.filePath(QStringLiteral("session.log")));
    const QString first = dir.filePath(QStringLiteral("first.bin"));
    const QString second = dir.filePath(QStringLiteral("second.bin"));
    WriteFile(first, 1000);
    const QByteArray sha = WriteFile(second, 2000);
    Choose(first);
    // Without events run, the first file's digest is computed and waits in the window's queue.
    std::this_thread::sleep_for(300ms);
    Choose(second);
    ASSERT_TRUE(PumpUntil([&] { return !LinesMatching(QStringLiteral("^Firmware second")).isEmpty(); }, 10s));
    // The extra time gives a late line for the first file a chance to appear before the list is
    // checked.
    testing_support::PumpFor(200ms);
    EXPECT_EQ(LinesMatching(QStringLiteral("^Firmware ")),
              QStringList{
                  QStringLiteral("Firmware second.bin: 2 KiB (2000 bytes), SHA-256 %1").arg(QString::fromLatin1(sha))});

    // A file that cannot be read says so on its line; a window closed before its digest comes drops it.
    Choose(dir.filePath(QStringLiteral("missing.bin")));
    ASSERT_TRUE(PumpUntil([&] { return !LinesMatching(QStringLiteral("^Firmware missing")).isEmpty(); }, 10s));
    EXPECT_TRUE(LinesMatching(QStringLiteral("^Firmware missing.bin cannot be read \\(.+\\): no SHA-256\\.$")).size() ==
                1);
    Choose(second);
    dlg.reset();
    // Runs whatever the digest of the closed window may still have queued; the test has only to
    // survive it.
    testing_support::PumpFor(200ms);
}

TEST_F(SessionWindow, UnwritableLogWarnsOnceAndTheTransferStillCompletes)
{
    // The log's path is a folder: no line can be written.
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    ASSERT_TRUE(QDir().mkpath(logPath));
    const std::string address = "127.44.20.7";
    ASSERT_TRUE(OpenWithServerOn(logPath, net::Ipv4{127, 44, 20, 7}));
    panel = std::make_unique<testing_support::PanelClient>(address, delivery::kUpdatePort);
    ASSERT_TRUE(panel->Valid());
    ASSERT_TRUE(PumpUntil([&] { return dlg->Servers().Newest()->Clients().size() == 1; }));

    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    constexpr qsizetype kSize = 300000;
    const QByteArray sha = WriteFile(path, kSize);
    ASSERT_TRUE(ChooseAndWaitForItsLine(path));
    testing_support::PanelClient::Options options;
    options.expected = kSize;
    panel->Start(options);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    ASSERT_TRUE(PumpUntil([&] { return !LinesMatching(QStringLiteral("^Binary file sent successful!$")).isEmpty(); }));
    panel->Join();
    EXPECT_EQ(panel->Received(), static_cast<std::size_t>(kSize));
    EXPECT_EQ(panel->Sha256().toHex(), sha);

    const QStringList warnings = LinesMatching(QStringLiteral("^Session log cannot be written"));
    ASSERT_EQ(warnings.size(), 1) << LinesMatching(QStringLiteral(".")).join(" | ").toStdString();
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral(R"(^Session log cannot be written \(.+\): outcomes of this session are not recorded\.$)"))
            .match(warnings[0])
            .hasMatch())
        << warnings[0].toStdString();
    EXPECT_TRUE(QFileInfo(logPath).isDir());
}

// The file chosen is replaced (by a rename, as rsync and many editors do) before "UPDATE NOW": the log's
// transfer line gives the SHA-256 of what went out, not the one shown at the choice.
TEST_F(SessionWindow, TransferLineGivesTheDigestOfWhatWentOut)
{
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    const std::string address = "127.44.20.8";
    ASSERT_TRUE(OpenWithServerOn(logPath, net::Ipv4{127, 44, 20, 8}));
    panel = std::make_unique<testing_support::PanelClient>(address, delivery::kUpdatePort);
    ASSERT_TRUE(panel->Valid());
    ASSERT_TRUE(PumpUntil([&] { return dlg->Servers().Newest()->Clients().size() == 1; }));

    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    constexpr qsizetype kSize = 300000;
    const QByteArray chosen = WriteFile(path, kSize);
    ASSERT_TRUE(ChooseAndWaitForItsLine(path));
    const QString replacement = dir.filePath(QStringLiteral("firmware.bin.new"));
    const QByteArray sent = WriteFile(replacement, kSize + 1);
    ASSERT_NE(sent, chosen);
    ASSERT_EQ(std::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData()), 0);

    testing_support::PanelClient::Options options;
    options.expected = kSize + 1;
    panel->Start(options);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    panel->Join();
    ASSERT_EQ(panel->Sha256().toHex(), sent);

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QList<QJsonObject> transfers;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("event")).toString() == QStringLiteral("transfer-ended"))
            transfers << object;
    }
    ASSERT_EQ(transfers.size(), 1);
    EXPECT_EQ(transfers[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(transfers[0].value(QStringLiteral("size")).toInteger(), kSize + 1);
    EXPECT_EQ(transfers[0].value(QStringLiteral("sha256")).toString().toLatin1(), sent);
    // The panel, in tarnel-cli's words: it acknowledged all of the image, whose digest is then its own.
    const QJsonArray panels = transfers[0].value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 1);
    const QJsonObject entry = panels[0].toObject();
    EXPECT_EQ(entry.value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(entry.value(QStringLiteral("bytes")).toInteger(), kSize + 1);
    EXPECT_EQ(entry.value(QStringLiteral("sha256")).toString().toLatin1(), sent);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^127\.0\.0\.1:\d+$)"))
                    .match(entry.value(QStringLiteral("panel")).toString())
                    .hasMatch())
        << entry.value(QStringLiteral("panel")).toString().toStdString();
}

std::vector<QJsonObject> Events(const QString& logPath, const QString& event)
{
    QFile log(logPath);
    EXPECT_TRUE(log.open(QIODevice::ReadOnly));
    std::vector<QJsonObject> found;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("event")).toString() == event)
            found.push_back(object);
    }
    return found;
}

// A panel that resets mid-transfer: the log names its end as tarnel-cli does ("reset"), counts what it
// was seen to acknowledge, claims no digest, and gives the server and the panel with their ports.
TEST_F(SessionWindow, APanelThatResetsIsLoggedInTheCommandLinesWords)
{
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    const std::string address = "127.44.20.9";
    ASSERT_TRUE(OpenWithServerOn(logPath, net::Ipv4{127, 44, 20, 9}));
    // A small receive window: what the panel acknowledges stays close to what it read, far below what the
    // window hands its connection.
    constexpr int kReceiveBuffer = 8192;
    panel = std::make_unique<testing_support::PanelClient>(testing_support::ConnectFrom(
        net::Ipv4{127, 44, 20, 9}, net::Ipv4{127, 44, 20, 9}, delivery::kUpdatePort, kReceiveBuffer));
    ASSERT_TRUE(panel->Valid());
    ASSERT_TRUE(PumpUntil([&] { return dlg->Servers().Newest()->Clients().size() == 1; }));

    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    constexpr qsizetype kSize = qsizetype{32} * 1024 * 1024;
    constexpr std::size_t kThreshold = std::size_t{64} * 1024;
    WriteFile(path, kSize);
    ASSERT_TRUE(ChooseAndWaitForItsLine(path));
    testing_support::PanelClient::Options options;
    options.threshold = kThreshold;
    options.resetAtThreshold = true;
    options.readSize = 4096;
    panel->Start(options);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    panel->Join();
    ASSERT_TRUE(PumpUntil([&] { return Button(CTarnelDlg::IDC_UPDATE_NOW)->isEnabled(); }, 30s));

    const std::vector<QJsonObject> started = Events(logPath, QStringLiteral("server-started"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].value(QStringLiteral("address")).toString(), QStringLiteral("127.44.20.9:6000"));
    const std::vector<QJsonObject> joined = Events(logPath, QStringLiteral("panel-joined"));
    ASSERT_EQ(joined.size(), 1u);
    const QString panelText = joined[0].value(QStringLiteral("panel")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^127\.44\.20\.9:\d+$)")).match(panelText).hasMatch())
        << panelText.toStdString();

    const std::vector<QJsonObject> transfers = Events(logPath, QStringLiteral("transfer-ended"));
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("reset"));
    const QJsonArray panels = transfers[0].value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 1);
    const QJsonObject entry = panels[0].toObject();
    EXPECT_EQ(entry.value(QStringLiteral("panel")).toString(), panelText);
    EXPECT_EQ(entry.value(QStringLiteral("outcome")).toString(), QStringLiteral("reset"));
    EXPECT_EQ(entry.value(QStringLiteral("sha256")).toString(), QString());
    // At least what the panel read; at most that and its receive window (generously), while the status
    // line gives what its connection was handed.
    const qint64 acknowledged = entry.value(QStringLiteral("bytes")).toInteger();
    const auto received = static_cast<qint64>(panel->Received());
    EXPECT_GE(acknowledged, received);
    EXPECT_LE(acknowledged, received + qint64{128} * 1024);
    const QStringList lostLines =
        LinesMatching(QStringLiteral(R"(^Panel 127\.44\.20\.9: connection lost after \d+ bytes of the firmware\.$)"));
    ASSERT_EQ(lostLines.size(), 1) << LinesMatching(QStringLiteral(".")).join(" | ").toStdString();
    const qint64 handed = lostLines[0].section(QLatin1Char(' '), 5, 5).toLongLong();
    EXPECT_GE(handed, acknowledged) << "received " << received;

    const std::vector<QJsonObject> lost = Events(logPath, QStringLiteral("panel-lost"));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].value(QStringLiteral("panel")).toString(), panelText);
    EXPECT_EQ(lost[0].value(QStringLiteral("bytes")).toInteger(), acknowledged);
}

// "UPDATE NOW" with the server up and no panel joined: the transfer line says so in the unit's word.
TEST_F(SessionWindow, ATransferWithoutAPanelIsLoggedAsNoPanel)
{
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    ASSERT_TRUE(OpenWithServerOn(logPath, net::Ipv4{127, 44, 20, 10}));
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    WriteFile(path, 100000);
    ASSERT_TRUE(ChooseAndWaitForItsLine(path));
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    ASSERT_TRUE(PumpUntil([&] { return !Events(logPath, QStringLiteral("transfer-ended")).empty(); }, 30s));

    const std::vector<QJsonObject> transfers = Events(logPath, QStringLiteral("transfer-ended"));
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("no panel"));
    EXPECT_TRUE(transfers[0].value(QStringLiteral("panels")).toArray().isEmpty());
}

// A server that cannot start: the box keeps its own words, the log gets the system's reason beside them.
TEST_F(SessionWindow, AServerThatCannotStartLogsTheSystemsReason)
{
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    // A documentation address: no address of this computer, so the bind fails and nothing is sent.
    EXPECT_FALSE(OpenWithServerOn(logPath, net::Ipv4{203, 0, 113, 7}));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QString::fromUtf8("Failed to establish server！")});
    const std::vector<QJsonObject> started = Events(logPath, QStringLiteral("server-started"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].value(QStringLiteral("result")).toString(), QStringLiteral("create failed"));
    QStringList reasons;
    for (const QJsonObject& status : Events(logPath, QStringLiteral("status")))
        reasons << status.value(QStringLiteral("text")).toString();
    EXPECT_EQ(reasons, QStringList{QStringLiteral("the update server could not be made at 203.0.113.7:6000 "
                                                  "(Cannot assign requested address)")});
}

// Where the system cannot count what a panel acknowledged (Wine, Windows before 10 1703), a panel that
// reads slowly still gets every byte: its connection is neither reset nor dropped, it ends cleanly, and
// the window says what it knows in a line of its own, the log "unconfirmed" with the bytes handed.
TEST_F(SessionWindow, AnImageThatCannotBeConfirmedReachesASlowPanelWhole)
{
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    ASSERT_TRUE(OpenWithServerOn(logPath, net::Ipv4{127, 44, 20, 11}));
    dlg->Servers().PretendAcknowledgementsUnobservable(true);
    // A small receive buffer: most of the image is still on the window's side when the last byte is handed.
    panel = std::make_unique<testing_support::PanelClient>(testing_support::ConnectFrom(
        net::Ipv4{127, 44, 21, 11}, net::Ipv4{127, 44, 20, 11}, delivery::kUpdatePort, 4096));
    ASSERT_TRUE(panel->Valid());
    ASSERT_TRUE(PumpUntil([&] { return dlg->Servers().Newest()->Clients().size() == 1; }));

    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    constexpr qsizetype kSize = qsizetype{2} * 1024 * 1024;
    const QByteArray sha = WriteFile(path, kSize);
    ASSERT_TRUE(ChooseAndWaitForItsLine(path));
    testing_support::PanelClient::Options options;
    options.quiet = 10s; // reads on until the window's side ends the connection
    options.readSize = 4096;
    options.pause = 1ms;
    panel->Start(options);
    const int linesBefore = g_statusList.Count();
    const std::size_t boxesBefore = boxes.shown.size();
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    const std::size_t receivedAtTheEnd = panel->Received();
    const delivery::CClientSocket& client = *dlg->Servers().Newest()->Clients().front();
    const bool stillConnected = !client.Closed();

    QStringList after;
    for (int i = linesBefore; i < g_statusList.Count(); ++i)
        after << g_statusList.Line(i);
    EXPECT_EQ(
        after,
        QStringList{
            QStringLiteral("All %1 bytes handed over; the HMI's acknowledgement cannot be seen here.").arg(kSize)});
    EXPECT_EQ(boxes.shown.size(), boxesBefore);
    EXPECT_TRUE(stillConnected);
    EXPECT_LT(receivedAtTheEnd, static_cast<std::size_t>(kSize)) << "the panel was not slower than the handing";
    const std::vector<QJsonObject> transfers = Events(logPath, QStringLiteral("transfer-ended"));
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("unconfirmed"));
    const QJsonArray panels = transfers[0].value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].toObject().value(QStringLiteral("outcome")).toString(), QStringLiteral("unconfirmed"));
    EXPECT_EQ(panels[0].toObject().value(QStringLiteral("bytes")).toInteger(), kSize);
    EXPECT_TRUE(panels[0].toObject().value(QStringLiteral("sha256")).toString().isEmpty());
    EXPECT_TRUE(Events(logPath, QStringLiteral("panel-lost")).empty());

    // The window's end closes the connection as a whole image's: what was handed still arrives, then a clean end.
    dlg.reset();
    panel->Join();
    EXPECT_EQ(panel->Received(), static_cast<std::size_t>(kSize));
    EXPECT_EQ(panel->Sha256().toHex(), sha);
    EXPECT_EQ(panel->SawPeerEnd(), testing_support::PanelClient::PeerEnd::CleanClose);
}

} // namespace

} // namespace tarnel
