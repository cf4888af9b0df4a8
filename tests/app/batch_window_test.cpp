/*
 * Drives the Batch group of a real dialog against a scripted Modbus device on loopback, and checks
 * the frames the device got, the boxes shown and the state left behind. A case connects, scripts
 * the replies, writes default.ini into the current directory and presses the button. The click
 * returns when the batch has ended, so the checks can follow it directly. Boxes are recorded, and
 * a hook that runs while one is open captures what holds at that moment. The connection lives in
 * g_batchSocket, which outlasts a dialog, so each set-up closes it first.
 */
#include "fake_host.h"
#include "fake_pcs.h"
#include "ip_address_ctrl.h"
#include "link/batch_connection.h"
#include "link/modbus_frames.h"
#include "link/parameter_file.h"
#include "loopback.h"
#include "recording_boxes.h"
#include "tarnel_dlg.h"
#include "write_replies.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>

namespace tarnel {

using namespace std::chrono_literals;
using link::g_batchSocket;
using testing_support::FakeHost;
using testing_support::FakePcs;
using testing_support::RecordingBoxes;
using testing_support::WriteEcho;
using testing_support::WriteRefusal;

namespace {

using Clock = std::chrono::steady_clock;

// Upper-case byte pairs with single spaces, so that a request can be compared with a literal and a
// mismatch prints readably.
std::string Hex(const std::array<std::uint8_t, 12>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), 12).toHex(' ').toUpper().toStdString();
}

// Each case works in a directory of its own (cases run side by side) and dials a loopback address of its own.
class BatchWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once and the case's body does not run, so nothing meets
        // the dialog that was not made.
        if (!testing_support::CanBindPrivilegedPorts())
            GTEST_SKIP() << "a fake PCS needs port 502, which this process may not bind";
        ASSERT_TRUE(dir.isValid());
        // default.ini is named without a folder, here and in WriteFile, so the current directory
        // must be the temporary one before a case touches the file.
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        g_batchSocket.Close();
        dlg = std::make_unique<CTarnelDlg>(nullptr, DialogEnvironment{&host, &boxes});
    }

    // Connects the Batch group to a fake PCS at 127.0.61.<last>:502.
    std::unique_ptr<FakePcs> ConnectToPcs(std::uint8_t last)
    {
        auto pcs = std::make_unique<FakePcs>("127.0.61." + std::to_string(last));
        // EXPECT rather than ASSERT: a fatal assertion needs a function that returns void, and
        // this one returns the device. The caller must keep that pointer for as long as the device
        // has to answer.
        EXPECT_TRUE(pcs->Listening());
        dlg->m_batchAddressCtrl->SetAddressCtrl({127, 0, 61, last}); // never the default address
        dlg->OnBnClickedConnect();
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_TRUE(BatchSetting()->isEnabled());
        return pcs;
    }

    // Puts default.ini into the case's directory. The QFile closes as it leaves scope, so the
    // content is complete on disk before a press reads it. A failed ASSERT ends only this helper,
    // not the case that called it.
    static void WriteFile(const QByteArray& content)
    {
        QFile file(QStringLiteral("default.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    QPushButton* BatchSetting() const
    {
        return static_cast<QPushButton*>(dlg->GetDlgItem(CTarnelDlg::IDC_BATCH_SETTING));
    }

    // click() runs the handler before it returns, and does nothing on a disabled button, so a case
    // needs a successful connect before it.
    void Press() { BatchSetting()->click(); }

    // True while this process holds default.ini open.
    bool ParameterFileOpen() const
    {
        // The links under /proc/self/fd hold absolute paths, so the name to look for is made
        // absolute too.
        const std::string target = QDir(dir.path()).absoluteFilePath(QStringLiteral("default.ini")).toStdString();
        DIR* fds = ::opendir("/proc/self/fd");
        bool open = false;
        while (dirent* entry = ::readdir(fds)) {
            char link[PATH_MAX];
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            // readlink adds no terminating zero, so the text is built from the length it returns.
            // Entries that are not links, such as "." and "..", give -1 and are passed over.
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
            if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == target)
                open = true;
        }
        ::closedir(fds);
        return open;
    }

    // Members are destroyed in reverse order: the dialog goes first, while the host and the boxes
    // it points to still exist, and the directory goes last.
    QTemporaryDir dir;
    FakeHost host;
    RecordingBoxes boxes;
    std::unique_ptr<CTarnelDlg> dlg;
};

TEST_F(BatchWindow, OnePairIsWrittenExactlyAndCompletes)
{
    auto pcs = ConnectToPcs(1);
    pcs->Script({WriteEcho(4097, 300)});
    WriteFile("4097\n300\n");
    // Starts as true, so the check below also fails if the hook never ran.
    bool fileOpenDuringBox = true;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { fileOpenDuringBox = ParameterFileOpen(); };
    Press();

    ASSERT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting complete")});
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(boxes.shown[0].caption, AppTitle());
    EXPECT_FALSE(fileOpenDuringBox) << "the file is closed before \"complete\" is shown";
    const auto requests = pcs->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Modbus TCP: transaction 0, protocol 0, six bytes to follow, unit 1, function 6 (write single
    // register), then register 4097 as 10 01 and value 300 as 01 2C, high byte first.
    EXPECT_EQ(Hex(requests[0]), "00 00 00 00 00 06 01 06 10 01 01 2C");
    // The connection stays, and so does the button.
    EXPECT_TRUE(g_batchSocket.Valid());
    EXPECT_TRUE(BatchSetting()->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(BatchWindow, PairsGoInFileOrderWithAPauseAfterEveryConfirmedWrite)
{
    auto pcs = ConnectToPcs(2);
    pcs->Script({WriteEcho(10, 1), WriteEcho(11, 2), WriteEcho(12, 3)});
    // CR LF line ends, and none after the last value: the 3 must still count as a complete line.
    WriteFile("10\r\n1\r\n11\r\n2\r\n12\r\n3");
    Clock::time_point boxAt;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { boxAt = Clock::now(); };
    Press();

    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting complete")});
    const auto requests = pcs->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Hex(requests[0]), "00 00 00 00 00 06 01 06 00 0A 00 01");
    EXPECT_EQ(Hex(requests[1]), "00 00 00 00 00 06 01 06 00 0B 00 02");
    EXPECT_EQ(Hex(requests[2]), "00 00 00 00 00 06 01 06 00 0C 00 03");
    const auto times = pcs->RequestTimes();
    // Only lower bounds, since a loaded machine may stretch a pause but must not shorten it. The
    // times are those at which the device saw the requests.
    EXPECT_GE(times[1] - times[0], 100ms);
    EXPECT_GE(times[2] - times[1], 100ms);
    EXPECT_GE(boxAt - times[2], 100ms) << "the last confirmed write is followed by its pause too";
}

// One status the device refuses with, and the exact text the operator then gets.
struct RefusalCase
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::uint8_t status;
    const char* message;
};

// Lets GoogleTest print a case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c)
{
    return os << c.name;
}

class BatchWindowRefusal : public BatchWindow, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(BatchWindowRefusal, ShowsItsMessageAndSendsNothingMore)
{
    // Gives every status its own address: 0x02, 0x03 and 0x05 dial .12, .13 and .15, and 0xF0,
    // which is 240, dials 10 + 40 = .50.
    auto pcs = ConnectToPcs(static_cast<std::uint8_t>(10 + GetParam().status % 100));
    // The second pair has a good reply waiting, so a batch that wrongly went on would show up as a
    // second request.
    pcs->Script({WriteRefusal(4097, GetParam().status), WriteEcho(4098, 1)});
    WriteFile("4097\n300\n4098\n1\n");
    // Starts as false, the opposite of what is expected, so a hook that never ran cannot pass.
    bool fileOpenDuringBox = false;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { fileOpenDuringBox = ParameterFileOpen(); };
    Press();

    ASSERT_EQ(boxes.Texts(), std::vector<QString>{QString::fromUtf8(GetParam().message)});
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_TRUE(fileOpenDuringBox) << "the file stays open while a failure is shown";
    EXPECT_FALSE(ParameterFileOpen());
    // Longer than the 100 ms pause between writes, so a late second request would have arrived by
    // now.
    testing_support::PumpFor(300ms);
    EXPECT_EQ(pcs->Requests().size(), 1u);
    EXPECT_TRUE(g_batchSocket.Valid());
}

// The first two texts begin with the register line from the file; the other two name no register.
// Status 05 stands for a refusal without a text of its own.
INSTANTIATE_TEST_SUITE_P(Statuses, BatchWindowRefusal,
                         ::testing::Values(RefusalCase{"Status02", 0x02, "4097Wrong register"},
                                           RefusalCase{"Status03", 0x03, "4097Exeeding data range"},
                                           RefusalCase{"StatusF0", 0xF0, "PCS is not in remote mode"},
                                           RefusalCase{"Status05", 0x05, "Parameter setting failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// -1 goes out as FF FF and the echo returns the same 16 bits. These cannot confirm a value outside
// 0 to 65535, so the batch ends as failed although the device accepted the write.
TEST_F(BatchWindow, ValueMinusOneIsNeverConfirmed)
{
    auto pcs = ConnectToPcs(3);
    pcs->Script({WriteEcho(4097, -1)});
    WriteFile("4097\n-1\n");
    Press();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting failed")});
    ASSERT_EQ(pcs->Requests().size(), 1u);
    EXPECT_EQ(Hex(pcs->Requests()[0]), "00 00 00 00 00 06 01 06 10 01 FF FF");
}

// Nothing is scripted, so the device stays silent. The bounds enclose the five-second receive
// limit of the connection, and the single request shows that the second pair is not tried after
// the silence.
TEST_F(BatchWindow, SilentPcsFailsAfterTheReplyLimit)
{
    auto pcs = ConnectToPcs(4);
    WriteFile("4097\n300\n4098\n1\n");
    QElapsedTimer timer;
    timer.start();
    Press();
    const qint64 took = timer.elapsed();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting failed")});
    EXPECT_GE(took, 4900);
    EXPECT_LE(took, 6500);
    EXPECT_EQ(pcs->Requests().size(), 1u);
}

TEST_F(BatchWindow, TwoPressesWriteThePairsTwiceOverOneConnection)
{
    auto pcs = ConnectToPcs(5);
    pcs->Script({WriteEcho(1, 2), WriteEcho(3, 4), WriteEcho(1, 2), WriteEcho(3, 4)});
    WriteFile("1\n2\n3\n4\n");
    Press();
    Press();
    EXPECT_EQ(boxes.Texts(), (std::vector<QString>{QStringLiteral("Parameter setting complete"),
                                                   QStringLiteral("Parameter setting complete")}));
    const auto requests = pcs->Requests();
    ASSERT_EQ(requests.size(), 4u);
    // Whole frames are equal, header included, because the transaction number stays 0 from one
    // press to the next.
    EXPECT_EQ(Hex(requests[2]), Hex(requests[0]));
    EXPECT_EQ(Hex(requests[3]), Hex(requests[1]));
    EXPECT_EQ(pcs->Connections(), 1);
}

TEST_F(BatchWindow, NoConnectionFails)
{
    auto pcs = ConnectToPcs(6);
    // The button was enabled by the connect and stays so, which lets the press reach the handler
    // with no connection behind it.
    g_batchSocket.Close(); // as after a later Connect that failed
    WriteFile("4097\n300\n");
    Press();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting failed")});
    EXPECT_TRUE(BatchSetting()->isEnabled());
    testing_support::PumpFor(100ms);
    EXPECT_TRUE(pcs->Requests().empty());
}

TEST_F(BatchWindow, MissingFileSendsNothingAndCreatesNothing)
{
    auto pcs = ConnectToPcs(7);
    Press();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("No database added")});
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    // Opening a file for writing would create it; the batch must leave a missing one missing.
    EXPECT_FALSE(QFile::exists(QStringLiteral("default.ini")));
    testing_support::PumpFor(100ms);
    EXPECT_TRUE(pcs->Requests().empty());
}

// While the batch waits, the window repaints and nothing else of it runs: no queued call, no timer.
TEST_F(BatchWindow, WindowOnlyRepaintsWhileTheBatchRuns)
{
    auto pcs = ConnectToPcs(9);
    // The delayed reply keeps the batch waiting for 300 ms, time enough for a pending call or
    // timer to slip in if events were let through.
    pcs->ScriptReplies({{WriteEcho(4097, 300), 300ms}});
    WriteFile("4097\n300\n");
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    // Lets the paints that come with showing the window pass before any are counted.
    testing_support::PumpFor(100ms);

    struct PaintCounter : QObject
    {
        bool eventFilter(QObject* /*watched*/, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && counting) {
                ++paints;
                const QCursor* cursor = QApplication::overrideCursor();
                // Once false it stays false, so a single paint without the wait cursor fails the
                // case.
                busy = busy && cursor != nullptr && cursor->shape() == Qt::WaitCursor;
            }
            // False passes the event on, so the list still paints itself.
            return false;
        }
        bool counting = false;
        int paints = 0;
        bool busy = true; // the busy cursor at every paint
    } counter;
    QWidget* list = dlg->GetDlgItem(CTarnelDlg::IDC_STATUS_LIST);
    list->installEventFilter(&counter);
    bool queuedRan = false;
    bool timerRan = false;
    // This call and the timer below are both due before the press. They must be held back during
    // the batch, yet not dropped: the last check waits for them to run.
    QMetaObject::invokeMethod(
        dlg.get(), [&] { queuedRan = true; }, Qt::QueuedConnection);
    QTimer::singleShot(0, dlg.get(), [&] { timerRan = true; });
    // Asks for a repaint without doing it, so the paint is still owed when the batch starts.
    list->update();

    bool ranBeforeTheBox = true;
    boxes.whileOpen = [&](const RecordingBoxes::Box&) { ranBeforeTheBox = queuedRan || timerRan; };
    counter.counting = true;
    Press();
    counter.counting = false;

    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting complete")});
    EXPECT_GE(counter.paints, 1) << "the window did not repaint during the batch";
    EXPECT_TRUE(counter.busy) << "no busy cursor during the batch";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(ranBeforeTheBox) << "something other than painting ran inside the batch";
    EXPECT_TRUE(testing_support::PumpUntil([&] { return queuedRan && timerRan; }, 2s)) << "lost on the way";
}

// default.ini of random bytes: every pair the file holds goes out as read, in order, up to
// the first value that an echo cannot confirm; the operator sees the matching box.
TEST_F(BatchWindow, BinaryJunkFileIsWrittenAsItReads)
{
    auto pcs = ConnectToPcs(20);
    // How many pairs the junk holds is not known beforehand, so the device echoes whatever comes
    // instead of following a script.
    pcs->EchoWhenUnscripted(true);
    // The fixed seed makes a failure repeatable with the same build.
    std::mt19937 random(4711);
    // Random bytes, numbers of every size and sign, and line ends of every kind, mixed.
    QByteArray junk;
    while (junk.size() < 3000) {
        switch (random() % 3) {
        case 0:
            for (auto n = static_cast<int>(1 + random() % 8); n > 0; --n)
                junk.append(static_cast<char>(random()));
            break;
        case 1:
            junk.append(random() % 10 == 0 ? "-" : random() % 10 == 0 ? " +" : "");
            // Most numbers stay below 70000, so a few pass 65535, the largest value a register
            // takes. About one in twenty keeps the generator's full 32 bits.
            junk.append(
                QByteArray::number(static_cast<qulonglong>(random()) % (random() % 20 == 0 ? 99999999999ull : 70000)));
            break;
        default:
            junk.append(std::array{"\n", "\r\n", "\r", "\n\n", "\n\r\n"}[random() % 5]);
            break;
        }
    }
    WriteFile(junk);
    Press();

    std::vector<link::ParameterPair> pairs =
        link::ReadParameterPairs(std::string_view(junk.constData(), static_cast<std::size_t>(junk.size())));
    // Guards against a junk file too poor in pairs to prove anything.
    ASSERT_GE(pairs.size(), 3u);
    const auto unconfirmable =
        std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.value < 0 || p.value > 65535; });
    // The value that cannot be confirmed is itself sent before the batch stops, hence the 1: if it
    // is the fifth pair, at index 4, five requests are expected.
    const std::size_t expected =
        unconfirmable == pairs.end() ? pairs.size() : static_cast<std::size_t>(unconfirmable - pairs.begin()) + 1;
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QString::fromUtf8(unconfirmable == pairs.end() ? "Parameter setting complete"
                                                                                  : "Parameter setting failed"));
    const auto requests = pcs->Requests();
    ASSERT_EQ(requests.size(), expected);
    for (std::size_t i = 0; i < expected; ++i)
        EXPECT_EQ(requests[i], link::BuildWriteRegisterRequest(pairs[i].reg, pairs[i].value)) << i;
}

// A register line of 50 MiB: its number is its start, and a refusal names the line as read, cut
// after its first 1024 bytes: a box of 50 MiB of text would hold the window for good.
TEST_F(BatchWindow, LineOfFiftyMebibytes)
{
    auto pcs = ConnectToPcs(21);
    pcs->Script({WriteRefusal(4097, 0x02)});
    QByteArray line = "4097 ";
    // 50 << 20 is 52,428,800 bytes. With "4097 " in front, the 1024 bytes kept for the box are
    // those five characters and 1019 times x.
    line.append(50 << 20, 'x');
    WriteFile(line + "\r\n300\r\n");
    Press();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QString::fromLatin1(line.left(1024)) + QStringLiteral("…Wrong register"));
    ASSERT_EQ(pcs->Requests().size(), 1u);
    // The value 300 stands after the huge line, so this also shows that the line was read to its
    // end and not split.
    EXPECT_EQ(Hex(pcs->Requests()[0]), "00 00 00 00 00 06 01 06 10 01 01 2C");
}

// A lone CR ends no line: the file is one register line without a value, so nothing is written.
TEST_F(BatchWindow, CrOnlyLineEndsAreOneLine)
{
    auto pcs = ConnectToPcs(22);
    // Any request would be echoed, so a file wrongly split at its CRs would be seen as writes
    // below.
    pcs->EchoWhenUnscripted(true);
    WriteFile("4097\r300\r4098\r301\r");
    Press();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting complete")});
    testing_support::PumpFor(100ms);
    EXPECT_TRUE(pcs->Requests().empty());
}

// A file without pairs is a batch with nothing to do and counts as complete, unlike a missing
// file, which gets a box of its own.
TEST_F(BatchWindow, EmptyFileCompletesWithoutSending)
{
    auto pcs = ConnectToPcs(8);
    WriteFile("");
    Press();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{QStringLiteral("Parameter setting complete")});
    testing_support::PumpFor(100ms);
    EXPECT_TRUE(pcs->Requests().empty());
}

} // namespace

} // namespace tarnel
