#include "auth/access_code.h"
#include "delivery/update_server.h"
#include "ip_address_ctrl.h"
#include "link/batch_connection.h"
#include "loopback.h"
#include "namespace_guard.h"
#include "pcs_sim.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// The operator's whole road, through the real window, against the device
// simulator. Each case runs in a network namespace of its own made by
// run_in_namespace.sh: the PC's interfaces there are 10.77.0.2 and 10.77.0.3,
// the simulated PCS listens on 127.0.0.1:502, and its panel connects from
// 10.77.0.3 to the update server that the login names. Nothing leaves the namespace.
namespace {

const net::Ipv4 kPcs{127, 0, 0, 1};
const QString kFirstAddress = QStringLiteral("10.77.0.2");

// These texts are compared whole, including the full-width exclamation marks, and go through
// QString::fromUtf8 because some are not plain ASCII. kBinarySent and kWaitForHmi are looked for
// in the status list; the others are expected as boxes, so waiting for one in the wrong place runs
// into the time limit.
const char* const kServerStarted = "Server established, waiting for connection…！";
const char* const kAddressNormal = "Server IP address normal!";
const char* const kPasswordSent = "Password sent successful！";
const char* const kWrongPassword = "Wrong password!";
const char* const kDataReceiveError = "Data receive error!";
const char* const kCheckFailed = "Server IP address Check failed!";
const char* const kBinarySent = "Binary file sent successful!";
const char* const kWaitForHmi = "Please wait HMI to enter home page, which indicates updating accomplished！";
const char* const kConnectionDown = "Connection down!";
const char* const kBatchComplete = "Parameter setting complete";
const char* const kBatchFailed = "Parameter setting failed";
const char* const kNotInRemoteMode = "PCS is not in remote mode";

using Pairs = std::vector<std::pair<int, int>>;

} // namespace

// Readable failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

class OperatorRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE();
        if (!testing_support::CanBindPrivilegedPorts())
            GTEST_SKIP() << "the simulated PCS needs port 502, which this process may not bind";
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir::setCurrent(m_dir.path())); // default.ini is read from here
    }

    void TearDown() override
    {
        dlg.reset();
        link::g_batchSocket.Close();
    }

    // Starts the simulated PCS with `options`, then opens the window on the real PC of the namespace.
    void Open(const QStringList& options = {})
    {
        // The simulator has to be listening before the window opens, and the check below stops
        // here with its output if it is not. The case's own options are appended after the common
        // ones.
        sim = std::make_unique<PcsSim>(
            QStringList{"--listen", "127.0.0.1:502", "--panel-from", "10.77.0.3", "--idle", "500"} + options);
        ASSERT_TRUE(sim->Listening()) << sim->Lines().join('\n').toStdString();
        DialogEnvironment environment;
        // The environment carries plain pointers to fixture members, so boxes, files and
        // accessCode must outlive the window.
        environment.boxes = &boxes;
        environment.files = &files;
        environment.accessCode = &accessCode;
        environment.sessionLogPath = LogPath();
        dlg = std::make_unique<CTarnelDlg>(nullptr, environment);
        dlg->show();
        // Focus changes and mouse clicks need a window that is really on screen, so nothing is
        // typed before it is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        ASSERT_EQ(net::FormatDottedQuad(dlg->m_serverAddressCtrl->Fields()), kFirstAddress.toStdString());
    }

    // The cast is unchecked, so the id must be that of a push button.
    QPushButton* Button(int id) const { return static_cast<QPushButton*>(dlg->GetDlgItem(id)); }

    void Click(int id)
    {
        // A disabled button ignores a click. Asserting here makes the failure show at the click
        // itself, with the button's caption, and not later as an unexplained timeout.
        QPushButton* button = Button(id);
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Types the address into the four fields, as an operator does.
    static void TypeAddress(CIPAddressCtrl* ctrl, const net::Ipv4& address)
    {
        for (int i = 0; i < 4; ++i) {
            // Focus is set for each field, so the typing does not depend on the control moving on
            // by itself. Selecting the old content makes the digits replace it: with 10 in the
            // field, typing 127 gives 127 and not 10127.
            ctrl->Field(i)->setFocus();
            ctrl->Field(i)->selectAll();
            QTest::keyClicks(ctrl->Field(i), QString::number(address[static_cast<std::size_t>(i)]));
        }
        ASSERT_EQ(ctrl->Fields(), address);
    }

    void TypePassword(const QString& text)
    {
        auto* edit = static_cast<QLineEdit*>(dlg->GetDlgItem(CTarnelDlg::IDC_PASSWORD));
        ASSERT_TRUE(edit->isEnabled());
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }

    // The PCS field holds a loopback address before Send password: the test never dials anything else.
    void SendPassword(const QString& password)
    {
        TypeAddress(dlg->m_pcsAddressCtrl, kPcs);
        ASSERT_EQ(dlg->m_pcsAddressCtrl->Fields()[0], 127);
        TypePassword(password);
        Click(CTarnelDlg::IDC_SEND_PASSWORD);
    }

    // The box list must be empty on entry, because the check asks for exactly one box. It is read
    // straight after the click without pumping, so the box has to be shown while the click is
    // handled.
    void StartServer()
    {
        Click(CTarnelDlg::IDC_START_SERVER);
        ASSERT_EQ(Texts(), std::vector<QString>{QString::fromUtf8(kServerStarted)});
    }

    void ConnectBatch()
    {
        TypeAddress(dlg->m_batchAddressCtrl, kPcs);
        ASSERT_EQ(dlg->m_batchAddressCtrl->Fields()[0], 127);
        // A successful connect shows no box, so success is read from an unchanged count and the
        // enabled Batch setting button. Comparing counts lets this run after earlier boxes have
        // been recorded.
        const std::size_t before = boxes.shown.size();
        Click(CTarnelDlg::IDC_CONNECT);
        ASSERT_EQ(boxes.shown.size(), before) << "Connect reported a failure";
        ASSERT_TRUE(Button(CTarnelDlg::IDC_BATCH_SETTING)->isEnabled());
    }

    std::vector<QString> Texts() const { return boxes.Texts(); }

    QString LogPath() const { return m_dir.filePath(QStringLiteral("state/tarnel/session.log")); }

    // Searches everything recorded since boxes.shown was last cleared, not just new boxes. To wait
    // for a text that may already have appeared, clear the list first, or this returns at once.
    // Events are pumped meanwhile, so the window keeps working.
    bool WaitForBox(const char* text, std::chrono::milliseconds limit)
    {
        const QString wanted = QString::fromUtf8(text);
        return testing_support::PumpUntil(
            [&] {
                const std::vector<QString> texts = Texts();
                return std::find(texts.begin(), texts.end(), wanted) != texts.end();
            },
            limit);
    }

    // The whole line must match; a line that merely contains the text does not count.
    static bool HasStatusLine(const QString& line)
    {
        for (int i = 0; i < g_statusList.Count(); ++i)
            if (g_statusList.Line(i) == line)
                return true;
        return false;
    }

    static QStringList StatusLines()
    {
        QStringList lines;
        for (int i = 0; i < g_statusList.Count(); ++i)
            lines << g_statusList.Line(i);
        return lines;
    }

    // A firmware file of random bytes; returns its path and SHA-256 in hex.
    std::pair<QString, QByteArray> MakeFirmware(qsizetype size)
    {
        // The buffer starts uninitialized, and the loop then fills each byte with a value from 0
        // to 255. The fixed seed gives the same content and hash for the same size on every run,
        // so a failure can be repeated.
        QByteArray bytes(size, Qt::Uninitialized);
        QRandomGenerator generator(4242);
        for (char& c : bytes)
            c = static_cast<char>(generator.bounded(256));
        const QString path = m_dir.filePath(QStringLiteral("firmware.bin"));
        QFile file(path);
        // Comparing the written count with size catches a short write as well as a failed one. The
        // file is closed when it goes out of scope, before the caller hands the path to the
        // window.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == size);
        return {path, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()};
    }

    // default.ini in the working directory: register line, value line, for each pair.
    static Pairs WriteDefaultIni(int count)
    {
        // Registers rise in steps of 3 (4097, 4100, 4103 and so on), so a skipped, repeated or
        // reordered write shows up when the pairs are compared. Values stay within 0 to 65535, and
        // the fixed seed keeps them the same on each run. SetUp must already have changed to the
        // temporary directory.
        Pairs pairs;
        QByteArray text;
        QRandomGenerator generator(1017);
        for (int i = 0; i < count; ++i) {
            pairs.emplace_back(4097 + i * 3, static_cast<int>(generator.bounded(65536)));
            text += QByteArray::number(pairs.back().first) + "\n" + QByteArray::number(pairs.back().second) + "\n";
        }
        QFile file(QDir::current().filePath(QStringLiteral("default.ini")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        return pairs;
    }

    // Keeps the simulator's order, so comparing the result with WriteDefaultIni's pairs checks the
    // sequence as well as the content. An absent or non-numeric member reads as 0.
    static Pairs Recorded(const QJsonArray& writes)
    {
        Pairs pairs;
        for (const auto& w : writes)
            pairs.emplace_back(w.toObject().value("register").toInt(), w.toObject().value("value").toInt());
        return pairs;
    }

    // Send password with the right code, up to the panel's join line.
    void Authorise()
    {
        // The server must be running already, because the panel connects to it as soon as the
        // login has named it. Success is then confirmed in three places in turn: the window's box,
        // the simulator's login line and the join line in the status list.
        SendPassword(QString::fromStdString(*accessCode.code));
        ASSERT_TRUE(WaitForBox(kPasswordSent, 15s)) << Dump();
        // WaitForLine gives an empty string when no matching line came in time, hence the test for
        // emptiness.
        ASSERT_FALSE(sim->WaitForLine("login accepted, the PC serves at 10.77.0.2 (18 bytes)", 5s).isEmpty()) << Dump();
        ASSERT_TRUE(testing_support::PumpUntil([] { return HasStatusLine(QStringLiteral("10.77.0.3join")); }, 10s))
            << Dump();
    }

    // Collects all three views for a failure message. It is evaluated only when an assertion
    // fails, and leaves the simulator part empty if none was started.
    std::string Dump()
    {
        const std::vector<QString> texts = Texts();
        return ("boxes: " + QStringList(texts.begin(), texts.end()).join(" | ") + "\nstatus: " +
                StatusLines().join(" | ") + "\nsimulator:\n" + (sim ? sim->Lines().join('\n') : QString()))
            .toStdString();
    }

    // Members are destroyed in reverse order: the window, then the simulator, then the objects the
    // window points to, and the directory last. Keep dlg below whatever it uses.
    QTemporaryDir m_dir;
    testing_support::RecordingBoxes boxes;
    testing_support::ScriptedChooser files;
    auth::AccessCode accessCode = auth::AccessCode::Default();
    std::unique_ptr<PcsSim> sim;
    std::unique_ptr<CTarnelDlg> dlg;
};

TEST_F(OperatorRoad, UpdateThenBatchSetting)
{
    Open();
    StartServer();
    SendPassword(QStringLiteral("QTZ415263"));
    ASSERT_TRUE(WaitForBox(kPasswordSent, 15s)) << Dump();
    EXPECT_EQ(Texts(), (std::vector<QString>{QString::fromUtf8(kServerStarted), QString::fromUtf8(kAddressNormal),
                                             QString::fromUtf8(kPasswordSent)}));
    // The status list shows the nine characters of the access code as asterisks, followed by the
    // address in clear.
    EXPECT_TRUE(HasStatusLine(QStringLiteral("*********10.77.0.2"))) << Dump();
    EXPECT_FALSE(sim->WaitForLine("identity read answered with \"TRQ517\"", 5s).isEmpty());
    // The login string: the access code, then the first local address; 9 + 9 bytes.
    EXPECT_FALSE(sim->WaitForLine("login accepted, the PC serves at 10.77.0.2 (18 bytes)", 5s).isEmpty());

    // The simulated panel joins the update server the login named.
    ASSERT_TRUE(testing_support::PumpUntil([] { return HasStatusLine(QStringLiteral("10.77.0.3join")); }, 10s))
        << Dump();
    EXPECT_FALSE(sim->WaitForLine("panel 1: joined 10.77.0.2:6000 from 10.77.0.3:", 5s).isEmpty());

    // The size is 3149825 bytes, which is 769 blocks of 4096 plus one byte. A transfer that
    // dropped the short tail would fail both the byte count and the hash.
    const auto [path, sha] = MakeFirmware(3 * 1024 * 1024 + 4097);
    ASSERT_TRUE(Button(CTarnelDlg::IDC_CHOOSE_FIRMWARE)->isEnabled());
    // The answer is queued before the click, since the chooser needs it while the click is being
    // handled.
    files.answers.emplace_back(path);
    Click(CTarnelDlg::IDC_CHOOSE_FIRMWARE);
    EXPECT_EQ(static_cast<QLineEdit*>(dlg->GetDlgItem(CTarnelDlg::IDC_FIRMWARE_PATH))->text(), path);
    Click(CTarnelDlg::IDC_UPDATE_NOW);
    // The wait is for the later of the two closing lines, so the one about the binary file can be
    // checked below without a wait of its own.
    ASSERT_TRUE(testing_support::PumpUntil([] { return HasStatusLine(QString::fromUtf8(kWaitForHmi)); }, 30s))
        << Dump();
    EXPECT_TRUE(HasStatusLine(QString::fromUtf8(kBinarySent)));
    const QString received = sim->WaitForLine("panel 1: received", 10s);
    EXPECT_TRUE(received.contains(
        QStringLiteral("received %1 bytes, sha256 %2").arg(3 * 1024 * 1024 + 4097).arg(QString::fromLatin1(sha))))
        << received.toStdString();

    // Batch setting over a connection of its own.
    const Pairs pairs = WriteDefaultIni(50);
    ConnectBatch();
    // Counting from here shows that the batch of 50 pairs ends with a single box, not one per
    // pair.
    const std::size_t before = boxes.shown.size();
    Click(CTarnelDlg::IDC_BATCH_SETTING);
    ASSERT_TRUE(WaitForBox(kBatchComplete, 30s)) << Dump();
    EXPECT_EQ(boxes.shown.size(), before + 1);

    int exitCode = -1;
    // Stop ends the simulator and returns its summary, so checks on its live output have to come
    // before this.
    const QJsonObject summary = sim->Stop(&exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(Recorded(summary.value("writes_accepted").toArray()), pairs);
    EXPECT_TRUE(summary.value("writes_refused").toArray().isEmpty());
    const QJsonArray panels = summary.value("panels").toArray();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].toObject().value("sha256").toString().toLatin1(), sha);
    EXPECT_EQ(panels[0].toObject().value("bytes").toInteger(), 3 * 1024 * 1024 + 4097);
}

TEST_F(OperatorRoad, SessionLogAfterTheWholeRoad)
{
    Open();
    StartServer();
    Authorise();
    constexpr qsizetype kSize = qsizetype{3} * 1024 * 1024 + 5;
    const auto [path, sha] = MakeFirmware(kSize);
    files.answers.emplace_back(path);
    Click(CTarnelDlg::IDC_CHOOSE_FIRMWARE);
    const QString shaLine =
        QStringLiteral("Firmware firmware.bin: 3 MiB (%1 bytes), SHA-256 %2").arg(kSize).arg(QString::fromLatin1(sha));
    ASSERT_TRUE(testing_support::PumpUntil([&] { return HasStatusLine(shaLine); }, 10s)) << Dump();
    Click(CTarnelDlg::IDC_UPDATE_NOW);
    ASSERT_TRUE(testing_support::PumpUntil([] { return HasStatusLine(QString::fromUtf8(kWaitForHmi)); }, 30s))
        << Dump();
    WriteDefaultIni(5);
    ConnectBatch();
    Click(CTarnelDlg::IDC_BATCH_SETTING);
    ASSERT_TRUE(WaitForBox(kBatchComplete, 30s)) << Dump();
    dlg.reset();

    QFile file(LogPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    EXPECT_FALSE(all.contains("QTZ415263")) << all.toStdString();
    ASSERT_TRUE(all.endsWith('\n'));
    std::vector<QJsonObject> lines;
    for (const QByteArray& line : all.chopped(1).split('\n')) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        ASSERT_TRUE(document.isObject());
        EXPECT_FALSE(document.object().value("time").toString().isEmpty()) << line.toStdString();
        lines.push_back(document.object());
    }
    const auto all_of = [&](const char* event) {
        std::vector<QJsonObject> found;
        for (const QJsonObject& line : lines)
            if (line.value("event").toString() == QLatin1String(event))
                found.push_back(line);
        return found;
    };
    // One line per event, and no other.
    QStringList events;
    for (const QJsonObject& line : lines)
        events << line.value("event").toString();
    events.sort();
    EXPECT_EQ(events, (QStringList{"batch-ended", "box", "box", "box", "box", "firmware-chosen", "login-sent",
                                   "panel-joined", "server-started", "status", "status", "transfer-ended"}))
        << all.toStdString();

    // The boxes in the order the operator saw them.
    std::vector<QString> boxTexts;
    for (const QJsonObject& box : all_of("box"))
        boxTexts.push_back(box.value("text").toString());
    EXPECT_EQ(boxTexts, Texts());
    ASSERT_EQ(all_of("server-started").size(), 1u);
    EXPECT_EQ(all_of("server-started")[0].value("address").toString(), kFirstAddress + QStringLiteral(":6000"));
    EXPECT_EQ(all_of("server-started")[0].value("result").toString(), QStringLiteral("started"));
    ASSERT_EQ(all_of("login-sent").size(), 1u);
    EXPECT_EQ(all_of("login-sent")[0].value("text").toString(), QStringLiteral("*********10.77.0.2"));
    EXPECT_EQ(all_of("login-sent")[0].value("pcs").toString(), QStringLiteral("127.0.0.1"));
    ASSERT_EQ(all_of("panel-joined").size(), 1u);
    const QString panelText = all_of("panel-joined")[0].value("panel").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^10\.77\.0\.3:\d+$)")).match(panelText).hasMatch())
        << panelText.toStdString();
    ASSERT_EQ(all_of("firmware-chosen").size(), 1u);
    const QJsonObject chosen = all_of("firmware-chosen")[0];
    EXPECT_EQ(chosen.value("firmware").toString(), QStringLiteral("firmware.bin"));
    EXPECT_EQ(chosen.value("size").toInteger(), kSize);
    EXPECT_EQ(chosen.value("sha256").toString().toLatin1(), sha);
    EXPECT_EQ(chosen.value("text").toString(), shaLine);
    ASSERT_EQ(all_of("transfer-ended").size(), 1u);
    const QJsonObject transfer = all_of("transfer-ended")[0];
    EXPECT_EQ(transfer.value("outcome").toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(transfer.value("sha256").toString().toLatin1(), sha);
    EXPECT_EQ(transfer.value("size").toInteger(), kSize);
    const QJsonArray panels = transfer.value("panels").toArray();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].toObject().value("panel").toString(), panelText);
    EXPECT_EQ(panels[0].toObject().value("bytes").toInteger(), kSize);
    EXPECT_EQ(panels[0].toObject().value("outcome").toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(panels[0].toObject().value("sha256").toString().toLatin1(), sha);
    QStringList statusTexts;
    for (const QJsonObject& status : all_of("status"))
        statusTexts << status.value("text").toString();
    EXPECT_EQ(statusTexts, (QStringList{QString::fromUtf8(kBinarySent), QString::fromUtf8(kWaitForHmi)}));
    ASSERT_EQ(all_of("batch-ended").size(), 1u);
    EXPECT_EQ(all_of("batch-ended")[0].value("result").toString(), QStringLiteral("complete"));
    EXPECT_EQ(all_of("batch-ended")[0].value("confirmed").toInt(), 5);
    EXPECT_EQ(all_of("batch-ended")[0].value("text").toString(), QString::fromUtf8(kBatchComplete));
    // The simulated panel got exactly what the log says.
    const QJsonArray received = sim->Stop().value("panels").toArray();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].toObject().value("sha256").toString().toLatin1(), sha);
}

// The first password differs from the right one in its last character only. It has to be turned
// down by the window itself, with firmware choice still disabled and no connection made to the
// PCS.
TEST_F(OperatorRoad, WrongPasswordThenTheRightOne)
{
    Open();
    StartServer();
    SendPassword(QStringLiteral("QTZ415264"));
    ASSERT_TRUE(WaitForBox(kWrongPassword, 10s)) << Dump();
    EXPECT_FALSE(Button(CTarnelDlg::IDC_CHOOSE_FIRMWARE)->isEnabled());
    // Absence can only be checked after giving a stray connection time to show up, so events are
    // pumped for a while first.
    testing_support::PumpFor(300ms);
    EXPECT_TRUE(sim->WaitForLine("opened from", 100ms).isEmpty()) << "a wrong password reached the PCS";

    // The operator corrects the typo and presses again.
    boxes.shown.clear();
    Authorise();
    // The server started before the wrong attempt is still running, so no second start is needed
    // and its box, cleared above, is not in this list.
    EXPECT_EQ(Texts(), (std::vector<QString>{QString::fromUtf8(kAddressNormal), QString::fromUtf8(kPasswordSent)}));
    const QJsonArray logins = sim->Stop().value("logins").toArray();
    ASSERT_EQ(logins.size(), 1);
    EXPECT_TRUE(logins[0].toObject().value("accepted").toBool());
}

TEST_F(OperatorRoad, SilentPcs)
{
    Open({"--silent"});
    // Batch setting first: no reply within the receive limit.
    WriteDefaultIni(3);
    ConnectBatch();
    QElapsedTimer timer;
    timer.start();
    Click(CTarnelDlg::IDC_BATCH_SETTING);
    ASSERT_TRUE(WaitForBox(kBatchFailed, 20s)) << Dump();
    // The lower bound shows that the tool really waited for a reply and did not fail at once; the
    // upper bound shows that it gave up after a limited time.
    EXPECT_GE(timer.elapsed(), 4500);
    EXPECT_LT(timer.elapsed(), 15000);

    // Send password: one silent attempt per local address of the PC, then the tool ends.
    boxes.shown.clear();
    StartServer();
    // The list is cleared on both sides of StartServer: before, because StartServer expects to
    // find only its own box, and after, so that the exact comparison below covers the password
    // attempt alone.
    boxes.shown.clear();
    timer.restart();
    SendPassword(QStringLiteral("QTZ415263"));
    ASSERT_TRUE(WaitForBox(kCheckFailed, 30s)) << Dump();
    EXPECT_GE(timer.elapsed(), 9000);
    EXPECT_EQ(Texts(), (std::vector<QString>{QString::fromUtf8(kDataReceiveError), QString::fromUtf8(kDataReceiveError),
                                             QString::fromUtf8(kCheckFailed)}));
    EXPECT_TRUE(testing_support::PumpUntil([&] { return !dlg->isVisible(); }, 5s));
    EXPECT_EQ(dlg->ExitCode(), 0);
    const QJsonObject summary = sim->Stop();
    EXPECT_TRUE(summary.value("logins").toArray().isEmpty());
    EXPECT_TRUE(summary.value("writes_accepted").toArray().isEmpty());
}

TEST_F(OperatorRoad, NotInRemoteModeAtTheThirdPair)
{
    Open({"--not-remote-from", "3"});
    const Pairs pairs = WriteDefaultIni(50);
    ConnectBatch();
    Click(CTarnelDlg::IDC_BATCH_SETTING);
    ASSERT_TRUE(WaitForBox(kNotInRemoteMode, 20s)) << Dump();
    EXPECT_EQ(Texts(), std::vector<QString>{QString::fromUtf8(kNotInRemoteMode)});
    const QJsonObject summary = sim->Stop();
    // With refusal from the third request on, registers 4097 and 4100 are accepted and 4103 is
    // refused. The other 47 pairs must appear in neither list.
    EXPECT_EQ(Recorded(summary.value("writes_accepted").toArray()), Pairs(pairs.begin(), pairs.begin() + 2));
    // The batch stops at the refusal: the third pair is the last request.
    EXPECT_EQ(Recorded(summary.value("writes_refused").toArray()), Pairs{pairs[2]});
}

TEST_F(OperatorRoad, PanelResetsMidTransfer)
{
    Open({"--reset-after", "1000000"});
    StartServer();
    Authorise();
    // Larger than what the connection's buffers can hold after the reset point, so the
    // reset reaches the sender while it still has chunks to send.
    const auto [path, sha] = MakeFirmware(qsizetype{16} * 1024 * 1024);
    files.answers.emplace_back(path);
    Click(CTarnelDlg::IDC_CHOOSE_FIRMWARE);
    // Drops the boxes from starting and logging in, so the comparison below shows that the reset
    // produced one box and nothing else.
    boxes.shown.clear();
    Click(CTarnelDlg::IDC_UPDATE_NOW);
    ASSERT_TRUE(WaitForBox(kConnectionDown, 30s)) << Dump();
    EXPECT_EQ(Texts(), std::vector<QString>{QString::fromUtf8(kConnectionDown)});
    // An interrupted transfer must not be reported as sent, even though part of the file has
    // reached the panel.
    EXPECT_FALSE(HasStatusLine(QString::fromUtf8(kBinarySent)));
    // The window is usable again: the same file can be sent once more.
    EXPECT_TRUE(testing_support::PumpUntil([&] { return Button(CTarnelDlg::IDC_UPDATE_NOW)->isEnabled(); }, 5s));
    const QJsonObject panel = sim->Stop().value("panels").toArray().at(0).toObject();
    EXPECT_EQ(panel.value("end").toString(), QStringLiteral("reset"));
    // The panel counted exactly the 1000000 bytes after which it was told to reset, out of
    // 16777216 offered.
    EXPECT_EQ(panel.value("bytes").toInteger(), 1000000);
}

} // namespace

} // namespace tarnel
