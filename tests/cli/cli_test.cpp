/*
 * Drives whole runs of tarnel-cli and checks what an operator or a script gets from them: the
 * lines and their order, exit codes, timing, the session log, and what the simulated PCS received.
 * A typical case starts its simulators, writes a list or parameter file into the fixture's folder,
 * runs the command to its end with RunCli and compares. The two signal cases start the process
 * themselves, because they have to act while it runs, and wait for a line of the simulator's log
 * to pick the moment. The report cases need no PCS and read fixture logs instead.
 */
#include "cli_fixture.h"
#include "json_schema.h"
#include "pcs_sim.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill

#include <chrono>
#include <ostream>

namespace tarnel {

using namespace std::chrono_literals;
using cli_testing::Cli;
using cli_testing::CliRun;
using testing_support::PcsSim;

namespace {

// "ADDRESS  RESULT  N ms[  "IDENTITY"]" -> {address, result, ms, identity}; an empty address when the line is
// not of that form.
struct IdentifyLine
{
    QString address;
    QString result;
    // Stays -1 for a line that did not parse; the pattern takes digits without a sign, so no
    // parsed line can give it.
    int ms = -1;
    QString identity;
};

IdentifyLine ParseIdentifyLine(const QString& line)
{
    static const QRegularExpression form(
        QStringLiteral("^(\\S+)\\s+(confirmed|other device|no answer|refused)\\s+(\\d+) ms(?:  \"(.*)\")?$"));
    const QRegularExpressionMatch m = form.match(line);
    if (!m.hasMatch())
        return {};
    return {m.captured(1), m.captured(2), m.captured(3).toInt(), m.captured(4)};
}

TEST_F(Cli, IdentifyReportsEachKindOfPcsInTheOrderGiven)
{
    // The simulators have to listen before the command runs. Each stands for one result: a normal
    // reply, no reply at all, and a reply with another identity.
    START_SIM(confirmed, "127.0.60.1");
    START_SIM(silent, "127.0.60.2", QStringLiteral("--silent"));
    START_SIM(other, "127.0.60.3", QStringLiteral("--identity"), QStringLiteral("OTHER1"));
    // Nothing listens on 127.0.60.4: the connection is refused.

    const CliRun run =
        RunCli({"identify", "--pcs", "127.0.60.1,127.0.60.2", "--pcs", "127.0.60.3", "--pcs", "127.0.60.4"});
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    // Four PCS and the summary. It is an ASSERT because the lines are indexed below.
    ASSERT_EQ(lines.size(), 5) << run.out.toStdString();
    const struct
    {
        const char* address;
        const char* result;
        const char* identity;
    } expected[] = {{"127.0.60.1", "confirmed", "TRQ517"},
                    {"127.0.60.2", "no answer", ""},
                    {"127.0.60.3", "other device", "OTHER1"},
                    {"127.0.60.4", "refused", ""}};
    for (int i = 0; i < 4; ++i) {
        const IdentifyLine line = ParseIdentifyLine(lines[i]);
        EXPECT_EQ(line.address, QLatin1String(expected[i].address)) << lines[i].toStdString();
        EXPECT_EQ(line.result, QLatin1String(expected[i].result)) << lines[i].toStdString();
        EXPECT_EQ(line.identity, QLatin1String(expected[i].identity)) << lines[i].toStdString();
    }
    EXPECT_EQ(lines[4], QStringLiteral("4 PCS: 1 confirmed, 1 no answer, 1 other device, 1 refused"));
    // The silent one is given up after the 5 s reply limit, no sooner and not much later; the others answer at once.
    const IdentifyLine silentLine = ParseIdentifyLine(lines[1]);
    // The lower bound lies 100 ms under the limit, so a timer that fires slightly early does not
    // fail the case, and the upper one leaves room for a busy machine.
    EXPECT_GE(silentLine.ms, 4900);
    EXPECT_LE(silentLine.ms, 7000);
    for (int i : {0, 2, 3})
        EXPECT_LT(ParseIdentifyLine(lines[i]).ms, 2000) << lines[i].toStdString();
    // All four at once: the whole run takes about one reply limit, not the sum.
    EXPECT_GE(run.ms, 4900);
    EXPECT_LE(run.ms, 9000);
}

TEST_F(Cli, CtrlCStopsAnIdentifyThatWaitsForAReply)
{
    START_SIM(silent, "127.0.60.8", QStringLiteral("--silent"));
    // Started by hand, since RunCli returns only when the command has ended. The two folders
    // therefore have to be set here as well, or the run would use the real home's.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), StateDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TARNEL_CLI), {"identify", "--pcs", "127.0.60.8"});
    // This has to be an ASSERT: without a started child processId() is 0, and kill() with 0
    // signals the test's own process group.
    ASSERT_TRUE(process.waitForStarted(5000));
    // Once the read is on its way, which the simulator logs.
    ASSERT_FALSE(silent.WaitForLine(QStringLiteral("not answered"), 5s).isEmpty())
        << silent.Lines().join('\n').toStdString();
    // Started just before the signal, so that the command's start-up does not count towards the
    // time it takes to stop.
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000));
    // Well before the 5 s reply limit: the read gives up at once.
    EXPECT_LT(timer.elapsed(), 2000);
    // NormalExit shows that the program handled the signal and ended by itself; one killed by
    // SIGINT would be reported as CrashExit. 130 is 128 + 2, the shell's convention for SIGINT.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_TRUE(process.readAllStandardError().contains("stopped"));
}

TEST_F(Cli, ParallelSetsHowManyPcsAreWaitedForAtOnce)
{
    START_SIM(first, "127.0.60.50", QStringLiteral("--silent"));
    START_SIM(second, "127.0.60.51", QStringLiteral("--silent"));
    const struct
    {
        const char* parallel;
        qint64 atLeastMs;
        qint64 atMostMs;
    } rows[] = {{"2", 4900, 9000}, {"1", 9800, 15000}}; // one reply limit for both, or one after the other
    // Both PCS are silent, so a run lasts one 5 s reply limit for each turn: one turn with
    // --parallel 2, two turns and about 10 s with 1. The ranges do not overlap (9000 is below
    // 9800), so neither row can pass with the other's behaviour.
    for (const auto& row : rows) {
        const CliRun run = RunCli({"identify", "--pcs", "127.0.60.50,127.0.60.51", "--parallel", row.parallel});
        EXPECT_EQ(run.exitCode, 3) << row.parallel;
        EXPECT_EQ(run.OutLines().size(), 3) << row.parallel; // two PCS and the summary
        EXPECT_GE(run.ms, row.atLeastMs) << row.parallel;
        EXPECT_LE(run.ms, row.atMostMs) << row.parallel;
    }
}

TEST_F(Cli, IdentifyJsonGivesOneObjectPerPcs)
{
    START_SIM(confirmed, "127.0.60.5");
    START_SIM(other, "127.0.60.6", QStringLiteral("--identity"), QStringLiteral("OTHER1"));

    const CliRun run = RunCli({"identify", "--pcs", "127.0.60.5,127.0.60.6", "--json", "--parallel", "1"});
    // A single PCS that is not confirmed is enough for 3, although the other one was.
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    // The stream is checked together with the exit code. Comparing with an empty list, and not
    // just testing for emptiness, makes a failure print the errors themselves.
    EXPECT_EQ(testing_support::JsonStreamErrors(run.out, run.exitCode), QStringList());
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString(); // the run, two PCS, the summary
    const struct
    {
        const char* address;
        const char* outcome;
        const char* identity;
    } expected[] = {{"127.0.60.5", "confirmed", "TRQ517"}, {"127.0.60.6", "other device", "OTHER1"}};
    for (int i = 0; i < 2; ++i) {
        // lines[0] is the run's own object, so the PCS at index i is on line i + 1 and the summary
        // comes at 3.
        const QJsonObject object = QJsonDocument::fromJson(lines[i + 1].toUtf8()).object();
        EXPECT_EQ(object.value("type").toString(), QStringLiteral("identity"));
        EXPECT_EQ(object.value("pcs").toString(), QLatin1String(expected[i].address));
        EXPECT_EQ(object.value("outcome").toString(), QLatin1String(expected[i].outcome));
        EXPECT_EQ(object.value("identity").toString(), QLatin1String(expected[i].identity));
    }
    const QJsonObject summary = QJsonDocument::fromJson(lines[3].toUtf8()).object();
    EXPECT_EQ(summary.value("units").toInt(), 2);
    EXPECT_EQ(summary.value("confirmed").toInt(), 1);
    // The summary repeats the process's exit code, so a reader of the stream alone can tell how
    // the run ended.
    EXPECT_EQ(summary.value("exit").toInt(), 3);
}

TEST_F(Cli, PcsFileWithCommentsAndDuplicatesWorks)
{
    START_SIM(confirmed, "127.0.60.7");
    const QString list =
        WriteFile("site.txt", "# the site's units\n\n127.0.60.7   # unit 1\n  127.0.60.7\n# 127.0.60.8 is away\n");

    const CliRun run = RunCli({"identify", "--pcs-file", list});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    // One PCS and the summary: neither the repeated address nor the one inside a comment adds a
    // line.
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    EXPECT_EQ(ParseIdentifyLine(lines[0]).address, QLatin1String("127.0.60.7"));
    EXPECT_EQ(ParseIdentifyLine(lines[0]).result, QLatin1String("confirmed"));
    // A result that no PCS had is left out of the summary and not shown as 0.
    EXPECT_EQ(lines[1], QStringLiteral("1 PCS: 1 confirmed"));
    // The address given twice is read once, and the operator hears of it.
    EXPECT_EQ(
        run.err,
        QStringLiteral("tarnel-cli: warning: %1:4: 127.0.60.7 was given before (%1:3); it is used once\n").arg(list));
}

TEST_F(Cli, BatchVerifyReportsWhatTheRegisterHolds)
{
    const QByteArray threeWrites = "4097\n300\n4098\n5\n4099\n7\n";
    const struct
    {
        const char* address;
        // With --alter 4098:9 the simulator accepts the 5 but gives 9 when the register is read.
        // The write itself succeeds, and the read-back alone brings the difference to light and
        // the exit code to 1.
        QStringList simArguments;
        QByteArray parameters;
        int exitCode;
        QStringList lines;
    } rows[] = {
        {"127.0.60.10",
         {"--alter", "4098:9"},
         threeWrites,
         1,
         {"127.0.60.10  Parameter setting complete", "register 4098: written 5, read 9",
          "verify: 3 registers read back, 1 differ"}},
        {"127.0.60.11",
         {},
         threeWrites,
         0,
         {"127.0.60.11  Parameter setting complete", "verify: 3 registers read back, 0 differ"}},
        // A register written twice holds the second value: it is read back once and compared with that.
        {"127.0.60.13",
         {},
         "4097\n300\n4097\n301\n",
         0,
         {"127.0.60.13  Parameter setting complete", "verify: 1 register read back, 0 differ"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        // Built without START_SIM, because the macro joins the address to ":502" as string
        // literals and here it is a run-time value.
        PcsSim sim(QStringList{"--listen", QString::fromLatin1(row.address) + ":502"} + row.simArguments);
        // Skipping returns from the whole case, so the rows after this one are not run either.
        if (!sim.Listening())
            GTEST_SKIP() << "pcs-sim cannot listen on port 502 (it needs root)";
        const QString file = WriteFile("default.ini", row.parameters);
        const CliRun run = RunCli({"batch", "--pcs", row.address, "--file", file, "--verify"});
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
        EXPECT_EQ(run.OutLines(), row.lines);
        // Every write did reach the device.
        EXPECT_EQ(sim.Stop().value("writes_accepted").toArray().size(), row.parameters.count('\n') / 2);
    }
}

TEST_F(Cli, SigtermStopsABatchBetweenTwoWrites)
{
    START_SIM(sim, "127.0.60.12");
    // Registers 4000 to 4199, each with its index as value, so a register number in the
    // simulator's log tells how far the batch has come.
    QByteArray parameters;
    for (int i = 0; i < 200; ++i) // 100 ms after each write: 20 s in all
        parameters += QByteArray::number(4000 + i) + "\n" + QByteArray::number(i) + "\n";
    const QString file = WriteFile("default.ini", parameters);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), StateDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TARNEL_CLI), {"batch", "--pcs", "127.0.60.12", "--file", file, "--verify"});
    ASSERT_TRUE(process.waitForStarted(5000));
    // Register 4002 is the third write. Waiting for it puts the signal in the middle of the batch,
    // which is why at least 3 and fewer than 200 writes are expected below.
    ASSERT_FALSE(sim.WaitForLine(QStringLiteral("write register 4002"), 10s).isEmpty());
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // SIGTERM ends with the same 130 as Ctrl+C, and not with the 143 that 128 + 15 would give; a
    // script sees one code for "stopped".
    EXPECT_EQ(process.exitCode(), 130);
    // The complete output: although --verify was given, no verify line follows a batch that was
    // stopped.
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()),
              QStringLiteral("127.0.60.12  Parameter setting stopped\n"));
    // It names as many confirmed writes as the device took, and sent no more (no read-back either).
    const int accepted = static_cast<int>(sim.Stop().value("writes_accepted").toArray().size());
    EXPECT_GE(accepted, 3);
    EXPECT_LT(accepted, 200);
    // The number comes from the simulator and is looked for in the command's own message, so a
    // write that was sent but left out of the count would show as a difference.
    EXPECT_TRUE(process.readAllStandardError().contains(
        QStringLiteral("stopped after %1 confirmed writes").arg(accepted).toUtf8()));
}

TEST_F(Cli, DryRunShowsThePairingShiftOfABlankLineAndConnectsToNothing)
{
    // Started only to prove that nobody connects to it; its count is read at the end, after both
    // runs.
    START_SIM(sim, "127.0.60.20");
    // Read as the window does, the blank fifth line is a register line like any other: it reads as register 0,
    // 4099 becomes a value, and the last line is a register without a value.
    const QString file = WriteFile("default.ini", "4097\n300\n4098\n5\n\n4099\n7\n");

    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.20", "--file", file, "--dry-run", "--as-window"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.OutLines(),
              (QStringList{"register 4097  value 300  (lines 1-2)", "register 4098  value 5  (lines 3-4)",
                           "register 0  value 4099  (lines 5-6)  line 5 `` reads as 0",
                           "line 7 `7`: a register without a value line is not written", "3 pairs; nothing sent"}));
    // Read strictly, the same file is refused at its blank line.
    const CliRun strict = RunCli({"batch", "--pcs", "127.0.60.20", "--file", file, "--dry-run"});
    EXPECT_EQ(strict.exitCode, 2);
    // The whole file is judged before anything is printed: the two good pairs above the blank line
    // do not appear.
    EXPECT_TRUE(strict.out.isEmpty()) << strict.out.toStdString();
    EXPECT_TRUE(
        strict.err.startsWith(QStringLiteral("tarnel-cli: %1:5: a blank line where a register should be").arg(file)))
        << strict.err.toStdString();
    // The default of -1 keeps a summary without this field from passing as 0 connections.
    EXPECT_EQ(sim.Stop().value("connections").toInt(-1), 0);
}

TEST_F(Cli, BadUsageEndsWithExitCode2)
{
    const QString missing = m_home.filePath("no-such-list.txt");
    const QString badList = WriteFile("bad.txt", "127.0.60.30\n127.0.60\n");
    // The first row is a run with no arguments at all. Code 2 also shows that an identify row was
    // turned down early: had it tried a PCS that does not answer, it would have ended with 3.
    const QStringList rows[] = {
        {},
        {"frobnicate"},
        {"identify", "--bogus"},
        {"identify"},
        {"identify", "--pcs", "127.0.60.300"},
        {"identify", "--pcs", "0.0.0.0"},
        {"identify", "--pcs", "127.0.60.30", "--parallel", "0"},
        {"identify", "--pcs-file", missing},
        {"identify", "--pcs-file", badList},
        {"identify", "127.0.60.30"},
        {"batch", "--file", "default.ini"},
        {"batch", "--pcs", "127.0.60.30"},
        {"batch", "--pcs", "127.0.60.30", "--file", m_home.filePath("no-such.ini")},
        {"batch", "--pcs", "127.0.60.30,127.0.60.31", "--file", "default.ini"},
        {"batch", "--access-code", "QTZ415263"},
    };
    for (const QStringList& arguments : rows) {
        const CliRun run = RunCli(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString() << "\n" << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith("tarnel-cli: ")) << arguments.join(' ').toStdString() << run.err.toStdString();
        // Errors go to standard error alone, so a script that reads standard output does not take
        // one for a result.
        EXPECT_TRUE(run.out.isEmpty()) << arguments.join(' ').toStdString() << run.out.toStdString();
    }
    // The file's error names the line.
    EXPECT_TRUE(RunCli({"identify", "--pcs-file", badList}).err.contains("bad.txt:2"));
}

TEST_F(Cli, HelpAndVersion)
{
    const struct
    {
        QStringList arguments;
        QStringList mentions;
    } rows[] = {
        {{"--help"}, {"identify", "update", "batch", "Examples:", "Exit codes:", "130"}},
        {{"identify", "--help"},
         {"--pcs", "--pcs-file", "--parallel", "--json", "tarnel-cli identify --pcs", "Exit codes:"}},
        {{"batch", "--help"}, {"--file", "--verify", "--dry-run", "tarnel-cli batch --pcs", "Exit codes:"}},
        {{"--version"}, {"tarnel-cli " PROJECT_VERSION_TEXT}},
    };
    for (const auto& row : rows) {
        const CliRun run = RunCli(row.arguments);
        EXPECT_EQ(run.exitCode, 0) << row.arguments.join(' ').toStdString();
        for (const QString& text : row.mentions)
            EXPECT_TRUE(run.out.contains(text)) << row.arguments.join(' ').toStdString() << ": " << text.toStdString();
        // Help that was asked for is a result and no error, so it goes to standard output, where
        // it can be piped, and leaves standard error empty.
        EXPECT_TRUE(run.err.isEmpty());
    }
}

TEST_F(Cli, LinksNoQtWidgetsNorGui)
{
    // ldd also lists libraries that come in through other libraries, so an indirect dependency on
    // Widgets or Gui is caught as well as a direct one.
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {QStringLiteral(TARNEL_CLI)});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const QString out = QString::fromUtf8(ldd.readAllStandardOutput());
    ASSERT_TRUE(out.contains("libQt6Core")) << out.toStdString(); // ldd did read it
    EXPECT_FALSE(out.contains("libQt6Widgets")) << out.toStdString();
    EXPECT_FALSE(out.contains("libQt6Gui")) << out.toStdString();
}

TEST_F(Cli, SessionLogHoldsEveryOutcomeAsJsonAndNoAccessCode)
{
    START_SIM(sim, "127.0.60.40");
    const QString file = WriteFile("default.ini", "4097\n300\n");
    EXPECT_EQ(RunCli({"identify", "--pcs", "127.0.60.40,127.0.60.41"}).exitCode, 3);
    EXPECT_EQ(RunCli({"batch", "--pcs", "127.0.60.40", "--file", file, "--verify"}).exitCode, 0);

    QFile log(SessionLogPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << SessionLogPath().toStdString();
    const QByteArray content = log.readAll();
    QStringList events;
    for (const QByteArray& line : content.split('\n')) {
        // Splitting after the final newline leaves an empty last piece, which is not a log line.
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_TRUE(document.isObject()) << line.toStdString();
        // Each event is reduced to "event:pcs:result", with an empty part for a missing field. The
        // checks below look for single entries, so further events in the log do not disturb them.
        events << document.object().value("event").toString() + ":" + document.object().value("pcs").toString() + ":" +
                      document.object().value("result").toString();
    }
    EXPECT_TRUE(events.contains("identity:127.0.60.40:confirmed")) << events.join(' ').toStdString();
    EXPECT_TRUE(events.contains("identity:127.0.60.41:refused")) << events.join(' ').toStdString();
    EXPECT_TRUE(events.contains("batch-ended:127.0.60.40:complete")) << events.join(' ').toStdString();
    // The access code, and the login string it begins, never reach the log.
    EXPECT_FALSE(content.contains("QTZ415263"));
    EXPECT_FALSE(content.contains("QTZ415263127.0.60.40"));
}

TEST_F(Cli, ALogThatCannotBeWrittenWarnsOnceAndStopsNothing)
{
    START_SIM(sim, "127.0.60.42");
    // The state folder is a file: no tarnel/ folder, so no log, can be made in it.
    WriteFile("state", "not a folder");
    // Two PCS mean at least two outcomes to log, which is what gives the count of 1 below its
    // meaning: a warning for each failed entry would show up as more.
    const CliRun run = RunCli({"identify", "--pcs", "127.0.60.42,127.0.60.43"});

    // The 3 comes from the PCS that refused and not from the log: a log that cannot be written
    // leaves the exit code as it would have been.
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    ASSERT_EQ(run.OutLines().size(), 3) << run.out.toStdString();
    EXPECT_EQ(ParseIdentifyLine(run.OutLines()[0]).result, QStringLiteral("confirmed"));
    EXPECT_EQ(ParseIdentifyLine(run.OutLines()[1]).result, QStringLiteral("refused"));
    EXPECT_EQ(run.err.count(QStringLiteral("session log cannot be written")), 1) << run.err.toStdString();
}

// `tarnel-cli report` over the fixture logs of tests/session/fleet_logs (site-a.log: three units of one site;
// site-b.log: the window on a laptop and a second site, its last line cut by a power loss).
QString FleetLog(const char* name)
{
    return QStringLiteral(TARNEL_FLEET_LOGS "/") + QLatin1String(name);
}

// In the order in which report gives its rows, so an index here is also the row's place in the
// output after the header or the run object.
const QStringList kFleetPcs{"10.1.0.11", "10.1.0.12", "10.1.0.13", "10.2.0.11", "10.2.0.12", "10.2.0.13"};

TEST_F(Cli, ReportGivesTheSameRowsAsATableAsCsvAndAsJson)
{
    const QStringList logs{FleetLog("site-a.log"), FleetLog("site-b.log")};

    const CliRun text = RunCli(QStringList{"report"} + logs);
    EXPECT_EQ(text.exitCode, 0) << text.err.toStdString();
    EXPECT_EQ(text.err.trimmed(), QStringLiteral("tarnel-cli: warning: skipped 1 malformed line"));
    const QStringList lines = text.OutLines();
    ASSERT_EQ(lines.size(), 1 + kFleetPcs.size()) << text.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("PCS"))) << lines[0].toStdString();
    for (qsizetype i = 0; i < kFleetPcs.size(); ++i)
        EXPECT_EQ(lines[i + 1].section(QLatin1Char(' '), 0, 0), kFleetPcs[i]) << lines[i + 1].toStdString();
    // Columns line up: each row's outcome starts where the header's does.
    const qsizetype outcome = lines[0].indexOf(QStringLiteral("OUTCOME"));
    EXPECT_EQ(lines[5].indexOf(QStringLiteral("pcs failed")), outcome) << lines[5].toStdString();
    // The table shows just the first 16 characters of a hash, with a space on either side; the CSV
    // below gives all 64.
    EXPECT_TRUE(lines[5].contains(QStringLiteral(" a056773109bb37b2 "))) << lines[5].toStdString();

    const CliRun csv = RunCli(QStringList{"report", "--csv"} + logs);
    EXPECT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    EXPECT_TRUE(csv.err.contains(QStringLiteral("skipped 1 malformed line"))) << csv.err.toStdString();
    const QStringList rows = csv.OutLines();
    ASSERT_EQ(rows.size(), 1 + kFleetPcs.size()) << csv.out.toStdString();
    EXPECT_EQ(rows[0],
              QStringLiteral("pcs,outcome,detail,firmware,firmware_sha256,size,bytes,sha256,panel,time,host,"
                             "log_run,identity_outcome,identity,identity_ms,identity_time,identity_host,key_id,"
                             "trusted_comment,approved"));
    // Fields 0 to 8 are the nine from pcs to panel, the empty detail included. Cutting at commas
    // works because none of these values contains one; the detail checked next has a semicolon.
    EXPECT_EQ(rows[2].section(QLatin1Char(','), 0, 8),
              QStringLiteral("10.1.0.12,updated,,pcs-v2.bin,"
                             "a056773109bb37b2d09f8a60db88af50f844e95c5082812fb431f4771cfbcf93,2097152,2097152,"
                             "a056773109bb37b2d09f8a60db88af50f844e95c5082812fb431f4771cfbcf93,10.1.0.22:40300"));
    EXPECT_EQ(rows[5].section(QLatin1Char(','), 0, 2),
              QStringLiteral("10.2.0.12,pcs failed,no answer to the identity read; login not sent"));

    const CliRun json = RunCli(QStringList{"report", "--json"} + logs);
    EXPECT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_TRUE(json.err.contains(QStringLiteral("skipped 1 malformed line"))) << json.err.toStdString();
    EXPECT_EQ(testing_support::JsonStreamErrors(json.out, 0), QStringList());
    // The run, a row per PCS, the warning, the summary.
    const QStringList objects = json.OutLines();
    // With six PCS that is nine objects: the run at 0, rows at 1 to 6, the warning at 7 and the
    // summary at 8. The indexes below rely on it.
    ASSERT_EQ(objects.size(), 1 + kFleetPcs.size() + 2) << json.out.toStdString();
    for (qsizetype i = 0; i < kFleetPcs.size(); ++i) {
        const QJsonObject row = QJsonDocument::fromJson(objects[i + 1].toUtf8()).object();
        EXPECT_EQ(row.value("type").toString(), QStringLiteral("row"));
        EXPECT_EQ(row.value("pcs").toString(), kFleetPcs[i]);
    }
    const QJsonObject warning = QJsonDocument::fromJson(objects[objects.size() - 2].toUtf8()).object();
    EXPECT_EQ(warning.value("level").toString(), QStringLiteral("warning"));
    EXPECT_EQ(warning.value("message").toString(), QStringLiteral("skipped 1 malformed line"));
    // Index 4 is the fourth PCS, 10.2.0.11.
    const QJsonObject row = QJsonDocument::fromJson(objects[4].toUtf8()).object();
    EXPECT_EQ(row.value("outcome").toString(), QStringLiteral("updated"));
    EXPECT_EQ(row.value("bytes").toInteger(), 2097152);
    EXPECT_EQ(row.value("host").toString(), QStringLiteral("site-b"));
    EXPECT_EQ(row.value("identity_outcome").toString(), QStringLiteral("confirmed"));
    const QJsonObject summary = QJsonDocument::fromJson(objects.back().toUtf8()).object();
    EXPECT_EQ(summary.value("type").toString(), QStringLiteral("summary"));
    EXPECT_EQ(summary.value("command").toString(), QStringLiteral("report"));
    EXPECT_EQ(summary.value("units").toInt(), kFleetPcs.size());
    // This count and the malformed one come from the content of the two fixture logs and have to
    // follow any change to them.
    EXPECT_EQ(summary.value("lines").toInt(), 38);
    EXPECT_EQ(summary.value("malformed").toInt(), 1);
    EXPECT_EQ(summary.value("exit").toInt(), 0);
}

TEST_F(Cli, ReportReadsThisMachinesLogWithItsOlderFiles)
{
    // The case's folder is new, so there is no log yet. This has to run before the files are
    // copied in.
    const CliRun none = RunCli({"report"});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.err.contains(QStringLiteral("no session log at ") + SessionLogPath())) << none.err.toStdString();

    // QFile::copy does not create folders, so the log's folder has to exist first.
    ASSERT_TRUE(QDir().mkpath(StateDir() + QStringLiteral("/tarnel")));
    ASSERT_TRUE(QFile::copy(FleetLog("site-a.log"), SessionLogPath() + QStringLiteral(".1")));
    ASSERT_TRUE(QFile::copy(FleetLog("site-b.log"), SessionLogPath()));
    const CliRun run = RunCli({"report", "--csv"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList pcs;
    for (const QString& line : run.OutLines().mid(1))
        pcs << line.section(QLatin1Char(','), 0, 0);
    // The same six PCS in the same order as when both logs are named: the .1 file is found beside
    // the current log without being given.
    EXPECT_EQ(pcs, kFleetPcs);
    // Reading is all it does: nothing is added to the log.
    QFile log(SessionLogPath());
    // Other commands append their events to this very path; an unchanged size shows that report
    // does not.
    EXPECT_EQ(log.size(), QFile(FleetLog("site-b.log")).size());
}

TEST_F(Cli, ReportRefusesWhatItCannotRead)
{
    const struct
    {
        QStringList arguments;
        const char* error;
    } rows[] = {
        {{"--since", "yesterday"}, "--since: \"yesterday\" is not an ISO date or time"},
        {{"--csv", "--json"}, "give --csv or --json, not both"},
        {{"no-such.log"}, "no-such.log: No such file or directory"},
        {{"--sine", "2026-12-16"}, "Unknown option 'sine'"},
        {{"--since", "2026-12-16", "--since", "2026-12-17"}, "--since is given 2 times"},
        {{"no-such.log", "--json"}, "no-such.log: No such file or directory"},
    };
    // Each run is given a readable log first, so its failure is down to the row's own arguments.
    // The no-such.log rows also show that one unreadable file refuses the whole report and not
    // just its own part.
    for (const auto& row : rows) {
        const CliRun run = RunCli(QStringList{"report", FleetLog("site-a.log")} + row.arguments);
        EXPECT_EQ(run.exitCode, 2) << row.error;
        EXPECT_TRUE(run.err.contains(QLatin1String(row.error))) << run.err.toStdString();
        // With --json the run and its error, and no row; without it nothing on standard output.
        if (row.arguments.contains(QStringLiteral("--json"))) {
            // The row that gives --csv and --json together comes this way too: its error is also
            // expected as a JSON stream, one that agrees with exit code 2.
            EXPECT_EQ(testing_support::JsonStreamErrors(run.out, 2), QStringList());
            EXPECT_FALSE(run.out.contains(QStringLiteral("\"type\":\"row\""))) << run.out.toStdString();
        } else {
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        }
    }
}

} // namespace

} // namespace tarnel
