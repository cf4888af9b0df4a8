/*
 * Drives the real dialog through choosing a firmware file and sending it, and judges the result by
 * the lines in the global status list. The fixture supplies the fake host, the recorded boxes and
 * a chooser with prepared answers, and the dialog holds pointers to them. Digests arrive
 * asynchronously, so the tests pump events until a matching line appears instead of reading the
 * list right after a click. The last test adds a panel client that receives the file and hashes it
 * on its own side.
 */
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
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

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

    // The window goes first, then the panel is waited for, then the global servers are closed, so
    // that no server is left for the next test. A test may already have joined the panel, so Join
    // has to stand a second call.
    void TearDown() override
    {
        dlg.reset();
        if (panel)
            panel->Join();
        delivery::CloseAllServers();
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
    // The same address is needed three times: as text for the panel, in the host's list and in the
    // server field.
    const std::string address = "127.44.20.7";
    host.addresses = std::vector<net::Ipv4>{{127, 44, 20, 7}};
    Open(logPath);
    dlg->m_serverAddressCtrl->SetAddressCtrl(net::Ipv4{127, 44, 20, 7});
    dlg->OnBnClickedStartServer();
    ASSERT_TRUE(delivery::g_serverSocket != nullptr && delivery::g_serverSocket->IsListening());
    panel = std::make_unique<testing_support::PanelClient>(address, delivery::kUpdatePort);
    ASSERT_TRUE(panel->Valid());
    // The server lists the panel only once events have run; sending before that would find no
    // receiver.
    ASSERT_TRUE(PumpUntil([] { return delivery::g_serverSocket->Clients().size() == 1; }));

    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    constexpr qsizetype kSize = 300000;
    const QByteArray sha = WriteFile(path, kSize);
    Choose(path);
    ASSERT_TRUE(PumpUntil([&] { return !LinesMatching(QStringLiteral("^Firmware ")).isEmpty(); }, 10s));
    testing_support::PanelClient::Options options;
    options.expected = kSize;
    // The panel is told how much to expect and started before the click, so it is already
    // receiving when the transfer begins.
    panel->Start(options);
    Button(CTarnelDlg::IDC_UPDATE_NOW)->click();
    ASSERT_TRUE(PumpUntil([&] { return !LinesMatching(QStringLiteral("^Binary file sent successful!$")).isEmpty(); }));
    // Join comes before the reads below, so the count and the digest are final.
    panel->Join();
    EXPECT_EQ(panel->Received(), static_cast<std::size_t>(kSize));
    EXPECT_EQ(panel->Sha256().toHex(), sha);

    const QStringList warnings = LinesMatching(QStringLiteral("^Session log cannot be written"));
    // On a failure the message prints the whole status list, since the pattern "." matches any
    // line that is not empty.
    ASSERT_EQ(warnings.size(), 1) << LinesMatching(QStringLiteral(".")).join(" | ").toStdString();
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral(R"(^Session log cannot be written \(.+\): outcomes of this session are not recorded\.$)"))
            .match(warnings[0])
            .hasMatch())
        << warnings[0].toStdString();
    EXPECT_TRUE(QFileInfo(logPath).isDir());
}

} // namespace

} // namespace tarnel
