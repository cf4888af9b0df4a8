#include "firmware_window_fixture.h"

// The window asked to close, keys pressed, the program ended from outside while the firmware goes out.
namespace tarnel {

namespace {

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

} // namespace

} // namespace tarnel
