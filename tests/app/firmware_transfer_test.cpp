#include "firmware_window_fixture.h"

// UPDATE NOW through the window: choosing, panels that join, reset or only listen, one transfer at a
// time, and the loop that reads, passes the window's events and sends.
namespace tarnel {

namespace {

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

} // namespace

} // namespace tarnel
