#pragma once

#include "child_process.h"
#include "delivery/firmware_transfer.h"
#include "delivery/update_server.h"
#include "fake_host.h"
#include "ip_address_ctrl.h"
#include "loopback.h"
#include "net/ipv4.h"
#include "paint_only.h"
#include "panel_client.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"
#include "window_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QChildEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The window with a panel or more on a loopback address of each case's own, a firmware file in a
// folder of its own and a watch on its progress bar: the fixture of the window's transfer cases.
namespace tarnel {

using namespace std::chrono_literals;
using testing_support::FileSha256;
using testing_support::PanelClient;
using testing_support::PumpUntil;
using testing_support::RecordingBoxes;

const QString kConnectionDown = QStringLiteral("Connection down!");
const QString kTransferError = QStringLiteral("Update failed: Binary file transfer error!");
const QString kSent = QStringLiteral("Binary file sent successful!");
const QString kWaitForHmi =
    QString::fromUtf8("Please wait HMI to enter home page, which indicates updating accomplished！");

// The reasons of the file-error box, word for word.
const QString kNoFileText = QStringLiteral("No file has been chosen. Use \"Choose firmware\" first.");
const QString kMissingText =
    QStringLiteral("The file cannot be opened (%1).").arg(QString::fromLocal8Bit(std::strerror(ENOENT)));
const QString kFolderText = QStringLiteral("This is a folder, not a file.");
const QString kNotOrdinaryText = QStringLiteral("This is not an ordinary file (a device, pipe or socket).");
const QString kTooLargeText =
    QStringLiteral("The file is 4 GiB or larger. Only files below 4 GiB can be sent; nothing was sent.");
const QString kLockedText = QStringLiteral("Another program holds this file locked. Close it there and try again.");
const QString kShorterText = QStringLiteral("The file became shorter while it was being sent. The transfer was ended.");
const QString kChangedText =
    QStringLiteral("The file was changed by another program while it was being sent. Send it again.");
const QString kReadFailedText =
    QStringLiteral("Reading the file failed during the transfer (%1). The transfer was ended.")
        .arg(QString::fromLocal8Bit(std::strerror(EISDIR)));

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// Larger than what the loopback buffers hold, so a panel that acts early acts mid-transfer.
constexpr std::size_t kLarge = 32 * kMiB;
// What a slow panel reads while something else happens to the window.
constexpr std::size_t kSlowTransfer = 24 * kMiB;

// Every case listens on a loopback address of its own, taken from its name,
// so cases running side by side never meet on port 6000.
inline std::string CaseAddress()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::size_t h = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
    return "127.43." + std::to_string((h >> 8) & 0xFF) + "." + std::to_string((h & 0xFF) % 254 + 1);
}

inline net::Ipv4 Ip(const std::string& text)
{
    net::Ipv4 bytes{};
    EXPECT_TRUE(net::ParseDottedQuad(text.c_str(), 0, bytes.data())) << text;
    return bytes;
}

// Records each progress bar the window shows: its place, range and every position.
class ProgressWatch : public QObject
{
public:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        if (event->type() == QEvent::ChildPolished) {
            if (auto* bar = qobject_cast<QProgressBar*>(static_cast<QChildEvent*>(event)->child())) {
                ++bars;
                geometry = bar->geometry();
                minimum = bar->minimum();
                maximum = bar->maximum();
                values = {bar->value()};
                connect(bar, &QProgressBar::valueChanged, this, [this](int value) {
                    values.push_back(value);
                    if (onMove)
                        onMove(value);
                });
            }
        }
        return false;
    }

    // Runs on every move of the bar.
    std::function<void(int)> onMove;
    int bars = 0;
    QRect geometry;
    int minimum = -1;
    int maximum = -1;
    std::vector<int> values;
};

class FirmwareTransferTest : public testing_support::WindowFixture
{
public: // the fault tables reach the helpers
    ProgressWatch progress;
    QTemporaryDir dir;
    const std::string address = CaseAddress();
    std::vector<std::unique_ptr<PanelClient>> panels;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        dlg.installEventFilter(&progress);
        dlg.show();
    }

    void TearDown() override
    {
        for (auto& panel : panels)
            panel->Join();
        WindowFixture::TearDown();
    }

    bool StartServer()
    {
        const bool listening = StartAt(Ip(address));
        boxes.shown.clear();
        return listening;
    }

    // A panel that has connected and been listed by the server.
    PanelClient& Join()
    {
        const std::size_t before = Newest()->Clients().size();
        panels.push_back(std::make_unique<PanelClient>(address, delivery::kUpdatePort));
        EXPECT_TRUE(panels.back()->Valid());
        EXPECT_TRUE(PumpUntil([&] { return Newest()->Clients().size() > before; }));
        return *panels.back();
    }

    std::string Path(const char* name) const { return QDir(dir.path()).filePath(QLatin1String(name)).toStdString(); }

    // A file of random bytes.
    std::string WriteFile(const char* name, std::size_t size)
    {
        std::string path = Path(name);
        testing_support::WriteRandomFile(path, size, size + 7);
        return path;
    }

    // A file of `size` bytes that takes no room on the disk.
    std::string WriteSparse(const char* name, std::uint64_t size)
    {
        std::string path = Path(name);
        std::ofstream(path, std::ios::binary).put('\0');
        std::filesystem::resize_file(path, size);
        return path;
    }

    QPushButton* Button(int id) const { return static_cast<QPushButton*>(dlg.GetDlgItem(id)); }
    QPushButton* UpdateNow() const { return Button(CTarnelDlg::IDC_UPDATE_NOW); }
    QString ShownPath() const { return static_cast<QLineEdit*>(dlg.GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH))->text(); }

    // "Choose firmware", answered with `path` (nullopt: cancelled). The
    // password worker enables the button once the password was accepted.
    // The operator reads the line with the file's SHA-256 before going on,
    // unless `waitForDigest` is false (a choice while a transfer runs). The
    // digest of the sparse files of some GiB would take a minute on a loaded
    // machine: their cases go on without it, and check no status lines.
    void Choose(std::optional<std::string> path, bool waitForDigest = true)
    {
        // Files from 1 GiB up to the 4 GiB that can be sent take long to hash: those cases do not wait.
        const qint64 size = path ? QFileInfo(QString::fromStdString(*path)).size() : 0;
        waitForDigest = waitForDigest && (size < qint64{kGiB} || size >= qint64{4 * kGiB});
        const int digestLines = DigestLines();
        chooser.answers.push_back(path ? std::optional<QString>(QString::fromStdString(*path)) : std::nullopt);
        Button(CTarnelDlg::IDC_CHOOSE_FIRMWARE)->setEnabled(true);
        Button(CTarnelDlg::IDC_CHOOSE_FIRMWARE)->click();
        if (path && waitForDigest) {
            EXPECT_TRUE(PumpUntil([&] { return DigestLines() > digestLines; }, 60s));
        }
    }

    // Lines that give a chosen file's SHA-256, or say it cannot be read.
    static int DigestLines()
    {
        int count = 0;
        for (int i = 0; i < g_statusList.Count(); ++i)
            count += g_statusList.Line(i).startsWith(QStringLiteral("Firmware ")) ? 1 : 0;
        return count;
    }

    bool BarShown() const { return dlg.findChild<QProgressBar*>() != nullptr; }

    static std::vector<QString> LinesFrom(int first)
    {
        std::vector<QString> lines;
        for (int i = first; i < g_statusList.Count(); ++i)
            lines.push_back(g_statusList.Line(i));
        return lines;
    }

    // Checks a line that names a lost panel; gives the bytes it says the panel had been handed.
    static std::size_t ExpectLostLine(const QString& line, const delivery::CClientSocket& client)
    {
        const QString address = QString::fromStdString(net::FormatDottedQuad(net::AddressOf(client.Peer())));
        const QRegularExpression pattern(
            QStringLiteral("^Panel (\\S+): connection lost after (\\d+) bytes of the firmware\\.$"));
        const QRegularExpressionMatch match = pattern.match(line);
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_EQ(match.captured(1), address);
        return match.captured(2).toULongLong();
    }

    // The file-error box, word for word: the file's path, then the reason.
    void ExpectFileBox(const std::string& path, const QString& reason)
    {
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Critical);
        EXPECT_EQ(boxes.shown[0].caption, AppTitle());
        EXPECT_EQ(boxes.shown[0].text,
                  QStringLiteral("Firmware file \"%1\":\n").arg(QString::fromStdString(path)) + reason);
    }
};

} // namespace tarnel
