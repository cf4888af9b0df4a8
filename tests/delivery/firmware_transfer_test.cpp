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
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::FakeHost;
using testing_support::FileSha256;
using testing_support::PanelClient;
using testing_support::PumpUntil;
using testing_support::RecordingBoxes;
using testing_support::ScriptedChooser;

namespace {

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
std::string CaseAddress()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::size_t h = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
    return "127.43." + std::to_string((h >> 8) & 0xFF) + "." + std::to_string((h & 0xFF) % 254 + 1);
}

net::Ipv4 Ip(const std::string& text)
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

class FirmwareTransferTest : public ::testing::Test
{
public: // the fault tables below reach the helpers
    FakeHost host;
    RecordingBoxes boxes;
    ScriptedChooser chooser;
    CTarnelDlg dlg{nullptr, DialogEnvironment{&host, &boxes, &chooser}};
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
        dlg.Servers().CloseAll();
    }

    // The window's newest update server.
    delivery::serverSocket* Newest() { return dlg.Servers().Newest(); }

    bool StartServer()
    {
        dlg.m_serverAddressCtrl->SetAddressCtrl(Ip(address));
        dlg.OnBnClickedStartServer();
        boxes.shown.clear();
        return Newest() != nullptr && Newest()->IsListening();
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
        std::mt19937_64 random(size + 7);
        std::vector<std::uint64_t> words((size + 7) / 8);
        for (auto& word : words)
            word = random();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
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

// ---------------------------------------------------------------------------
// Choosing

TEST_F(FirmwareTransferTest, ChoosingShowsThePathAndEnablesUpdateNow)
{
    ASSERT_FALSE(UpdateNow()->isEnabled());
    const std::string first = WriteFile("first.bin", 10);
    Choose(first);
    EXPECT_EQ(chooser.asked, 1);
    EXPECT_EQ(dlg.m_firmwarePath, QString::fromStdString(first));
    EXPECT_EQ(ShownPath(), QString::fromStdString(first));
    EXPECT_TRUE(UpdateNow()->isEnabled());

    // Cancel keeps the path; typed text is shown over, never used.
    static_cast<QLineEdit*>(dlg.GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH))->setText(QStringLiteral("/typed"));
    UpdateNow()->setEnabled(false);
    Choose(std::nullopt);
    EXPECT_EQ(dlg.m_firmwarePath, QString::fromStdString(first));
    EXPECT_EQ(ShownPath(), QString::fromStdString(first));
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_TRUE(boxes.shown.empty());
}

// ---------------------------------------------------------------------------
// Exactly the file's bytes

struct ContentRow
{
    const char* name;
    std::size_t size;
    int panels;
    bool server;
};

void PrintTo(const ContentRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareContentTest : public FirmwareTransferTest, public ::testing::WithParamInterface<ContentRow>
{
};

TEST_P(FirmwareContentTest, EveryPanelGetsExactlyTheFile)
{
    const ContentRow& row = GetParam();
    if (row.server) {
        ASSERT_TRUE(StartServer());
    }
    for (int i = 0; i < row.panels; ++i)
        Join();
    const std::string path = WriteFile("firmware.bin", row.size);
    Choose(path);
    for (auto& panel : panels)
        panel->Start({.expected = row.size});
    const int linesBefore = g_statusList.Count();

    UpdateNow()->click();
    for (auto& panel : panels)
        panel->Join();

    const QByteArray sha = FileSha256(path);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        EXPECT_EQ(panels[i]->Received(), row.size) << "panel " << i;
        EXPECT_EQ(panels[i]->Sha256(), sha) << "panel " << i;
    }
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());

    // One bar, placed and ranged for this file, moved to the bytes sent after a chunk whenever its
    // drawing (340 pixels wide) or its percentage changes, and to the end after the last.
    EXPECT_EQ(progress.bars, 1);
    EXPECT_EQ(progress.geometry, QRect(35, 130, 340, 25));
    EXPECT_EQ(progress.minimum, 0);
    EXPECT_EQ(progress.maximum, static_cast<int>(row.size));
    const auto step = [&](std::size_t sent, std::size_t parts) { return row.size == 0 ? 0 : sent * parts / row.size; };
    std::vector<int> expected{0};
    for (std::size_t sent = 0; sent < row.size;) {
        sent = std::min(sent + 4096, row.size);
        const auto shown = static_cast<std::size_t>(expected.back());
        if (sent == row.size || step(sent, 340) != step(shown, 340) || step(sent, 100) != step(shown, 100))
            expected.push_back(static_cast<int>(sent));
    }
    EXPECT_EQ(progress.values, expected);
    // At most once a pixel and once a percent (and at both ends), however many the chunks.
    EXPECT_LE(progress.values.size(), std::size_t{340 + 100 + 2});
}

INSTANTIATE_TEST_SUITE_P(Files, FirmwareContentTest,
                         ::testing::Values(ContentRow{"EmptyNoServer", 0, 0, false},
                                           ContentRow{"EmptyNoClient", 0, 0, true}, ContentRow{"Empty", 0, 1, true},
                                           ContentRow{"OneByte", 1, 1, true}, ContentRow{"OneChunk", 4096, 1, true},
                                           ContentRow{"ChunkAndOne", 4097, 1, true},
                                           ContentRow{"FewMiB", 3 * kMiB + 123, 1, true},
                                           ContentRow{"OneByteThreePanels", 1, 3, true},
                                           ContentRow{"ChunkAndOneThreePanels", 4097, 3, true},
                                           ContentRow{"FewMiBThreePanels", 3 * kMiB + 123, 3, true}),
                         [](const ::testing::TestParamInfo<ContentRow>& info) { return std::string(info.param.name); });

TEST_F(FirmwareTransferTest, PanelJoiningMidTransferGetsOnlyTheLaterChunks)
{
    ASSERT_TRUE(StartServer());
    PanelClient& first = Join();
    const std::string path = WriteFile("firmware.bin", kLarge);
    Choose(path);
    std::unique_ptr<PanelClient> late;
    first.Start({.expected = kLarge, .threshold = 256 * kKiB, .atThreshold = [&] {
                     // Connects mid-transfer; an event pass of the transfer accepts it.
                     late = std::make_unique<PanelClient>(address, delivery::kUpdatePort);
                     late->Start({.expected = kLarge});
                 }});
    UpdateNow()->click();
    first.Join();
    ASSERT_NE(late, nullptr);
    late->Join();

    EXPECT_EQ(first.Sha256(), FileSha256(path));
    const std::size_t got = late->Received();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, kLarge);
    EXPECT_EQ((kLarge - got) % 4096, 0u) << "a chunk was split";
    EXPECT_EQ(late->Sha256(), FileSha256(path, SIZE_MAX, kLarge - got));
    EXPECT_TRUE(boxes.shown.empty());
}

// ---------------------------------------------------------------------------
// Failed sends

struct NoClientRow
{
    const char* name;
    bool server;
};

void PrintTo(const NoClientRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareNoClientTest : public FirmwareTransferTest, public ::testing::WithParamInterface<NoClientRow>
{
};

TEST_P(FirmwareNoClientTest, FailsAtTheFirstChunk)
{
    if (GetParam().server) {
        ASSERT_TRUE(StartServer());
    }
    Choose(WriteFile("firmware.bin", 10000));
    const int linesBefore = g_statusList.Count();
    bool enabledWhileOpen = true;
    bool barWhileOpen = false;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) {
        enabledWhileOpen = UpdateNow()->isEnabled();
        barWhileOpen = BarShown();
    };
    UpdateNow()->click();

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kTransferError);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    // The box comes first; then the button, the bar and the file.
    EXPECT_FALSE(enabledWhileOpen);
    EXPECT_TRUE(barWhileOpen);
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());
    EXPECT_EQ(progress.values, std::vector<int>{0});
    EXPECT_TRUE(LinesFrom(linesBefore).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, FirmwareNoClientTest,
                         ::testing::Values(NoClientRow{"NoneAccepted", true}, NoClientRow{"NeverStarted", false}),
                         [](const ::testing::TestParamInfo<NoClientRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FirmwareTransferTest, LastPanelResettingGivesConnectionDownAndTheWindowStaysUsable)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kLarge);
    Choose(path);
    panel.Start({.threshold = 64 * kKiB, .resetAtThreshold = true});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();

    ASSERT_TRUE(panel.WasReset());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kConnectionDown);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());
    EXPECT_LT(progress.values.back(), static_cast<int>(kLarge));
    const std::vector<QString> lost = LinesFrom(linesBefore);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_GE(ExpectLostLine(lost[0], *Newest()->Clients()[0]), panel.Received());

    // The same file goes out again once the panel is back; the lost connection is not named again.
    boxes.shown.clear();
    const int linesAfter = g_statusList.Count();
    PanelClient& back = Join();
    back.Start({.expected = kLarge});
    UpdateNow()->click();
    back.Join();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(back.Sha256(), FileSha256(path));
    EXPECT_EQ(LinesFrom(linesAfter + 1), (std::vector<QString>{kSent, kWaitForHmi})); // after the join line
}

// A panel that shut its sending side down still reads: it gets the whole file.
TEST_F(FirmwareTransferTest, PanelThatOnlyListensReceivesTheWholeFile)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    panel.ShutdownSending();
    ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().back()->ReadClosed(); }));
    const std::string path = WriteFile("firmware.bin", kLarge);
    Choose(path);
    panel.Start({.expected = kLarge});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(panel.Received(), kLarge);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
    EXPECT_FALSE(Newest()->Clients().back()->Closed());
}

TEST_F(FirmwareTransferTest, EarlierPanelResettingLeavesTheLaterOneItsFile)
{
    ASSERT_TRUE(StartServer());
    PanelClient& early = Join();
    PanelClient& later = Join();
    const std::string path = WriteFile("firmware.bin", kLarge);
    Choose(path);
    early.Start({.threshold = 64 * kKiB, .resetAtThreshold = true});
    later.Start({.expected = kLarge});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    early.Join();
    later.Join();

    ASSERT_TRUE(early.WasReset());
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(later.Received(), kLarge);
    EXPECT_EQ(later.Sha256(), FileSha256(path));
    // The completion speaks for the last panel; the lost one is named with what it had been handed.
    const std::vector<QString> lines = LinesFrom(linesBefore);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], kSent);
    EXPECT_EQ(lines[2], kWaitForHmi);
    const std::size_t handed = ExpectLostLine(lines[0], *Newest()->Clients()[0]);
    EXPECT_GE(handed, early.Received());
    EXPECT_LT(handed, kLarge);
}

// ---------------------------------------------------------------------------
// The end is the panels' acknowledgement

// What a panel does with the end of the image, once it has read all of it but the last kUnread bytes.
enum class Rest
{
    ReadIt,      // reads it at once
    Reset,       // waits a second, then resets the connection
    StopReading, // reads nothing more and keeps the connection open
    ReadSlowly,  // reads 8 KiB every 250 ms: for longer than the stall limit, but steadily
};

// A panel whose receive buffer is small, so that what it has not read stays in the window's send queue
// unacknowledged, and cannot be taken for delivered.
class SmallBufferPanel
{
public:
    static constexpr int kReceiveBuffer = 4096;
    static constexpr std::size_t kUnread = 256 * kKiB;

    SmallBufferPanel(const std::string& source, const std::string& server)
        : m_socket(testing_support::ConnectFrom(Ip(source), Ip(server), delivery::kUpdatePort, kReceiveBuffer))
    {
    }
    ~SmallBufferPanel() { Join(); }
    SmallBufferPanel(const SmallBufferPanel&) = delete;
    SmallBufferPanel& operator=(const SmallBufferPanel&) = delete;

    bool Valid() const { return m_socket.Valid(); }

    void Start(std::size_t total, Rest rest)
    {
        m_thread = std::thread([this, total, rest] { Run(total, rest); });
    }
    // Ends a panel that stopped reading; waits for the reading to end.
    void Join()
    {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::size_t Received() const { return m_received; }
    QByteArray Sha256() const { return m_hash.result(); }
    // When the panel had read all but the end.
    std::chrono::steady_clock::time_point StoppedAt() const { return m_stoppedAt; }

private:
    bool ReadUpTo(std::size_t count, std::size_t step)
    {
        std::vector<char> buffer(step);
        while (m_received < count) {
            pollfd p{m_socket.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                return false;
            const ssize_t n = ::recv(m_socket.Fd(), buffer.data(), std::min(step, count - m_received), 0);
            if (n <= 0)
                return false;
            m_hash.addData(QByteArrayView(buffer.data(), n));
            m_received += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Run(std::size_t total, Rest rest)
    {
        if (!ReadUpTo(total - kUnread, 64 * kKiB))
            return;
        m_stoppedAt = std::chrono::steady_clock::now();
        switch (rest) {
        case Rest::ReadIt:
            ReadUpTo(total, 64 * kKiB);
            break;
        case Rest::Reset:
            std::this_thread::sleep_for(1s);
            testing_support::CloseWithReset(m_socket);
            break;
        case Rest::StopReading:
            for (int i = 0; i < 6000 && !m_release; ++i)
                std::this_thread::sleep_for(10ms);
            break;
        case Rest::ReadSlowly:
            while (m_received < total) {
                std::this_thread::sleep_for(250ms);
                if (!ReadUpTo(std::min(total, m_received + 8 * kKiB), 8 * kKiB))
                    break;
            }
            break;
        }
    }

    net::Socket m_socket;
    std::thread m_thread;
    std::atomic<std::size_t> m_received{0};
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    std::chrono::steady_clock::time_point m_stoppedAt{};
    std::atomic<bool> m_release{false};
};

struct AcknowledgementRow
{
    const char* name;
    std::vector<Rest> panels; // in join order
    bool completes;           // the completion lines, no box; else "Connection down!" and no completion lines
};

void PrintTo(const AcknowledgementRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareAcknowledgementTest : public FirmwareTransferTest,
                                    public ::testing::WithParamInterface<AcknowledgementRow>
{
};

// Every byte is handed over long before the panels have it: the outcome waits for what they acknowledge.
TEST_P(FirmwareAcknowledgementTest, TheOutcomeWaitsForWhatThePanelsAcknowledge)
{
    const AcknowledgementRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    constexpr auto kStallLimit = 2s; // the same rule as the 120 s of the settings, sooner
    Newest()->SetSendStallLimit(kStallLimit);
    std::vector<std::unique_ptr<SmallBufferPanel>> small;
    for (std::size_t i = 0; i < row.panels.size(); ++i) {
        small.push_back(std::make_unique<SmallBufferPanel>("127.45.0." + std::to_string(i + 1), address));
        ASSERT_TRUE(small.back()->Valid());
        ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == i + 1; }));
        // Room for the whole image on the window's side: handing it over never waits for the panel.
        const int sendBuffer = 1 << 20;
        ASSERT_EQ(::setsockopt(Newest()->Clients()[i]->Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    }
    constexpr std::size_t kSize = kMiB + 100;
    const std::string path = WriteFile("firmware.bin", kSize);
    Choose(path);
    for (std::size_t i = 0; i < small.size(); ++i)
        small[i]->Start(kSize, row.panels[i]);
    std::chrono::steady_clock::time_point boxAt{};
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { boxAt = std::chrono::steady_clock::now(); };
    const int linesBefore = g_statusList.Count();
    const auto pressed = std::chrono::steady_clock::now();
    UpdateNow()->click();
    const auto ended = std::chrono::steady_clock::now();
    for (auto& panel : small)
        panel->Join();

    // Every byte was handed over, whatever came of it.
    EXPECT_EQ(progress.values.back(), static_cast<int>(kSize));
    std::vector<QString> lines = LinesFrom(linesBefore);
    std::size_t lost = 0;
    for (std::size_t i = 0; i < row.panels.size(); ++i) {
        const bool whole = row.panels[i] == Rest::ReadIt || row.panels[i] == Rest::ReadSlowly;
        if (whole) {
            EXPECT_EQ(small[i]->Received(), kSize) << "panel " << i;
            EXPECT_EQ(small[i]->Sha256(), FileSha256(path)) << "panel " << i;
            continue;
        }
        // Named once, with every byte it had been handed, and before any completion line.
        ASSERT_GT(lines.size(), lost) << "panel " << i << " is not named";
        EXPECT_EQ(ExpectLostLine(lines[lost], *Newest()->Clients()[i]), kSize);
        ++lost;
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lost));
    if (row.completes) {
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_EQ(lines, (std::vector<QString>{kSent, kWaitForHmi}));
    } else {
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{kConnectionDown});
        EXPECT_TRUE(lines.empty());
    }
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_FALSE(BarShown());

    if (row.panels.back() == Rest::StopReading) {
        // Given up the stall limit after the panel's last progress, not before.
        const auto waited = boxAt - small.back()->StoppedAt();
        EXPECT_GE(waited, kStallLimit - 100ms);
        EXPECT_LE(waited, kStallLimit + 20s);
    }
    if (row.panels.back() == Rest::ReadSlowly) {
        // 256 KiB at 8 KiB every 250 ms: about 8 s of reading, all of it waited for.
        EXPECT_GE(ended - pressed, 5s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FirmwareAcknowledgementTest,
    ::testing::Values(AcknowledgementRow{"ResetBeforeReadingTheRest", {Rest::Reset}, false},
                      AcknowledgementRow{"StopsReadingForGood", {Rest::StopReading}, false},
                      AcknowledgementRow{"ReadsTheRestSlowlyPastTheStallLimit", {Rest::ReadSlowly}, true},
                      // The completion speaks for the last panel, as during the send.
                      AcknowledgementRow{"EarlierResetsWhileTheLastReadsAll", {Rest::Reset, Rest::ReadIt}, true},
                      AcknowledgementRow{"LastResetsWhileTheEarlierReadsAll", {Rest::ReadIt, Rest::Reset}, false}),
    [](const ::testing::TestParamInfo<AcknowledgementRow>& info) { return std::string(info.param.name); });

// While a panel reads slowly, the window keeps answering: a timer fires, and a query of the kind
// assistive technology makes (the state of a button, the bar's value) is answered within moments,
// both while a send waits for room and while the window awaits the panel's acknowledgement.
struct LiveRow
{
    const char* name;
    std::size_t size;
    std::size_t pauseAt;   // the panel pauses, and is asked, once it has read this much
    bool everythingHanded; // by then the window has handed the whole image and awaits the acknowledgement
};

void PrintTo(const LiveRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareLiveTest : public FirmwareTransferTest, public ::testing::WithParamInterface<LiveRow>
{
};

TEST_P(FirmwareLiveTest, TimersAndAccessibilityQueriesAreAnsweredWhileAPanelReadsSlowly)
{
    const LiveRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    panels.push_back(std::make_unique<PanelClient>(
        testing_support::ConnectFrom(Ip("127.45.1.1"), Ip(address), delivery::kUpdatePort, 4096)));
    PanelClient& panel = *panels.back();
    ASSERT_TRUE(panel.Valid());
    ASSERT_TRUE(PumpUntil([&] { return Newest()->Clients().size() == 1; }));
    const std::string path = WriteFile("firmware.bin", row.size);
    Choose(path);

    std::atomic<int> firings{0};
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++firings; });
    timer.start(5);
    QPushButton* sendPassword = Button(CTarnelDlg::IDC_SEND_PASSWORD);
    std::atomic<int> firedWhilePaused{-1};
    std::atomic<long long> answerMs{-1};
    std::atomic<bool> answered{false};
    std::atomic<bool> reportedDisabled{false};
    std::atomic<int> barValue{-1};
    std::atomic<std::uint64_t> handedAtAnswer{0};
    std::atomic<bool> endKnownAtAnswer{true};
    panel.Start({.expected = row.size,
                 .threshold = row.pauseAt,
                 .atThreshold =
                     [&] {
                         // The window fills the connection, or has handed everything, while the panel reads nothing.
                         const int before = firings;
                         std::this_thread::sleep_for(300ms);
                         firedWhilePaused = firings - before;
                         const auto asked = std::chrono::steady_clock::now();
                         QMetaObject::invokeMethod(
                             &dlg,
                             [&, asked] {
                                 QAccessibleInterface* button = QAccessible::queryAccessibleInterface(sendPassword);
                                 reportedDisabled = button != nullptr && button->state().disabled;
                                 if (auto* bar = dlg.findChild<QProgressBar*>()) {
                                     QAccessibleInterface* value = QAccessible::queryAccessibleInterface(bar);
                                     if (value != nullptr && value->valueInterface() != nullptr)
                                         barValue = value->valueInterface()->currentValue().toInt();
                                 }
                                 const delivery::CClientSocket& client = *Newest()->Clients().front();
                                 handedAtAnswer = client.HandedInNewestTransfer();
                                 endKnownAtAnswer = client.EndInNewestTransfer().has_value();
                                 answerMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - asked)
                                                .count();
                                 answered = true;
                             },
                             Qt::QueuedConnection);
                         // Reads on after 3 s at the latest, answered or not.
                         for (int i = 0; i < 300 && !answered; ++i)
                             std::this_thread::sleep_for(10ms);
                     },
                 .readSize = 4 * kKiB,
                 .pause = 200us});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();
    timer.stop();
    testing_support::PumpFor(50ms);

    EXPECT_EQ(panel.Received(), row.size);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
    // About 60 firings in the 300 ms; a handful is enough to show the loop ran.
    EXPECT_GE(firedWhilePaused, 10);
    ASSERT_TRUE(answered) << "the query was not answered while the panel waited";
    EXPECT_LT(answerMs, 2000);
    EXPECT_TRUE(reportedDisabled) << "\"Send password\" read as enabled during the transfer";
    EXPECT_GT(barValue, 0);
    EXPECT_LE(barValue, static_cast<int>(row.size));
    EXPECT_FALSE(endKnownAtAnswer);
    if (row.everythingHanded) {
        EXPECT_EQ(handedAtAnswer, row.size);
    } else {
        EXPECT_LT(handedAtAnswer, row.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, FirmwareLiveTest,
                         ::testing::Values(LiveRow{"WhileASendWaitsForRoom", 4 * kMiB, 512 * kKiB, false},
                                           LiveRow{"WhileTheAcknowledgementIsAwaited", 2 * kMiB, 2 * kMiB - 128 * kKiB,
                                                   true}),
                         [](const ::testing::TestParamInfo<LiveRow>& info) { return std::string(info.param.name); });

// A panel's connection resets when the program dies (linger 0) until the panel has acknowledged a whole
// image; from then on it ends cleanly. A panel that joined late has only part of the image.
TEST_F(FirmwareTransferTest, PanelConnectionsResetOnCloseUntilTheyHoldAWholeImage)
{
    const auto resetsOnClose = [](const delivery::CClientSocket& client) {
        linger value{};
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &value, &length), 0);
        return value.l_onoff != 0 && value.l_linger == 0;
    };
    ASSERT_TRUE(StartServer());
    PanelClient& first = Join();
    EXPECT_TRUE(resetsOnClose(*Newest()->Clients()[0])) << "from the accept on";
    const std::string path = WriteFile("firmware.bin", kLarge);
    Choose(path);
    std::unique_ptr<PanelClient> late;
    first.Start({.expected = kLarge, .threshold = 256 * kKiB, .atThreshold = [&] {
                     late = std::make_unique<PanelClient>(address, delivery::kUpdatePort);
                     late->Start({.expected = SIZE_MAX, .quiet = 1000ms});
                 }});
    UpdateNow()->click();
    first.Join();
    ASSERT_NE(late, nullptr);
    late->Join();
    ASSERT_EQ(Newest()->Clients().size(), 2u);
    EXPECT_EQ(first.Sha256(), FileSha256(path));
    EXPECT_FALSE(resetsOnClose(*Newest()->Clients()[0])) << "a whole image acknowledged";
    EXPECT_LT(late->Received(), kLarge);
    EXPECT_TRUE(resetsOnClose(*Newest()->Clients()[1])) << "only the end of the image";

    // The next transfer makes the first panel's connection reset on close again until it has that image too.
    bool resetsDuring = false;
    first.Start({.expected = kLarge, .threshold = 256 * kKiB, .atThreshold = [&] {
                     QMetaObject::invokeMethod(
                         &dlg, [&] { resetsDuring = resetsOnClose(*Newest()->Clients()[0]); }, Qt::QueuedConnection);
                 }});
    late->Start({.expected = kLarge, .quiet = 1000ms});
    UpdateNow()->click();
    first.Join();
    late->Join();
    EXPECT_TRUE(resetsDuring);
    EXPECT_FALSE(resetsOnClose(*Newest()->Clients()[0]));
    EXPECT_FALSE(resetsOnClose(*Newest()->Clients()[1]));
}

// ---------------------------------------------------------------------------
// Close requests

const QString kClosesAfterTransfer = QStringLiteral("The window closes when the transfer has ended.");

// A close route: what the operator (or the worker) does, and what the program ends with.
struct CloseRow
{
    const char* name;
    std::function<void(CTarnelDlg&)> request; // posted from the panel's thread
    int result;
    int exitCode;
};

void PrintTo(const CloseRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareCloseTest : public FirmwareTransferTest, public ::testing::WithParamInterface<CloseRow>
{
};

// The request comes twice while a slow panel reads; the file still goes out to its last byte.
TEST_P(FirmwareCloseTest, WaitsForTheLastByteThenTheWindowCloses)
{
    const CloseRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kSlowTransfer);
    Choose(path);
    const int linesBefore = g_statusList.Count();
    bool requested = false; // on the window's thread, once both requests were handled
    panel.Start({.threshold = 64 * kKiB,
                 .atThreshold =
                     [&] {
                         row.request(dlg);
                         row.request(dlg);
                         QMetaObject::invokeMethod(
                             &dlg, [&requested] { requested = true; }, Qt::QueuedConnection);
                     },
                 .readSize = 64 * kKiB,
                 .pause = 300us});
    // While the panel still receives, the window stays on the screen: it hides only at the end.
    int movesAfterRequest = 0;
    int hiddenMoves = 0;
    progress.onMove = [&](int value) {
        if (!requested || value >= static_cast<int>(kSlowTransfer))
            return;
        ++movesAfterRequest;
        hiddenMoves += dlg.isVisible() ? 0 : 1;
    };

    QTimer::singleShot(0, &dlg, [this] { UpdateNow()->click(); });
    const int result = dlg.exec(); // the window's own loop, as in the program
    panel.Join();

    EXPECT_GT(movesAfterRequest, 0);
    EXPECT_EQ(hiddenMoves, 0) << "hidden while the panel was still receiving";

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(dlg.ExitCode(), row.exitCode);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(panel.Received(), kSlowTransfer);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(progress.values.back(), static_cast<int>(kSlowTransfer));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kClosesAfterTransfer, kSent, kWaitForHmi}));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, FirmwareCloseTest,
    ::testing::Values(CloseRow{"CloseBox",
                               [](CTarnelDlg& dlg) {
                                   QMetaObject::invokeMethod(
                                       &dlg, [&dlg] { dlg.windowHandle()->close(); }, Qt::QueuedConnection);
                               },
                               QDialog::Rejected, 0},
                      // The worker ends the program with its own exit code, as after a failed socket layer.
                      CloseRow{"WorkerEndsTheProgram",
                               [](CTarnelDlg& dlg) {
                                   QMetaObject::invokeMethod(
                                       &dlg, [&dlg] { static_cast<auth::WorkerHost&>(dlg).EndProcess(-1); },
                                       Qt::QueuedConnection);
                               },
                               QDialog::Rejected, -1}),
    [](const ::testing::TestParamInfo<CloseRow>& info) { return std::string(info.param.name); });

// Keys pressed out of habit during a transfer: nothing closes, nothing is cut.
struct KeyRow
{
    const char* name;
    std::function<void(CTarnelDlg&)> press; // posted from the panel's thread
};

void PrintTo(const KeyRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareKeyTest : public FirmwareTransferTest, public ::testing::WithParamInterface<KeyRow>
{
};

TEST_P(FirmwareKeyTest, DoesNothingAndTheWholeFileArrives)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kSlowTransfer);
    Choose(path);
    const int linesBefore = g_statusList.Count();
    panel.Start(
        {.threshold = 64 * kKiB, .atThreshold = [&] { GetParam().press(dlg); }, .readSize = 64 * kKiB, .pause = 300us});
    bool closedWhileSending = false;
    QObject::connect(&dlg, &QDialog::finished, &dlg, [&] { closedWhileSending = true; });
    UpdateNow()->click();
    panel.Join();

    EXPECT_FALSE(closedWhileSending);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(panel.Received(), kSlowTransfer);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FirmwareKeyTest,
    ::testing::Values(KeyRow{"Escape",
                             [](CTarnelDlg& dlg) {
                                 QCoreApplication::postEvent(
                                     &dlg, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
                             }},
                      KeyRow{"EnterInPathEdit",
                             [](CTarnelDlg& dlg) {
                                 QMetaObject::invokeMethod(
                                     &dlg,
                                     [&dlg] {
                                         QWidget* edit = dlg.GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH);
                                         edit->setFocus();
                                         QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                                         QCoreApplication::sendEvent(edit, &enter);
                                     },
                                     Qt::QueuedConnection);
                             }}),
    [](const ::testing::TestParamInfo<KeyRow>& info) { return std::string(info.param.name); });

// Whether this build runs under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderSanitizers = true;
#else
constexpr bool kUnderSanitizers = false;
#endif
#else
constexpr bool kUnderSanitizers = false;
#endif

// How the program is ended, and when.
enum class EndAt
{
    NothingSent,     // a panel has joined; no transfer yet
    MidTransfer,     // the panel has read 1 MiB of the image
    AfterWholeImage, // the panel has acknowledged the whole image; the window still runs
};

struct SignalRow
{
    const char* name;
    int signal;
    EndAt at;
    PanelClient::PeerEnd seen;   // what the panel sees of the end
    bool ignoredAtStart = false; // started with the signal ignored, as nohup starts a program
};

void PrintTo(const SignalRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareSignalTest : public FirmwareTransferTest, public ::testing::WithParamInterface<SignalRow>
{
};

// Ended from outside (logout, Ctrl-C, a closed terminal, kill -9): a panel sees a clean end only once it holds
// the whole image; before that it sees an error, never a clean end of a cut one.
TEST_P(FirmwareSignalTest, ThePanelSeesACleanEndOnlyOfAWholeImage)
{
    const SignalRow& row = GetParam();
    // The child is forked from a process with threads; under the sanitizers such a child now and then
    // never reaches the transfer. The plain build runs this case.
    if (kUnderSanitizers)
        GTEST_SKIP() << "a forked child of this threaded process is not reliable under the sanitizers";
    const std::string path = WriteFile("firmware.bin", kSlowTransfer);
    const bool slow = row.at == EndAt::MidTransfer;
    // The panel connects once the child listens, and reads slowly mid-transfer.
    std::unique_ptr<PanelClient> panel;
    std::thread connector([&] {
        // Nothing is allocated until the fork below is surely done: a lock the
        // sanitizers' allocator held at that moment would stay held in the child.
        std::this_thread::sleep_for(1s);
        for (int attempt = 0; attempt < 500 && !(panel && panel->Valid()); ++attempt) {
            panel = std::make_unique<PanelClient>(address, delivery::kUpdatePort);
            if (!panel->Valid())
                std::this_thread::sleep_for(10ms);
        }
        // Patient: the child may take long to reach the transfer (sanitizers, a loaded machine).
        if (panel->Valid())
            panel->Start({.quiet = 30s, .readSize = 64 * kKiB, .pause = slow ? 300us : 0us});
    });
    const testing_support::ChildResult child = testing_support::RunInChild([&]() -> std::string {
        if (row.ignoredAtStart)
            std::signal(row.signal, SIG_IGN);
        delivery::EndOnTerminationSignals();
        if (!StartServer())
            return "no server\n";
        if (!PumpUntil([&] { return !Newest()->Clients().empty(); }, 10s))
            return "no panel\n";
        if (row.at == EndAt::NothingSent) {
            ::kill(::getpid(), row.signal);
            return "still running\n";
        }
        // Chosen without the file dialog's digest thread: a thread made in a forked child is not reliable.
        dlg.m_firmwarePath = QString::fromStdString(path);
        UpdateNow()->setEnabled(true);
        if (row.at == EndAt::MidTransfer) {
            auto* bar = new QTimer(&dlg);
            QObject::connect(bar, &QTimer::timeout, [this, &row] {
                if (!progress.values.empty() && progress.values.back() >= static_cast<int>(kMiB))
                    ::kill(::getpid(), row.signal);
            });
            bar->start(1);
        }
        UpdateNow()->click();
        if (row.at == EndAt::AfterWholeImage && boxes.shown.empty())
            ::kill(::getpid(), row.signal);
        return "transfer ended\n";
    });
    connector.join();
    ASSERT_TRUE(panel && panel->Valid());
    panel->Join();

    EXPECT_FALSE(child.exitedNormally) << child.output;
    EXPECT_EQ(panel->SawPeerEnd(), row.seen);
    switch (row.at) {
    case EndAt::NothingSent:
        EXPECT_EQ(panel->Received(), 0u);
        break;
    case EndAt::MidTransfer:
        // What still waited in the buffers is dropped with the reset; the panel got a beginning only.
        EXPECT_GT(panel->Received(), 0u);
        EXPECT_LT(panel->Received(), kSlowTransfer);
        break;
    case EndAt::AfterWholeImage:
        EXPECT_EQ(panel->Received(), kSlowTransfer);
        EXPECT_EQ(panel->Sha256(), FileSha256(path));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FirmwareSignalTest,
    ::testing::Values(
        SignalRow{"TermMidTransfer", SIGTERM, EndAt::MidTransfer, PanelClient::PeerEnd::Reset},
        SignalRow{"HangUpMidTransfer", SIGHUP, EndAt::MidTransfer, PanelClient::PeerEnd::Reset},
        SignalRow{"HangUpMidTransferStartedUnderNohup", SIGHUP, EndAt::MidTransfer, PanelClient::PeerEnd::Reset, true},
        SignalRow{"InterruptMidTransfer", SIGINT, EndAt::MidTransfer, PanelClient::PeerEnd::Reset},
        SignalRow{"KillMidTransfer", SIGKILL, EndAt::MidTransfer, PanelClient::PeerEnd::Reset},
        SignalRow{"HangUpBeforeAnyTransfer", SIGHUP, EndAt::NothingSent, PanelClient::PeerEnd::Reset},
        SignalRow{"KillBeforeAnyTransfer", SIGKILL, EndAt::NothingSent, PanelClient::PeerEnd::Reset},
        SignalRow{"HangUpAfterTheWholeImage", SIGHUP, EndAt::AfterWholeImage, PanelClient::PeerEnd::CleanClose}),
    [](const ::testing::TestParamInfo<SignalRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One transfer at a time

TEST_F(FirmwareTransferTest, SecondPressDuringATransferStartsNothing)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kLarge);
    const std::string other = WriteFile("other.bin", 5000);
    Choose(path);
    bool enabledAfterChoose = true;
    bool ranDuringTransfer = false;
    panel.Start({.threshold = 64 * kKiB, .atThreshold = [&] {
                     QMetaObject::invokeMethod(
                         &dlg,
                         [&] {
                             ranDuringTransfer = BarShown();
                             Choose(other, false);
                             enabledAfterChoose = UpdateNow()->isEnabled();
                             dlg.OnBnClickedUpdateNow(); // as if pressed all the same
                         },
                         Qt::QueuedConnection);
                 }});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();

    ASSERT_TRUE(ranDuringTransfer);
    EXPECT_FALSE(enabledAfterChoose);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(panel.Received(), kLarge); // nothing more than the one file
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    // The new choice's SHA-256 line comes while the first file goes out.
    const QString otherDigest = QStringLiteral("Firmware other.bin: 4.9 KiB (5000 bytes), SHA-256 %1")
                                    .arg(QString::fromLatin1(FileSha256(other).toHex()));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{otherDigest, kSent, kWaitForHmi}));
    EXPECT_EQ(progress.bars, 1);
    // The new choice stands for the next press.
    EXPECT_EQ(ShownPath(), QString::fromStdString(other));
    EXPECT_TRUE(UpdateNow()->isEnabled());
}

// While the firmware goes out, nothing else the window offers can start: no button, no Enter on the
// focused one, no menu. Afterwards every button is as it was, or as the operator left it meanwhile.
TEST_F(FirmwareTransferTest, EveryOtherActionIsKeptOutWhileTheFirmwareGoesOut)
{
    ASSERT_TRUE(StartServer());
    // Loopback addresses where nothing listens: a press that got through reaches no device, and says so.
    dlg.m_pcsAddressCtrl->SetAddressCtrl(Ip("127.46.0.10"));
    dlg.m_batchAddressCtrl->SetAddressCtrl(Ip("127.46.0.11"));
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kSlowTransfer);
    Choose(path);
    const std::vector<int> buttons{CTarnelDlg::IDC_UPDATE_NOW,    CTarnelDlg::IDC_CHOOSE_FIRMWARE,
                                   CTarnelDlg::IDC_SEND_PASSWORD, CTarnelDlg::IDC_START_SERVER,
                                   CTarnelDlg::IDC_CONNECT,       CTarnelDlg::IDC_BATCH_SETTING};
    const auto enabledStates = [&] {
        std::vector<bool> states;
        states.reserve(buttons.size());
        for (int id : buttons)
            states.push_back(Button(id)->isEnabled());
        return states;
    };
    // Update now, Choose firmware and Connect enabled; no password typed yet; the server started; no batch connection.
    ASSERT_EQ(enabledStates(), (std::vector<bool>{true, true, false, false, true, false}));
    Button(CTarnelDlg::IDC_CONNECT)->setFocus();
    const int asked = chooser.asked;

    std::vector<bool> during;
    std::vector<bool> afterTyping;
    bool menuShown = false;
    bool tried = false;
    panel.Start({.expected = kSlowTransfer,
                 .threshold = 256 * kKiB,
                 .atThreshold =
                     [&] {
                         QMetaObject::invokeMethod(
                             &dlg,
                             [&] {
                                 during = enabledStates();
                                 for (int id : buttons)
                                     QTest::mouseClick(Button(id), Qt::LeftButton);
                                 // Enter where the focus is, as the keyboard sends it.
                                 QWidget* focus = dlg.focusWidget() != nullptr ? dlg.focusWidget() : &dlg;
                                 QTest::keyClick(focus, Qt::Key_Return);
                                 // The operator types the password meanwhile: "Send password" waits for the end.
                                 QTest::keyClicks(dlg.GetDlgItem(CTarnelDlg::IDC_PASSWORD), QStringLiteral("x"));
                                 afterTyping = enabledStates();
                                 // A menu (and the About box behind it) would hold every panel while open.
                                 QTimer::singleShot(300ms, [&menuShown] {
                                     if (QWidget* menu = QApplication::activePopupWidget()) {
                                         menuShown = true;
                                         menu->close();
                                     }
                                 });
                                 QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                                                             dlg.mapToGlobal(QPoint(5, 5)));
                                 QCoreApplication::sendEvent(&dlg, &menuEvent);
                                 tried = true;
                             },
                             Qt::QueuedConnection);
                     },
                 .readSize = 64 * kKiB,
                 .pause = 300us});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();
    testing_support::PumpFor(400ms); // the menu's guard has fired

    ASSERT_TRUE(tried);
    EXPECT_EQ(during, std::vector<bool>(buttons.size(), false));
    EXPECT_EQ(afterTyping, std::vector<bool>(buttons.size(), false)) << "a button came back on with the password";
    EXPECT_EQ(chooser.asked, asked);
    EXPECT_TRUE(boxes.shown.empty()) << (boxes.shown.empty() ? "" : boxes.shown[0].text.toStdString());
    EXPECT_FALSE(menuShown);
    EXPECT_EQ(panel.Received(), kSlowTransfer);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
    // As before, but for the password typed meanwhile; the focus is back where it was.
    EXPECT_EQ(enabledStates(), (std::vector<bool>{true, true, true, false, true, false}));
    EXPECT_EQ(dlg.focusWidget(), Button(CTarnelDlg::IDC_CONNECT));
}

// ---------------------------------------------------------------------------
// The firmware file misbehaves before the transfer

struct OpenFaultRow
{
    const char* name;
    // Makes the fault; returns the path "Choose firmware" gives, or nullopt for Cancel.
    std::function<std::optional<std::string>(FirmwareTransferTest&, std::vector<int>&)> make;
    QString reason;
};

void PrintTo(const OpenFaultRow& row, std::ostream* out)
{
    *out << row.name;
}

class FirmwareOpenFaultTest : public FirmwareTransferTest, public ::testing::WithParamInterface<OpenFaultRow>
{
};

TEST_P(FirmwareOpenFaultTest, ShowsTheFileErrorAndSendsNothing)
{
    const OpenFaultRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    std::vector<int> held; // descriptors the fault keeps open
    const std::optional<std::string> path = row.make(*this, held);
    panel.Start({.quiet = 300ms});
    const int linesBefore = g_statusList.Count();
    ASSERT_TRUE(UpdateNow()->isEnabled());
    const int descriptorsBefore = testing_support::OpenDescriptorCount();
    UpdateNow()->click();
    // A refused file keeps no descriptor.
    EXPECT_EQ(testing_support::OpenDescriptorCount(), descriptorsBefore);
    panel.Join();
    for (int fd : held)
        ::close(fd);

    ExpectFileBox(path.value_or(""), row.reason);
    EXPECT_EQ(panel.Received(), 0u);
    EXPECT_EQ(progress.bars, 0);
    EXPECT_TRUE(UpdateNow()->isEnabled());
    EXPECT_TRUE(LinesFrom(linesBefore).empty());
}

std::optional<std::string> ChooseAndThen(FirmwareTransferTest& test, const std::string& path,
                                         const std::function<void()>& after)
{
    test.Choose(path);
    after();
    return path;
}

INSTANTIATE_TEST_SUITE_P(Faults, FirmwareOpenFaultTest,
                         ::testing::Values(
                             OpenFaultRow{"CancelledBeforeAnyChoice",
                                          [](FirmwareTransferTest& t, std::vector<int>&) -> std::optional<std::string> {
                                              t.Choose(std::nullopt);
                                              return std::nullopt;
                                          },
                                          kNoFileText},
                             OpenFaultRow{"DeletedAfterChoosing",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              const std::string path = t.WriteFile("firmware.bin", 5000);
                                              return ChooseAndThen(t, path, [path] { ::unlink(path.c_str()); });
                                          },
                                          kMissingText},
                             OpenFaultRow{"Directory",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              const std::string path = t.Path("folder");
                                              ::mkdir(path.c_str(), 0700);
                                              return ChooseAndThen(t, path, [] {});
                                          },
                                          kFolderText},
                             OpenFaultRow{"Pipe",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              const std::string path = t.Path("firmware.bin");
                                              ::mkfifo(path.c_str(), 0600);
                                              return ChooseAndThen(t, path, [] {});
                                          },
                                          kNotOrdinaryText},
                             OpenFaultRow{"SparseFourGiB",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              return ChooseAndThen(t, t.WriteSparse("huge.bin", 4 * kGiB), [] {});
                                          },
                                          kTooLargeText},
                             OpenFaultRow{"SparseFiveGiB",
                                          [](FirmwareTransferTest& t, std::vector<int>&) {
                                              return ChooseAndThen(t, t.WriteSparse("huge.bin", 5 * kGiB + 1), [] {});
                                          },
                                          kTooLargeText},
                             OpenFaultRow{"WriterHoldsAFileLock",
                                          [](FirmwareTransferTest& t, std::vector<int>& held) {
                                              const std::string path = t.WriteFile("firmware.bin", 5000);
                                              return ChooseAndThen(t, path, [&held, path] {
                                                  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                                  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                                                  held.push_back(fd);
                                              });
                                          },
                                          kLockedText},
                             OpenFaultRow{"WriterHoldsARecordLock",
                                          [](FirmwareTransferTest& t, std::vector<int>& held) {
                                              const std::string path = t.WriteFile("firmware.bin", 5000);
                                              return ChooseAndThen(t, path, [&held, path] {
                                                  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                                  struct flock range
                                                  {
                                                  };
                                                  range.l_type = F_WRLCK;
                                                  range.l_whence = SEEK_SET;
                                                  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &range), 0);
                                                  held.push_back(fd);
                                              });
                                          },
                                          kLockedText}),
                         [](const ::testing::TestParamInfo<OpenFaultRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(FirmwareTransferTest, FileTruncatedAfterChoosingSendsWhatIsLeft)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kMiB);
    Choose(path);
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    panel.Start({.expected = 5000, .quiet = 300ms});
    UpdateNow()->click();
    panel.Join();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(panel.Received(), 5000u);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
    EXPECT_EQ(progress.maximum, 5000);
}

// Just under 4 GiB goes through, with the bar's range scaled into an int.
// The panel resets at its first bytes, which keeps the case short.
TEST_F(FirmwareTransferTest, FileJustBelowFourGiBIsTakenWithAScaledBar)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteSparse("huge.bin", 4 * kGiB - 1);
    Choose(path);
    panel.Start({.threshold = 1, .resetAtThreshold = true});
    UpdateNow()->click();
    panel.Join();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{kConnectionDown});
    EXPECT_EQ(progress.bars, 1);
    EXPECT_EQ(progress.maximum, INT_MAX);
    EXPECT_GT(panel.Received(), 0u);
}

// ---------------------------------------------------------------------------
// The firmware file misbehaves during the transfer

// The window's descriptor for `path`.
int DescriptorOf(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == path)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

struct DuringRow
{
    const char* name;
    std::function<void(const std::string& path)> fault; // on the panel's thread, mid-transfer
    bool completes;
    QString reason;     // of the file-error box when it does not complete
    bool sentAsItWas;   // the bytes sent are the file's beginning before the fault
    bool grows = false; // the panel reads on past the counted length, to see that nothing more comes
};

void PrintTo(const DuringRow& row, std::ostream* out)
{
    *out << row.name;
}

// The same size, and a clock that still reads the second of the open: only the nanoseconds tell.
void RewriteInTheSameSecond(const std::string& path)
{
    struct stat atOpen
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &atOpen), 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(kLarge - 1)), 1);
    byte = static_cast<char>(~byte);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(kLarge - 1)), 1);
    const timespec times[2] = {{0, UTIME_OMIT}, {atOpen.st_mtim.tv_sec, (atOpen.st_mtim.tv_nsec + 1) % 1000000000}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

void Grow(const std::string& path)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(64 * kKiB, 'G');
}

class FirmwareDuringTest : public FirmwareTransferTest, public ::testing::WithParamInterface<DuringRow>
{
};

TEST_P(FirmwareDuringTest, NeverReportsAFaultySendAsSuccess)
{
    const DuringRow& row = GetParam();
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    // Not a whole number of chunks: the last read wants less than a chunk.
    constexpr std::size_t kSize = kLarge + 100;
    const std::string path = WriteFile("firmware.bin", kSize);
    const QByteArray original = FileSha256(path);
    const std::string copy = Path("copy.bin");
    std::filesystem::copy_file(path, copy);
    Choose(path);
    const std::size_t expected = row.grows ? SIZE_MAX : kSize;
    panel.Start({.expected = expected, .threshold = 64 * kKiB, .atThreshold = [&] { row.fault(path); }});
    const int linesBefore = g_statusList.Count();
    UpdateNow()->click();
    panel.Join();

    EXPECT_FALSE(BarShown());
    EXPECT_LE(panel.Received(), kSize) << "more than the length counted at the open";
    if (row.completes) {
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_EQ(panel.Sha256(), original);
        EXPECT_EQ(LinesFrom(linesBefore), (std::vector<QString>{kSent, kWaitForHmi}));
        EXPECT_TRUE(UpdateNow()->isEnabled());
        return;
    }
    ExpectFileBox(path, row.reason);
    EXPECT_TRUE(LinesFrom(linesBefore).empty());
    // What went out is the file's beginning, as it was when read.
    EXPECT_EQ(panel.Sha256(), FileSha256(row.sentAsItWas ? copy : path, panel.Received()));
    // "UPDATE NOW" waits for "Choose firmware".
    EXPECT_FALSE(UpdateNow()->isEnabled());
    Choose(std::nullopt);
    EXPECT_TRUE(UpdateNow()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareDuringTest,
    ::testing::Values(DuringRow{"Deleted", [](const std::string& path) { ::unlink(path.c_str()); }, true, {}, true},
                      DuringRow{"Truncated",
                                [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 128 * kKiB), 0); },
                                false, kShorterText, true},
                      DuringRow{"OverwrittenInPlace",
                                [](const std::string& path) {
                                    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                                    const char byte = 0x5A;
                                    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(kLarge - 1)), 1);
                                    ::close(fd);
                                },
                                false, kChangedText, false},
                      DuringRow{"RewrittenInTheSameSecond", RewriteInTheSameSecond, false, kChangedText, false},
                      DuringRow{"Grown", Grow, false, kChangedText, true, true},
                      DuringRow{"ReadFails",
                                [](const std::string& path) {
                                    // The window's descriptor now reads a directory: every read fails.
                                    const int fd = DescriptorOf(path);
                                    ASSERT_GE(fd, 0);
                                    const int directory = ::open("/", O_RDONLY | O_CLOEXEC);
                                    ASSERT_EQ(::dup2(directory, fd), fd);
                                    ::close(directory);
                                },
                                false, kReadFailedText, true}),
    [](const ::testing::TestParamInfo<DuringRow>& info) { return std::string(info.param.name); });

TEST_F(FirmwareTransferTest, WritersThatLockAreKeptOutDuringTheTransfer)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", kLarge);
    Choose(path);
    int flockResult = 0;
    int recordLockResult = 0;
    panel.Start({.expected = kLarge, .threshold = 64 * kKiB, .atThreshold = [&] {
                     const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                     flockResult = ::flock(fd, LOCK_EX | LOCK_NB);
                     struct flock range
                     {
                     };
                     range.l_type = F_WRLCK;
                     range.l_whence = SEEK_SET;
                     recordLockResult = ::fcntl(fd, F_OFD_SETLK, &range);
                     ::close(fd);
                 }});
    UpdateNow()->click();
    panel.Join();
    EXPECT_EQ(flockResult, -1);
    EXPECT_EQ(recordLockResult, -1);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));

    // Once the transfer ended, the file is free again.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// The loop itself

// Counts the loop's steps: where the file stood at each event pass, and what was sent by then.
class StepView : public delivery::TransferView
{
public:
    explicit StepView(const delivery::FirmwareFile& file) : m_file(file) {}

    void PassEvents() override
    {
        positions.push_back(::lseek(m_file.Fd(), 0, SEEK_CUR));
        sentAtPass.push_back(sent);
        ProcessPendingEventsOnce();
        // A pass at most once a millisecond: this slow one is due again before every chunk.
        if (slow)
            std::this_thread::sleep_for(delivery::kEventPassInterval + 200us);
    }
    void ShowProgress(std::uint32_t bytes) override { sent = bytes; }

    bool slow = true;
    std::vector<off_t> positions;
    std::vector<std::uint32_t> sentAtPass;
    std::uint32_t sent = 0;

private:
    const delivery::FirmwareFile& m_file;
};

TEST_F(FirmwareTransferTest, ReadsThenPassesEventsThenSends)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    const std::string path = WriteFile("firmware.bin", std::size_t{5} * 4096);
    panel.Start({.quiet = 300ms});

    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path);
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    EXPECT_EQ(opened.file.Length(), 5u * 4096);
    StepView view(opened.file);
    const delivery::TransferOutcome outcome = delivery::SendFirmware(opened.file, Newest(), view);
    panel.Join();

    EXPECT_EQ(outcome.end, delivery::TransferEnd::Completed);
    EXPECT_EQ(outcome.sent, 5u * 4096);
    // Each pass comes after its chunk was read (the file is read ahead, never past its length) and before it was sent.
    ASSERT_EQ(view.positions.size(), 5u);
    for (std::size_t i = 0; i < view.positions.size(); ++i) {
        EXPECT_GE(view.positions[i], static_cast<off_t>((i + 1) * 4096)) << i;
        EXPECT_LE(view.positions[i], static_cast<off_t>(5 * 4096)) << i;
    }
    EXPECT_EQ(view.sentAtPass, (std::vector<std::uint32_t>{0, 4096, 8192, 12288, 16384}));
    EXPECT_EQ(panel.Received(), 5u * 4096);
    EXPECT_EQ(panel.Sha256(), FileSha256(path));
}

// Between fast chunks the events pass once a millisecond, not once a chunk, and never less
// often than the chunks allow: before the first chunk, then each time a millisecond has gone by.
TEST_F(FirmwareTransferTest, PassesEventsAtMostOnceAMillisecond)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    constexpr std::size_t kSize = 8 * kMiB;
    const std::string path = WriteFile("firmware.bin", kSize);
    panel.Start({.expected = kSize});

    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path);
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    StepView view(opened.file);
    view.slow = false;
    // A timer due every millisecond fires while the chunks go out.
    int fired = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
    timer.start(1);
    const auto start = std::chrono::steady_clock::now();
    const delivery::TransferOutcome outcome = delivery::SendFirmware(opened.file, Newest(), view);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    timer.stop();
    panel.Join();

    EXPECT_EQ(outcome.end, delivery::TransferEnd::Completed);
    EXPECT_EQ(panel.Received(), kSize);
    ASSERT_FALSE(view.sentAtPass.empty());
    EXPECT_EQ(view.sentAtPass.front(), 0u); // before the first chunk
    // No more than one pass a millisecond (plus the first), far fewer than the 2048 chunks.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_LE(static_cast<long long>(view.sentAtPass.size()), ms + 1);
    EXPECT_LT(view.sentAtPass.size(), kSize / 4096);
    // Each pass falls between other chunks.
    for (std::size_t i = 1; i < view.sentAtPass.size(); ++i)
        EXPECT_GT(view.sentAtPass[i], view.sentAtPass[i - 1]) << i;
    if (ms >= 20) {
        EXPECT_GT(fired, 0) << "no timer fired in " << ms << " ms of sending";
    }
}

TEST_F(FirmwareTransferTest, FileGrownAfterTheOpenGoesOutOnlyToItsCountedLength)
{
    ASSERT_TRUE(StartServer());
    PanelClient& panel = Join();
    constexpr std::size_t kCounted = std::size_t{5} * 4096 + 100;
    const std::string path = WriteFile("firmware.bin", kCounted);
    panel.Start({.quiet = 300ms});

    delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path);
    ASSERT_EQ(opened.fault, delivery::FileFault::None);
    // Another program appends more than the transfer reads ahead, without taking a lock.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(300 * kKiB, 'x');
    StepView view(opened.file);
    const delivery::TransferOutcome outcome = delivery::SendFirmware(opened.file, Newest(), view);
    panel.Join();

    EXPECT_EQ(outcome.end, delivery::TransferEnd::FileFailed);
    EXPECT_EQ(outcome.fault, delivery::FileFault::Changed);
    EXPECT_EQ(outcome.sent, kCounted);
    // Whole chunks up to the counted length, and not a byte read past it.
    EXPECT_EQ(view.sentAtPass, (std::vector<std::uint32_t>{0, 4096, 8192, 12288, 16384, 20480}));
    EXPECT_EQ(view.positions.back(), static_cast<off_t>(kCounted));
    EXPECT_EQ(panel.Received(), kCounted);
    EXPECT_EQ(panel.Sha256(), FileSha256(path, kCounted));
}

struct ScaleRow
{
    std::uint32_t total;
    int maximum;
};

void PrintTo(const ScaleRow& row, std::ostream* out)
{
    *out << row.total;
}

class ProgressScaleTest : public ::testing::TestWithParam<ScaleRow>
{
};

TEST_P(ProgressScaleTest, FitsAnIntAndEndsAtTheMaximum)
{
    const ScaleRow& row = GetParam();
    const delivery::ProgressScale scale(row.total);
    EXPECT_EQ(scale.Maximum(), row.maximum);
    EXPECT_EQ(scale.Position(row.total), scale.Maximum());
    EXPECT_EQ(scale.Position(0), 0);
    // Half the bytes, half the bar.
    EXPECT_NEAR(scale.Position(row.total / 2), row.maximum / 2, 1); // NOLINT(bugprone-integer-division): whole steps
}

INSTANTIATE_TEST_SUITE_P(Totals, ProgressScaleTest,
                         ::testing::Values(ScaleRow{0, 0}, ScaleRow{1, 1}, ScaleRow{4097, 4097},
                                           ScaleRow{INT_MAX, INT_MAX}, ScaleRow{std::uint32_t{INT_MAX} + 1, 1 << 30},
                                           ScaleRow{UINT32_MAX, INT_MAX}));

} // namespace

} // namespace tarnel
