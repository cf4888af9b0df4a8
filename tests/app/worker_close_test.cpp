/*
 * Ends the program at awkward moments and measures that it ends quickly and quietly. The first
 * tests close the window while the worker waits for a reply, waits for a connection or has a
 * message box open; the last lets the worker side end the program while another window is open.
 * Where the dialog runs its own exec() loop the test body is blocked, so timers do the acting from
 * inside: one opens the window, one polls for it and closes, and one stops a stuck run.
 */
#include "worker_window_fixture.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace tarnel {

using namespace std::chrono_literals;
using namespace worker_test;

// Closing the window in the middle of a pass ends the program promptly: the
// pass gives up, shows nothing more and sends nothing more.
namespace {

TEST_F(WorkerWindowTest, ClosingDuringAReceiveEndsThePassAtOnce)
{
    testing_support::FakePcs pcs("127.0.81.9"); // never answers
    host.addresses = std::vector<net::Ipv4>{{127, 0, 81, 1}, {127, 0, 81, 2}};
    Make();
    dlg->show();
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 81, 9});
    // One request on the device's side means the pass has sent its question and is now waiting for
    // a reply that will not come.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return pcs.Requests().size() == 1; }, 5s));
    testing_support::PumpFor(300ms);

    QElapsedTimer timer;
    timer.start();
    dlg->reject();
    // Stopping is checked with the dialog still alive, because the worker is reached through it.
    EXPECT_TRUE(testing_support::PumpUntil([&] { return !dlg->m_pWorker->Running(); }, 1s));
    EXPECT_LT(timer.elapsed(), 1000);
    dlg.reset();
    // The timer runs on from the close, so this also bounds the time the dialog's destructor
    // takes.
    EXPECT_LT(timer.elapsed(), 1500);

    testing_support::PumpFor(500ms);
    EXPECT_TRUE(boxes.shown.empty());
    // The device must have seen the one request from before the close and nothing after it.
    EXPECT_EQ(Received(pcs), Request());
    EXPECT_TRUE(ConnectionClosed(pcs));
}

TEST_F(WorkerWindowTest, ClosingDuringTheConnectWaitDoesNotHoldTheProgram)
{
    const auto device = testing_support::ListenWithoutAnswering("127.0.81.19", 502);
    ASSERT_TRUE(device.Valid());
    Make();
    dlg->show();
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 81, 19});
    testing_support::PumpFor(500ms);
    // If the pass had already ended by now, the close below would prove nothing.
    ASSERT_TRUE(dlg->m_pWorker->Running());

    QElapsedTimer timer;
    timer.start();
    dlg->reject();
    // Destroyed at once, with no events run in between, so the destructor meets a connect that is
    // still waiting and must not sit it out.
    dlg.reset();
    EXPECT_LT(timer.elapsed(), 1500);

    // The wait runs out after the window has gone: nothing reaches the operator, nothing breaks.
    testing_support::PumpFor(3500ms);
    EXPECT_TRUE(boxes.shown.empty());
}

// With real boxes, as the operator sees them.
TEST_F(WorkerWindowTest, ClosingWhileTheWorkersBoxIsOpenClosesItAndEndsTheLoop)
{
    testing_support::FakePcs pcs("127.0.81.29");
    pcs.Script({ConfirmedReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 81, 21}};
    // A real box runs an event loop of its own inside the dialog's, so closing has to unwind both.
    QtMessageBoxes realBoxes;
    Make(&realBoxes);
    TypePassword(QStringLiteral("QTZ415263"));
    dlg->m_pcsAddressCtrl->SetAddressCtrl({127, 0, 81, 29});

    QString seen;
    QElapsedTimer sinceClose;
    bool safetyFired = false;
    QTimer poll;
    // Timers also fire in the box's own loop, which is how this code runs while the box is open.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QMessageBox* box : dlg->findChildren<QMessageBox*>()) {
            // An empty text means no box has been handled yet, so the window is closed only once,
            // however often the poll fires.
            if (box->isVisible() && seen.isEmpty()) {
                seen = box->text();
                sinceClose.start();
                dlg->reject(); // the window closes under the open box
            }
        }
    });
    poll.start(20);
    // The delay of zero puts the click inside exec(); a click before it would open the box with no
    // main loop to end.
    QTimer::singleShot(0, dlg.get(), [&] { SendPasswordButton()->click(); });
    // Should the close not work, exec() would never return; after 15 s this ends it, and the flag
    // turns that into a failure.
    QTimer::singleShot(15000, dlg.get(), [&] {
        safetyFired = true;
        QApplication::closeAllWindows();
        dlg->reject();
    });
    dlg->exec();
    poll.stop();

    EXPECT_FALSE(safetyFired);
    EXPECT_EQ(seen, QStringLiteral("Server IP address normal!"));
    EXPECT_LT(sinceClose.elapsed(), 1000);
    EXPECT_EQ(dlg->ExitCode(), 0);
    EXPECT_TRUE(testing_support::PumpUntil([&] { return !dlg->m_pWorker->Running(); }, 1s));
    // Nothing more went out: no status line, no login string.
    EXPECT_EQ(g_statusList.Count(), 0);
    EXPECT_TRUE(testing_support::PumpUntil([&] { return ConnectionClosed(pcs); }, 2s));
    // The device did confirm, so the pass could have gone on to the login; only the first request
    // may have arrived.
    EXPECT_EQ(Received(pcs), Request());
    for (QMessageBox* box : dlg->findChildren<QMessageBox*>())
        EXPECT_FALSE(box->isVisible());
}

// The worker ends the program while another window of the tool is open over
// the main one: that window closes too, and nothing lives on behind a hidden window.
struct OpenWindowRow
{
    const char* name;
    // Called from inside the dialog's loop; it may block until the window it opened is closed.
    std::function<void(CTarnelDlg&)> open; // runs that window's own loop
};

void PrintTo(const OpenWindowRow& row, std::ostream* out)
{
    *out << row.name;
}

class WorkerEndTest : public ::testing::TestWithParam<OpenWindowRow>
{
};

TEST_P(WorkerEndTest, ClosesEveryWindowOfTheToolAndEndsTheLoop)
{
    FakeHost host;
    RecordingBoxes boxes;
    CTarnelDlg dlg(nullptr, DialogEnvironment{.host = &host, .boxes = &boxes}); // the real file dialog
    QString seen;
    bool safetyFired = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // A context menu is a popup and not a modal window, so it is looked for first. The dialog
        // itself is modal while exec() runs and must not be taken for the window on top.
        QWidget* open = QApplication::activePopupWidget();
        if (open == nullptr && QApplication::activeModalWidget() != &dlg)
            open = QApplication::activeModalWidget();
        if (open != nullptr && open->isVisible() && seen.isEmpty()) {
            seen = QString::fromLatin1(open->metaObject()->className());
            // Called through the interface of the worker's host, so the end comes from the
            // worker's side and not from the operator closing the window.
            static_cast<auth::WorkerHost&>(dlg).EndProcess(0); // as after "Server IP address Check failed!"
        }
    });
    poll.start(20);
    QTimer::singleShot(0, &dlg, [&] { GetParam().open(dlg); });
    QTimer::singleShot(15000, &dlg, [&] {
        safetyFired = true;
        QApplication::closeAllWindows();
        dlg.reject();
    });
    dlg.exec();
    poll.stop();

    EXPECT_FALSE(safetyFired);
    // Without this the test would also pass if the window had never opened.
    EXPECT_FALSE(seen.isEmpty());
    EXPECT_EQ(dlg.ExitCode(), 0);
    // Hidden windows are listed here too, so the check is on visibility and not on an empty list.
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WorkerEndTest,
    ::testing::Values(OpenWindowRow{"AboutBox", [](CTarnelDlg& dlg) { dlg.OnSysCommand(CTarnelDlg::IDM_ABOUTBOX); }},
                      OpenWindowRow{"FileDialog",
                                    [](CTarnelDlg& dlg) {
                                        dlg.GetDlgItem(CTarnelDlg::IDC_CHOOSE_FIRMWARE)->setEnabled(true);
                                        dlg.OnBnClickedChooseFirmware();
                                    }},
                      OpenWindowRow{"ContextMenu",
                                    [](CTarnelDlg& dlg) {
                                        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                                                dlg.mapToGlobal(QPoint(5, 5)));
                                        // sendEvent delivers before it returns, so the menu opens
                                        // within this call.
                                        QCoreApplication::sendEvent(&dlg, &event);
                                    }}),
    [](const ::testing::TestParamInfo<OpenWindowRow>& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
