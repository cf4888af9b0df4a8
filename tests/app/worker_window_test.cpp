/*
 * Drives the password worker of a real window against a scripted PCS on loopback addresses and
 * checks the boxes shown, the bytes the PCS received, the status list and where the update server
 * ends up. A test usually scripts the replies and sets the host's addresses, calls Make(), types a
 * password, presses the button and pumps the event loop until the pass is over. Boxes pile up in
 * boxes.shown until cleared, and boxes.whileOpen runs while a box is open, which is how the order
 * of steps inside a pass is observed. The thread test swaps the window for a host that only
 * records its calls.
 */
#include "child_process.h"
#include "panel_client.h"
#include "worker_window_fixture.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <QPushButton>
#include <QTimer>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

namespace tarnel {

using namespace std::chrono_literals;
using namespace worker_test;

namespace {

TEST_F(WorkerWindowTest, WrongPasswordsNeitherConnectNorEnableChooseFirmware)
{
    testing_support::FakePcs pcs("127.0.70.1");
    ASSERT_TRUE(pcs.Listening());
    // Each entry is one slip away from QTZ415263: lower case, a trailing space, a digit short, a
    // leading space, a digit too many. The comparison must therefore be exact, with no trimming,
    // case folding or prefix match.
    for (const char* typed : {"qtz415263", "QTZ415263 ", "QTZ41526", " QTZ415263", "QTZ4152630"}) {
        boxes.shown.clear();
        Make();
        TypePassword(QString::fromUtf8(typed));
        PressSendPassword({127, 0, 70, 1});
        ASSERT_TRUE(WaitForPass()) << typed;
        EXPECT_EQ(boxes.Texts(), Texts({"Wrong password!"})) << typed;
        EXPECT_EQ(boxes.shown[0].icon, BoxIcon::None);
        EXPECT_FALSE(ChooseFirmware()->isEnabled()) << typed;
        EXPECT_EQ(dlg->m_password, QString::fromUtf8(typed)); // the worker took the edit's text
    }
    // Zero connections proves something only after a late one has had time to arrive.
    testing_support::PumpFor(200ms);
    EXPECT_EQ(pcs.Connections(), 0);
}

TEST_F(WorkerWindowTest, ARefusedAccessCodeIsReportedAtStartAndThenNoPasswordMatches)
{
    testing_support::FakePcs pcs("127.0.70.2");
    // No code at all, with the flag set that makes start-up report a refused setting.
    accessCode = auth::AccessCode{std::nullopt, true};
    Make();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(boxes.shown[0].text.contains(QStringLiteral("three capital letters followed by six digits")));
    // The box may describe the format but must not give away a code that works elsewhere.
    EXPECT_FALSE(boxes.shown[0].text.contains(QStringLiteral("QTZ415263")));
    // It names where the setting is, in the system's own separators.
    EXPECT_TRUE(boxes.shown[0].text.endsWith(
        QStringLiteral("The setting is AccessCode in %1.").arg(QDir::toNativeSeparators(QSettings().fileName()))))
        << boxes.shown[0].text.toStdString();
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    boxes.shown.clear();

    // This password matches in the tests that leave accessCode alone; a refused setting must not
    // fall back to it.
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 70, 2});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Wrong password!"}));
    EXPECT_FALSE(ChooseFirmware()->isEnabled());
    EXPECT_EQ(pcs.Connections(), 0);
}

TEST_F(WorkerWindowTest, AStoredAccessCodeIsTheOneThatMatchesAndHeadsTheLogin)
{
    testing_support::FakePcs pcs("127.0.70.3");
    pcs.Script({ConfirmedReply()});
    // A stored code replaces the one the other tests use, so QTZ415263 has to fail first and
    // ABC123456 then pass.
    accessCode = auth::AccessCode{std::string("ABC123456"), false};
    host.addresses = std::vector<net::Ipv4>{{127, 0, 70, 31}};
    Make();
    EXPECT_TRUE(boxes.shown.empty());

    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 70, 3});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Wrong password!"}));

    boxes.shown.clear();
    TypePassword(QStringLiteral("ABC123456"));
    PressSendPassword({127, 0, 70, 3});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address normal!", "Password sent successful！"}));
    EXPECT_TRUE(pcs.WaitForRequests(2, 2s)); // the identity read, then the first 12 login bytes
    // The login is the code followed directly by the server address in dotted form, with no
    // separator or terminator.
    EXPECT_EQ(Received(pcs), Request() + "ABC123456127.0.70.31");
    // The status list masks the code, one asterisk for each of its nine characters, and shows the
    // address in clear.
    EXPECT_EQ(g_statusList.Line(g_statusList.Count() - 1), QStringLiteral("*********127.0.70.31"));
}

TEST_F(WorkerWindowTest, NoDeviceGivesWaitingTimeoutAfterEnablingChooseFirmware)
{
    Make();
    bool enabledBeforeTheBox = false;
    // The button is sampled while the box is open; a check after the pass could not tell whether
    // it was enabled before or after the box.
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { enabledBeforeTheBox = ChooseFirmware()->isEnabled(); };
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 70, 4}); // nothing listens there: refused
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Waiting timeout!"}));
    EXPECT_TRUE(enabledBeforeTheBox);
    EXPECT_TRUE(ChooseFirmware()->isEnabled());
    // A status line belongs to the login, and without a connection the pass never gets that far.
    EXPECT_EQ(g_statusList.Count(), 0);
}

TEST_F(WorkerWindowTest, NoSocketToBeHadGivesTheCreationBox)
{
    testing_support::FakePcs pcs("127.0.70.6");
    Make();
    TypePassword(QStringLiteral("QTZ415263"));
    // Use up every descriptor below a tight limit, so the worker's socket cannot be made.
    testing_support::TakenDescriptors taken = testing_support::UseUpDescriptors(64);
    ASSERT_TRUE(taken.lowered);
    PressSendPassword({127, 0, 70, 6});
    // The result is kept in a variable because a failing ASSERT leaves the test at once; the
    // descriptors have to be given back first, or later tests would run without any.
    const bool ended = WaitForPass();
    testing_support::FreeDescriptors(taken);

    ASSERT_TRUE(ended);
    EXPECT_EQ(boxes.Texts(), Texts({"Failed to create monitoring socket!"}));
    // The password matched before the socket was tried, so the button stays enabled although the
    // pass failed.
    EXPECT_TRUE(ChooseFirmware()->isEnabled());
    testing_support::PumpFor(200ms);
    EXPECT_EQ(pcs.Connections(), 0);
}

TEST_F(WorkerWindowTest, ADeviceThatNeverCompletesTheHandshakeTimesOutAfterThreeSeconds)
{
    const auto device = testing_support::ListenWithoutAnswering("127.0.70.5", 502);
    ASSERT_TRUE(device.Valid());
    testing_support::PumpFor(100ms);

    Make();
    QElapsedTimer timer;
    // Stays at -1 if no box opens, which fails the lower bound below.
    qint64 boxAfter = -1;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { boxAfter = timer.elapsed(); };
    TypePassword(QStringLiteral("QTZ415263"));
    // The window answers input throughout the wait.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    // At 100 ms a three-second wait yields about 30 ticks; asking for 20 leaves room for a slow
    // machine and still fails if the window's thread is blocked.
    tick.start(100);
    timer.start();
    PressSendPassword({127, 0, 70, 5});
    // The limit is far above the expected three seconds, so that a box that comes late fails the
    // bounds below with its measured time.
    ASSERT_TRUE(WaitForPass(8s));
    EXPECT_EQ(boxes.Texts(), Texts({"Waiting timeout!"}));
    EXPECT_GE(boxAfter, 2800);
    EXPECT_LE(boxAfter, 4500);
    EXPECT_GE(ticks, 20);
}

TEST_F(WorkerWindowTest, IdentityConfirmedAtTheFirstAddressChangesNothingAndSendsTheLogin)
{
    testing_support::FakePcs pcs("127.0.71.9");
    pcs.Script({ConfirmedReply()});
    // The worker tries these in order; the first is confirmed, so the second must not be used.
    host.addresses = std::vector<net::Ipv4>{{127, 0, 71, 1}, {127, 0, 71, 2}};
    Make();
    // The operator serves on another address than the PC's first; the worker leaves it so.
    dlg->m_serverAddressCtrl->SetAddressCtrl({127, 0, 71, 5});
    StartServer();
    delivery::serverSocket* server = dlg->Servers().Newest();
    ASSERT_NE(server, nullptr);

    std::vector<int> linesAtBox;
    std::vector<std::size_t> bytesAtBox;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) {
        linesAtBox.push_back(g_statusList.Count());
        // Gives bytes sent before this box time to reach the PCS, so that the count taken next
        // belongs to this point of the pass.
        testing_support::PumpFor(100ms);
        bytesAtBox.push_back(pcs.Received().size());
    };
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 71, 9});
    ASSERT_TRUE(WaitForPass());

    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address normal!", "Password sent successful！"}));
    for (const auto& box : boxes.shown) {
        EXPECT_EQ(box.icon, BoxIcon::None);
        EXPECT_EQ(box.caption, AppTitle());
    }
    // The status line comes between the two boxes, the login string before the second.
    EXPECT_EQ(linesAtBox, (std::vector<int>{0, 1}));
    EXPECT_EQ(bytesAtBox, (std::vector<std::size_t>{12, 12 + 19}));
    ASSERT_EQ(g_statusList.Count(), 1);
    EXPECT_EQ(g_statusList.Line(0), QStringLiteral("*********127.0.71.1"));
    EXPECT_EQ(Received(pcs), Request() + "QTZ415263127.0.71.1");
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), "127.0.71.5");
    // The same object as before the pass: a confirmation at the first address does not restart the
    // server.
    EXPECT_EQ(dlg->Servers().Newest(), server);
    EXPECT_EQ(dlg->m_pWorker->LocalAddressIndex(), 0);
    EXPECT_TRUE(ChooseFirmware()->isEnabled());
    // The worker's connection is closed at the end of the pass.
    EXPECT_TRUE(testing_support::PumpUntil([&] { return pcs.Connections() == 1 && ConnectionClosed(pcs); }));
}

TEST_F(WorkerWindowTest, AReplyInPiecesIsOneReply)
{
    testing_support::FakePcs pcs("127.0.71.10");
    // TCP may split a reply anywhere, so the worker has to gather bytes until the frame is whole.
    // At 10 ms apart the 25 pieces take about a quarter of a second, well inside the limit of some
    // five seconds for a reply.
    testing_support::FakePcs::Reply trickled{ConfirmedReply()};
    trickled.byteGap = 10ms; // 25 segments of one byte each
    pcs.ScriptReplies({trickled});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 71, 11}};
    Make();
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 71, 10});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address normal!", "Password sent successful！"}));
    EXPECT_EQ(Received(pcs), Request() + "QTZ415263127.0.71.11");
}

TEST_F(WorkerWindowTest, APcsThatResetsBeforeTheLoginGivesTheFailureBox)
{
    testing_support::FakePcs pcs("127.0.71.20");
    // The confirmation is delivered first and the connection reset after it, so the identity check
    // succeeds and only the login can fail.
    pcs.ScriptReplies({{ConfirmedReply(), 0ms, -1ms, testing_support::FakePcs::After::Reset}});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 71, 21}};
    Make();
    // The reset arrives while the first box is open, before the login string goes out.
    boxes.whileOpen = [&](const RecordingBoxes::Box& box) {
        if (box.text == QStringLiteral("Server IP address normal!"))
            testing_support::PumpFor(300ms);
    };
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 71, 20});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(),
              Texts({"Server IP address normal!", "Failed to send password: the connection to the PCS was lost!"}));
    // The line is added although the login fails, so a masked line in the list is no proof that
    // the PCS got the password.
    EXPECT_EQ(g_statusList.Line(g_statusList.Count() - 1), QStringLiteral("*********127.0.71.21"));
    EXPECT_EQ(Received(pcs), Request());
}

TEST_F(WorkerWindowTest, SilentFirstReadMovesTheServerToTheSecondAddress)
{
    testing_support::FakePcs pcs("127.0.72.9");
    // The empty reply is silence: the first read has to run into its limit before the second
    // address is tried.
    pcs.Script({{}, ConfirmedReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 72, 1}, {127, 0, 72, 2}};
    Make();
    StartServer();
    delivery::serverSocket* first = dlg->Servers().Newest();

    QElapsedTimer sinceRequest;
    qint64 errorAfter = -1;
    boxes.whileOpen = [&](const RecordingBoxes::Box& box) {
        if (box.text == QStringLiteral("Data receive error!"))
            errorAfter = sinceRequest.elapsed();
    };
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 72, 9});
    // The clock starts when the PCS has the request, so the time spent connecting does not count
    // towards the reply limit.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return pcs.Requests().size() == 1; }, 5s));
    sinceRequest.start();
    ASSERT_TRUE(WaitForPass(12s));

    EXPECT_EQ(boxes.Texts(), Texts({"Data receive error!", "Server reinstitute, waiting for connection…！",
                                    "Server IP address Check success!", "Password sent successful！"}));
    // Brackets a reply limit of five seconds, with a little slack below and more above for
    // scheduling.
    EXPECT_GE(errorAfter, 4800);
    EXPECT_LE(errorAfter, 6500);
    EXPECT_GE(ticks, 40); // the window kept answering through the silent read
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), "127.0.72.2");
    // Moving replaces the server object, so a pointer taken before the pass no longer names the
    // newest server.
    EXPECT_NE(dlg->Servers().Newest(), first);
    // The address field alone would not prove the move; a connection that succeeds shows that
    // something listens at the new address.
    net::Socket panel = testing_support::ConnectTo("127.0.72.2", 6000);
    EXPECT_TRUE(panel.Valid());
    ASSERT_EQ(g_statusList.Count(), 1);
    EXPECT_EQ(g_statusList.Line(0), QStringLiteral("*********127.0.72.2"));
    // The read is repeated for the second address, and the login then names that address and not
    // the first.
    EXPECT_EQ(Received(pcs), Request() + Request() + "QTZ415263127.0.72.2");
    EXPECT_EQ(dlg->m_pWorker->LocalAddressIndex(), 1);
}

// One deadline for the whole reply: a first byte late in it does not start the wait again.
TEST_F(WorkerWindowTest, AFirstByteLateInTheReplyLimitDoesNotRestartIt)
{
    testing_support::FakePcs pcs("127.0.72.19");
    // If the byte at 4 s restarted the limit, the error would come at about 9 s, well past the
    // upper bound of 6.5 s. With a single address there is nothing to move on to, so the check
    // then fails for good.
    pcs.ScriptReplies({{{ConfirmedReply()[0]}, 4000ms}}); // the first byte at 4 s, and never the rest
    host.addresses = std::vector<net::Ipv4>{{127, 0, 72, 11}};
    Make();
    QElapsedTimer sinceRequest;
    qint64 errorAfter = -1;
    boxes.whileOpen = [&](const RecordingBoxes::Box& box) {
        if (box.text == QStringLiteral("Data receive error!"))
            errorAfter = sinceRequest.elapsed();
    };
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 72, 19});
    ASSERT_TRUE(testing_support::PumpUntil([&] { return pcs.Requests().size() == 1; }, 5s));
    sinceRequest.start();
    ASSERT_TRUE(WaitForPass(15s));

    EXPECT_EQ(boxes.Texts(), Texts({"Data receive error!", "Server IP address Check failed!"}));
    EXPECT_GE(errorAfter, 4800);
    EXPECT_LE(errorAfter, 6500);
}

TEST_F(WorkerWindowTest, ALateReplyIsNotTakenForTheNextAttempts)
{
    testing_support::FakePcs pcs("127.0.73.9");
    // The first reply comes after its limit, while the operator still reads "Data receive error!".
    pcs.ScriptReplies({{ConfirmedReply(), 5600ms}});
    // Queued behind the late confirmation, as the answer to the second read. If the worker took
    // the stale bytes for that answer, the second address would be confirmed and a login sent.
    pcs.Script({OtherDeviceReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 73, 1}, {127, 0, 73, 2}};
    Make();
    // Shown so that the final isVisible() check tells a closed window from one that was never
    // opened.
    dlg->show();
    boxes.whileOpen = [&](const RecordingBoxes::Box& box) {
        // The box opens about 5 s after the request and the reply comes at 5.6 s; pumping for 1.5
        // s keeps the box open past that, so the stale bytes are waiting when the second read
        // starts.
        if (box.text == QStringLiteral("Data receive error!"))
            testing_support::PumpFor(1500ms);
    };
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 73, 9});
    ASSERT_TRUE(WaitForPass(15s));
    EXPECT_EQ(boxes.Texts(), Texts({"Data receive error!", "Server IP address Check failed!"}));
    EXPECT_EQ(Received(pcs), Request() + Request());
    EXPECT_EQ(dlg->ExitCode(), 0);
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(WorkerWindowTest, AnotherDeviceOnEveryAttemptEndsTheProgramWithExitCodeZero)
{
    testing_support::FakePcs pcs("127.0.74.9");
    pcs.Script({OtherDeviceReply(), OtherDeviceReply(), OtherDeviceReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 74, 1}, {127, 0, 74, 2}, {127, 0, 74, 3}};
    Make();
    StartServer();
    delivery::serverSocket* server = dlg->Servers().Newest();
    TypePassword(QStringLiteral("QTZ415263"));
    dlg->m_pcsAddressCtrl->SetAddressCtrl({127, 0, 74, 9});

    // As main runs it: the window's loop returns, and its exit code is the program's.
    bool safetyFired = false;
    // A zero timer fires once exec() runs its loop, so the click happens inside the loop that the
    // pass is meant to end.
    QTimer::singleShot(0, dlg.get(), [&] { SendPasswordButton()->click(); });
    // Keeps a pass that never ends from hanging the test run; the flag tells this way out from the
    // worker's own, since both make exec() return.
    QTimer::singleShot(20000, dlg.get(), [&] {
        safetyFired = true;
        dlg->reject();
    });
    dlg->exec();
    EXPECT_FALSE(safetyFired);
    EXPECT_EQ(dlg->ExitCode(), 0);
    // A well-formed reply from another device moves on silently; only running out of addresses
    // shows a box, unlike the "Data receive error!" that a silent or bad reply brings up each
    // time.
    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address Check failed!"}));
    EXPECT_EQ(Received(pcs), Request() + Request() + Request()); // one read per address, no login
    EXPECT_EQ(g_statusList.Count(), 0);
    EXPECT_EQ(dlg->Servers().Newest(), server);
    // One past the last of the three positions: the addresses are used up.
    EXPECT_EQ(dlg->m_pWorker->LocalAddressIndex(), 3);
}

// One way the PC can fail once the window is up, with the boxes it must bring and whether the
// program ends. The exit code is also checked when the window stays open, where it must still be
// 0.
struct HostFailureRow
{
    const char* name;
    std::function<void(FakeHost&)> breakHost;
    std::vector<const char*> boxes;
    bool ends;
    int exitCode;
};

TEST_F(WorkerWindowTest, HostFailuresAfterTheConnectionEachGiveTheirOwnOutcome)
{
    // A reset list means that the query failed: the window stays open for another try. An empty
    // list is a query that worked but left nothing to check, which counts as a failed check and
    // ends the program. The last row changes nothing and relies on the default host having a
    // single address.
    const HostFailureRow rows[] = {
        {"socket layer", [](FakeHost& h) { h.usable = false; }, {"WSAStartup failed!"}, true, -1},
        {"host name", [](FakeHost& h) { h.hostName.reset(); }, {"Failed to obtain local name!"}, false, 0},
        {"addresses", [](FakeHost& h) { h.addresses.reset(); }, {"Failed to obtain local IP!"}, false, 0},
        {"no address",
         [](FakeHost& h) { h.addresses = std::vector<net::Ipv4>{}; },
         {"Server IP address Check failed!"},
         true,
         0},
        {"bad frame at the only address",
         [](FakeHost&) {},
         {"Data receive error!", "Server IP address Check failed!"},
         true,
         0},
    };
    for (const HostFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::FakePcs pcs("127.0.75.9");
        // A bad frame would bring up "Data receive error!", so the rows without that box also show
        // that they stopped before judging a reply.
        pcs.Script({BadFrameReply()});
        // Undoes the previous row's failure, since Make() needs a working host.
        host = FakeHost{};
        boxes.shown.clear();
        Make();
        dlg->show();
        row.breakHost(host); // after start-up, which needs a usable PC
        TypePassword(QStringLiteral("QTZ415263"));
        PressSendPassword({127, 0, 75, 9});
        ASSERT_TRUE(WaitForPass());
        EXPECT_EQ(boxes.Texts(), Texts(row.boxes));
        // Matching the password is enough to enable the button; the later failures do not take it
        // back.
        EXPECT_TRUE(ChooseFirmware()->isEnabled());
        EXPECT_EQ(dlg->isVisible(), !row.ends);
        EXPECT_EQ(dlg->ExitCode(), row.exitCode);
        // One connection, closed by the end of the pass.
        EXPECT_TRUE(testing_support::PumpUntil([&] { return pcs.Connections() == 1 && ConnectionClosed(pcs); }));
        // Drops the window while this row's PCS still exists and before the next row replaces the
        // host.
        dlg.reset();
    }
}

TEST_F(WorkerWindowTest, PressesDuringAPassDoNothingAndALaterPressStartsAnother)
{
    testing_support::FakePcs pcs("127.0.76.9");
    pcs.Script({ConfirmedReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 76, 1}};
    Make();
    boxes.whileOpen = [&](const RecordingBoxes::Box& box) {
        if (box.text == QStringLiteral("Server IP address normal!"))
            for (int i = 0; i < 3; ++i)
                SendPasswordButton()->click();
    };
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 76, 9});
    ASSERT_TRUE(WaitForPass());
    // A wrongly queued press would start its pass after this one; this gives it time to show up as
    // more boxes or a second connection.
    testing_support::PumpFor(200ms);
    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address normal!", "Password sent successful！"}));
    EXPECT_EQ(pcs.Connections(), 1);
    EXPECT_EQ(Received(pcs), Request() + "QTZ415263127.0.76.1");

    // The second pass runs without extra presses, to show that the button works again once the
    // first is over.
    boxes.whileOpen = nullptr;
    boxes.shown.clear();
    pcs.Script({ConfirmedReply()});
    PressSendPassword({127, 0, 76, 9});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address normal!", "Password sent successful！"}));
    // The count runs over the whole test: one connection for each pass.
    EXPECT_EQ(pcs.Connections(), 2);
}

TEST_F(WorkerWindowTest, ASecondPassAfterAWrongPasswordGoesThrough)
{
    testing_support::FakePcs pcs("127.0.77.9");
    // The wrong password never reaches the PCS, so this one reply is still unused when the second
    // pass asks.
    pcs.Script({ConfirmedReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 77, 1}};
    Make();
    TypePassword(QStringLiteral("QTZ41526"));
    PressSendPassword({127, 0, 77, 9});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Wrong password!"}));
    EXPECT_FALSE(ChooseFirmware()->isEnabled());

    boxes.shown.clear();
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 77, 9});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Server IP address normal!", "Password sent successful！"}));
    EXPECT_TRUE(ChooseFirmware()->isEnabled());
    // Covers both passes: the first one has left no bytes at the PCS.
    EXPECT_EQ(Received(pcs), Request() + "QTZ415263127.0.77.1");
}

TEST_F(WorkerWindowTest, TheNextPassStartsAtTheAddressTheLastOneLeftAndKeepsTheServerThere)
{
    testing_support::FakePcs pcs("127.0.78.9");
    pcs.Script({BadFrameReply(), ConfirmedReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 78, 1}, {127, 0, 78, 2}};
    Make();
    StartServer();
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 78, 9});
    ASSERT_TRUE(WaitForPass());
    EXPECT_EQ(boxes.Texts(), Texts({"Data receive error!", "Server reinstitute, waiting for connection…！",
                                    "Server IP address Check success!", "Password sent successful！"}));
    EXPECT_EQ(dlg->m_pWorker->LocalAddressIndex(), 1);
    // The PCS counts in units of 12 bytes, so the login looks like a third request. Waiting for it
    // makes sure the first pass's login is in before the next reply is scripted.
    ASSERT_TRUE(pcs.WaitForRequests(3, 2s)); // two reads and the login's first 12 bytes
    delivery::serverSocket* moved = dlg->Servers().Newest();
    testing_support::PanelClient early("127.0.78.2", delivery::kUpdatePort);
    ASSERT_TRUE(early.Valid());
    // The server accepts on this thread's event loop, so the loop has to run before the panel
    // counts as joined.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return moved->Clients().size() == 1; }));

    // The second pass reads once, at position 1, where the server already
    // listens: it keeps that server and the panel that joined it.
    boxes.shown.clear();
    // One reply is enough because the second pass does not go back to position 0.
    pcs.Script({ConfirmedReply()});
    PressSendPassword({127, 0, 78, 9});
    ASSERT_TRUE(WaitForPass());
    // The texts follow the position, not an actual move: at position 1 the operator reads about a
    // reinstated server even though the running one is kept.
    EXPECT_EQ(boxes.Texts(), Texts({"Server reinstitute, waiting for connection…！", "Server IP address Check success!",
                                    "Password sent successful！"}));
    EXPECT_EQ(AddressText(dlg->m_serverAddressCtrl), "127.0.78.2");
    EXPECT_EQ(dlg->Servers().Newest(), moved);
    const std::string login = "QTZ415263127.0.78.2";
    // Both passes in order: two reads and a login, then one read and a login.
    EXPECT_EQ(Received(pcs), Request() + Request() + login + Request() + login);
    EXPECT_EQ(dlg->m_pWorker->LocalAddressIndex(), 1);

    // Every panel that joined gets the firmware, exactly.
    testing_support::PanelClient late("127.0.78.2", delivery::kUpdatePort);
    ASSERT_TRUE(late.Valid());
    ASSERT_TRUE(testing_support::PumpUntil([&] { return moved->Clients().size() == 2; }));
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath(QStringLiteral("firmware.bin")).toStdString();
    // The odd 17 bytes leave a short last piece for block sizes that are powers of two from 32
    // bytes up, so a lost tail would show in the hash.
    std::string firmware(3 * 1024 * 1024 + 17, '\0');
    // i * 131 alone repeats every 256 bytes; i >> 9 steps every 512, so neighbouring blocks
    // differ. Byte 0 is 0 and byte 512 is 1, and swapping the two blocks would change the hash.
    for (std::size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<char>((i * 131) ^ (i >> 9));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is chosen.
    std::ofstream(path, std::ios::binary).write(firmware.data(), static_cast<std::streamsize>(firmware.size()));
    chooser.answers.emplace_back(QString::fromStdString(path));
    static_cast<QPushButton*>(ChooseFirmware())->click();
    // Both panels are reading before the update is started below, so the sender has someone to
    // take its data.
    early.Start({.expected = firmware.size()});
    late.Start({.expected = firmware.size()});
    boxes.shown.clear();
    static_cast<QPushButton*>(dlg->GetDlgItem(CTarnelDlg::IDC_UPDATE_NOW))->click();
    early.Join();
    late.Join();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(early.Sha256(), testing_support::FileSha256(path));
    EXPECT_EQ(late.Sha256(), testing_support::FileSha256(path));
    EXPECT_EQ(g_statusList.Line(g_statusList.Count() - 2), QStringLiteral("Binary file sent successful!"));
}

// Answers the worker as the window would and records each call with the thread it ran on.
class ThreadRecordingHost : public auth::WorkerHost
{
public:
    QString ReadPassword() override
    {
        Record("ReadPassword");
        return QStringLiteral("QTZ415263");
    }
    std::uint32_t ReadPcsAddress() override
    {
        Record("ReadPcsAddress");
        return pcs;
    }
    void EnableChooseFirmware() override { Record("EnableChooseFirmware"); }
    void SetServerAddress(const net::Ipv4& /*address*/) override { Record("SetServerAddress"); }
    void AppendStatusLine(const QString& /*line*/) override { Record("AppendStatusLine"); }
    void ShowBox(const QString& /*text*/) override { Record("ShowBox"); }
    void RestartUpdateServer() override { Record("RestartUpdateServer"); }
    void EndProcess(int /*exitCode*/) override { Record("EndProcess"); }

    std::uint32_t pcs = 0;
    // Guards both lists, because a call made on the wrong thread would run alongside the window's.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> elsewhere; // calls that ran on another thread than the window's

private:
    void Record(const char* call)
    {
        std::lock_guard lock(mutex);
        calls.emplace_back(call);
        if (std::this_thread::get_id() != m_windowThread)
            elsewhere.emplace_back(call);
    }

    // Taken when the object is built, so it has to be built on the thread that plays the window.
    std::thread::id m_windowThread = std::this_thread::get_id();
};

TEST_F(WorkerWindowTest, EveryCallOnTheWindowRunsOnTheWindowsThread)
{
    testing_support::FakePcs pcs("127.0.79.9");
    // First pass: another device at the first address, confirmed at the second (the server moves, the login goes
    // out unanswered); second pass: another device at the second address, which ends the program.
    pcs.Script({OtherDeviceReply(), ConfirmedReply(), {}, OtherDeviceReply()});
    host.addresses = std::vector<net::Ipv4>{{127, 0, 79, 1}, {127, 0, 79, 2}};
    ThreadRecordingHost window;
    window.pcs = net::PackAddress({127, 0, 79, 9});
    // Belongs to the test's thread and stands where the window would, as the worker's context
    // object.
    QObject windowContext;
    {
        auth::PasswordWorker worker(window, &windowContext, host, accessCode);
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(worker.Start());
            // The loop has to be pumped here: calls handed to this thread run only while it
            // handles events, so a plain wait would stall the worker.
            ASSERT_TRUE(testing_support::PumpUntil([&] { return !worker.Running(); }, 15s)) << "pass " << pass;
        }
    }
    std::lock_guard lock(window.mutex);
    // In the first pass only two boxes go through ShowBox, the check's and the login's; the box
    // about the reinstated server is the window's own part of the move. The second pass starts at
    // the second address, finds another device, and goes from its one box to EndProcess without
    // touching the server.
    EXPECT_EQ(window.calls,
              (std::vector<std::string>{"ReadPassword", "EnableChooseFirmware", "ReadPcsAddress", "SetServerAddress",
                                        "RestartUpdateServer", "ShowBox", "AppendStatusLine", "ShowBox", "ReadPassword",
                                        "EnableChooseFirmware", "ReadPcsAddress", "ShowBox", "EndProcess"}));
    EXPECT_EQ(window.elsewhere, std::vector<std::string>{});
}

TEST_F(WorkerWindowTest, WithoutAWorkerSendPasswordDoesNothing)
{
    // Set before Make(), so start-up itself fails and no worker is created.
    host.usable = false;
    Make();
    EXPECT_EQ(dlg->InitResult(), -1);
    EXPECT_EQ(dlg->m_pWorker, nullptr);
    // Drops whatever start-up showed, so the check below is about the press alone.
    boxes.shown.clear();
    TypePassword(QStringLiteral("QTZ415263"));
    PressSendPassword({127, 0, 79, 1});
    // There is no worker whose end could be awaited, so a fixed time is pumped instead.
    testing_support::PumpFor(200ms);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_FALSE(ChooseFirmware()->isEnabled());
}

} // namespace

} // namespace tarnel
