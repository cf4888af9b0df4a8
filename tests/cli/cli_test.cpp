/*
 * Runs the command-line program as a child process and judges it from outside: exit code, standard
 * output and error, elapsed time, session log, and what the simulated PCS recorded. RunCli serves
 * the cases that let the program run to its end, while the two signal cases drive a QProcess
 * themselves because they must act in mid-run. A case starts its simulators first, then the
 * program, and stops a simulator to get its summary. Time limits are checked from both sides,
 * which is how waiting in parallel is told from waiting in turn.
 */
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

// Readable failure messages (found by argument lookup, so beside QString).
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QStringList& lines, std::ostream* os)
{
    *os << "[\"" << lines.join(QStringLiteral("\", \"")).toStdString() << "\"]";
}

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// Every case runs tarnel-cli as a child process with its own state and configuration folders, and talks to
// simulated PCS on addresses of 127.0.60.0/24, each case its own, port 502 (the CLI's only Modbus port).
namespace {

// What one run left behind. A run that had to be killed is returned with these defaults, so its
// exit code matches no expected one and its texts are empty.
struct CliRun
{
    int exitCode = -1000; // -1000: it did not end in time, or crashed
    QString out;
    QString err;
    // Counted from just before the process starts, so program start-up is included.
    qint64 ms = 0;

    // Dropping empty parts removes the piece after the final newline; it also means that blank
    // lines in the output are not counted.
    QStringList OutLines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
};

class Cli : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_home.isValid()); }

    QString StateDir() const { return m_home.filePath(QStringLiteral("state")); }
    QString SessionLogPath() const { return StateDir() + QStringLiteral("/tarnel/session.log"); }

    // Truncates, so a case can write the same name again for its next row. The content is flushed
    // when the local QFile is destroyed on return, which is before a caller can start the program
    // on it.
    QString WriteFile(const QString& name, const QByteArray& content) const
    {
        QString path = m_home.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    // Blocks until the program ends or the limit passes. The default of 30 s lies well above the
    // longest run expected here, which is two 5 s reply limits one after the other.
    CliRun RunCli(const QStringList& arguments, std::chrono::milliseconds limit = 30s) const
    {
        QProcess process;
        // Starts from the real environment so that the program still finds its libraries, then
        // replaces just the two folders.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No real home is touched: the session log and the settings live in the case's folder.
        env.insert(QStringLiteral("XDG_STATE_HOME"), StateDir());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        process.setProcessEnvironment(env);
        QElapsedTimer timer;
        timer.start();
        process.start(QStringLiteral(TARNEL_CLI), arguments);
        CliRun run;
        if (!process.waitForFinished(static_cast<int>(limit.count()))) {
            // The second wait collects the killed child before the QProcess goes out of scope.
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.ms = timer.elapsed();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        // After a crash the exit code carries no meaning, so -1000 stays in place while the output
        // read so far is still returned for the failure message.
        if (process.exitStatus() == QProcess::NormalExit)
            run.exitCode = process.exitCode();
        return run;
    }

    QTemporaryDir m_home;
};

// A simulator on ADDRESS:502; the case is skipped when port 502 cannot be bound (it needs root).
#define START_SIM(name, address, ...)                                                                                  \
    PcsSim name(QStringList{QStringLiteral("--listen"), QStringLiteral(address ":502") __VA_OPT__(, ) __VA_ARGS__});   \
    if (!(name).Listening())                                                                                           \
    GTEST_SKIP() << "pcs-sim cannot listen on " address ":502 (port 502 needs root)"

// "ADDRESS  RESULT  N ms" -> {address, result, ms}; an empty address when the line is not of that form.
struct IdentifyLine
{
    QString address;
    QString result;
    // Stays -1 for a line that did not parse. That value would pass an upper limit on its own, so
    // the time checks rely on the address and result having been compared as well.
    int ms = -1;
};

IdentifyLine ParseIdentifyLine(const QString& line)
{
    static const QRegularExpression form(
        QStringLiteral("^(\\S+)\\s+(confirmed|other device|no answer|refused)\\s+(\\d+) ms$"));
    const QRegularExpressionMatch m = form.match(line);
    if (!m.hasMatch())
        return {};
    return {m.captured(1), m.captured(2), m.captured(3).toInt()};
}

TEST_F(Cli, IdentifyReportsEachKindOfPcsInTheOrderGiven)
{
    // The macro declares the simulator as a local variable and may return from the enclosing
    // function through GTEST_SKIP, so it has to stand directly in the test body. The simulator
    // then lives until the end of the case.
    START_SIM(confirmed, "127.0.60.1");
    START_SIM(silent, "127.0.60.2", QStringLiteral("--silent"));
    START_SIM(other, "127.0.60.3", QStringLiteral("--identity"), QStringLiteral("OTHER1"));
    // Nothing listens on 127.0.60.4: the connection is refused.

    const CliRun run =
        RunCli({"identify", "--pcs", "127.0.60.1,127.0.60.2", "--pcs", "127.0.60.3", "--pcs", "127.0.60.4"});
    // One confirmed unit does not make the run a success: the three others are enough for exit
    // code 3.
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    const struct
    {
        const char* address;
        const char* result;
    } expected[] = {{"127.0.60.1", "confirmed"},
                    {"127.0.60.2", "no answer"},
                    {"127.0.60.3", "other device"},
                    {"127.0.60.4", "refused"}};
    // The order is that of the arguments across both --pcs options, although the silent second
    // unit is the last to finish.
    for (int i = 0; i < 4; ++i) {
        const IdentifyLine line = ParseIdentifyLine(lines[i]);
        EXPECT_EQ(line.address, QLatin1String(expected[i].address)) << lines[i].toStdString();
        EXPECT_EQ(line.result, QLatin1String(expected[i].result)) << lines[i].toStdString();
    }
    // The silent one is given up after the 5 s reply limit, no sooner and not much later; the others answer at once.
    const IdentifyLine silentLine = ParseIdentifyLine(lines[1]);
    // 100 ms below the limit allows for timer granularity; the 2 s above it allow for a loaded
    // machine.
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
    // RunCli returns only after the program has ended, so this case starts the process itself and
    // sets up the same two folders.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), StateDir());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TARNEL_CLI), {"identify", "--pcs", "127.0.60.8"});
    ASSERT_TRUE(process.waitForStarted(5000));
    // Once the read is on its way, which the simulator logs.
    ASSERT_FALSE(silent.WaitForLine(QStringLiteral("not answered"), 5s).isEmpty())
        << silent.Lines().join('\n').toStdString();
    QElapsedTimer timer;
    timer.start();
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000));
    // Well before the 5 s reply limit: the read gives up at once.
    EXPECT_LT(timer.elapsed(), 2000);
    // A process killed by the signal itself would count as a crash. A normal exit with 130, which
    // is 128 + 2 for SIGINT, shows that the program handled it.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_TRUE(process.readAllStandardError().contains("stopped"));
}

TEST_F(Cli, ParallelSetsHowManyPcsAreWaitedForAtOnce)
{
    START_SIM(first, "127.0.60.50", QStringLiteral("--silent"));
    START_SIM(second, "127.0.60.51", QStringLiteral("--silent"));
    // With two silent units and a 5 s reply limit, --parallel 2 lets the waits overlap and ends
    // near 5 s, while --parallel 1 adds them up to 10 s. The ranges 4900-9000 and 9800-15000 do
    // not overlap, so neither behaviour can pass for the other.
    const struct
    {
        const char* parallel;
        qint64 atLeastMs;
        qint64 atMostMs;
    } rows[] = {{"2", 4900, 9000}, {"1", 9800, 15000}}; // one reply limit for both, or one after the other
    for (const auto& row : rows) {
        const CliRun run = RunCli({"identify", "--pcs", "127.0.60.50,127.0.60.51", "--parallel", row.parallel});
        EXPECT_EQ(run.exitCode, 3) << row.parallel;
        EXPECT_EQ(run.OutLines().size(), 2) << row.parallel;
        EXPECT_GE(run.ms, row.atLeastMs) << row.parallel;
        EXPECT_LE(run.ms, row.atMostMs) << row.parallel;
    }
}

TEST_F(Cli, IdentifyJsonGivesOneObjectPerPcs)
{
    START_SIM(confirmed, "127.0.60.5");
    START_SIM(other, "127.0.60.6", QStringLiteral("--identity"), QStringLiteral("OTHER1"));

    const CliRun run = RunCli({"identify", "--pcs", "127.0.60.5,127.0.60.6", "--json", "--parallel", "1"});
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    const char* results[] = {"confirmed", "other device"};
    const char* addresses[] = {"127.0.60.5", "127.0.60.6"};
    for (int i = 0; i < 2; ++i) {
        // Each line is parsed alone, so it must be a complete JSON document. An array spread over
        // lines, or a heading between objects, would fail here.
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(lines[i].toUtf8(), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        EXPECT_EQ(object.value("pcs").toString(), QLatin1String(addresses[i]));
        EXPECT_EQ(object.value("result").toString(), QLatin1String(results[i]));
        // The time has to be a JSON number; a text such as "12 ms" would fail.
        EXPECT_TRUE(object.value("ms").isDouble());
    }
}

TEST_F(Cli, PcsFileWithCommentsAndDuplicatesWorks)
{
    START_SIM(confirmed, "127.0.60.7");
    // Covers a comment line, an empty line, a comment after an address, indentation, a repeated
    // address and an address that is commented out. One unit is left, so a single output line and
    // exit code 0 are expected.
    const QString list =
        WriteFile("site.txt", "# the site's units\n\n127.0.60.7   # unit 1\n  127.0.60.7\n# 127.0.60.8 is away\n");

    const CliRun run = RunCli({"identify", "--pcs-file", list});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.OutLines();
    ASSERT_EQ(lines.size(), 1) << run.out.toStdString();
    EXPECT_EQ(ParseIdentifyLine(lines[0]).address, QLatin1String("127.0.60.7"));
    EXPECT_EQ(ParseIdentifyLine(lines[0]).result, QLatin1String("confirmed"));
}

TEST_F(Cli, BatchVerifyReportsWhatTheRegisterHolds)
{
    // Lines alternate between register and value: 300 to 4097, 5 to 4098 and 7 to 4099.
    const QByteArray threeWrites = "4097\n300\n4098\n5\n4099\n7\n";
    // In the first row --alter makes the simulator hold 9 in register 4098 where 5 was written.
    // The writes themselves still succeed, so the setting is reported complete, and it is the
    // read-back that finds 1 of 3 different and turns the exit code to 1.
    const struct
    {
        const char* address;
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
        // Built without START_SIM, which joins the address to ":502" at compile time and so needs
        // a literal; here the address comes from the row.
        PcsSim sim(QStringList{"--listen", QString::fromLatin1(row.address) + ":502"} + row.simArguments);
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
    // 4002 is the third pair, after 4000 and 4001, which is why at least three accepted writes are
    // expected below. Waiting for it also puts the signal in the middle of the work.
    ASSERT_FALSE(sim.WaitForLine(QStringLiteral("write register 4002"), 10s).isEmpty());
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // SIGTERM gives the same 130 as Ctrl+C, not the 143 a shell would report for a process that
    // the signal killed.
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()),
              QStringLiteral("127.0.60.12  Parameter setting stopped\n"));
    // It names as many confirmed writes as the device took, and sent no more (no read-back either).
    const int accepted = static_cast<int>(sim.Stop().value("writes_accepted").toArray().size());
    EXPECT_GE(accepted, 3);
    EXPECT_LT(accepted, 200);
    // The number in the message must equal the simulator's own count. A write that was under way
    // when the signal came therefore has to be finished and counted, or not sent.
    EXPECT_TRUE(process.readAllStandardError().contains(
        QStringLiteral("stopped after %1 confirmed writes").arg(accepted).toUtf8()));
}

TEST_F(Cli, DryRunShowsThePairingShiftOfABlankLineAndConnectsToNothing)
{
    // A listening simulator is what gives the zero connections at the end their meaning; without
    // one, a connection attempt would leave no trace.
    START_SIM(sim, "127.0.60.20");
    // The blank fifth line is a register line like any other: it reads as register 0, and 4099 becomes a value.
    const QString file = WriteFile("default.ini", "4097\n300\n4098\n5\n\n4099\n7\n");

    const CliRun run = RunCli({"batch", "--pcs", "127.0.60.20", "--file", file, "--dry-run"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Pairs are formed by position alone. The seven lines give 1-2, 3-4 and 5-6, and the 7 on the
    // last line has no partner and is not shown as a pair.
    EXPECT_EQ(run.OutLines(),
              (QStringList{"register 4097  value 300  (lines 1-2)", "register 4098  value 5  (lines 3-4)",
                           "register 0  value 4099  (lines 5-6)", "3 pairs; nothing sent"}));
    // The fallback of -1 makes a summary without this entry fail instead of reading as zero
    // connections.
    EXPECT_EQ(sim.Stop().value("connections").toInt(-1), 0);
}

TEST_F(Cli, BadUsageEndsWithExitCode2)
{
    const QString missing = m_home.filePath("no-such-list.txt");
    const QString badList = WriteFile("bad.txt", "127.0.60.30\n127.0.60\n");
    // No simulator is started, since these runs are to end before they contact a PCS. The rows go
    // from a missing or unknown command through unusable addresses, counts and files to options
    // that are absent or not accepted; batch with two addresses is among them, as is an access
    // code given on the command line.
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
        // Errors go to standard error under the program's name and standard output stays empty, so
        // a script that reads the results never takes an error for one.
        EXPECT_TRUE(run.err.startsWith("tarnel-cli: ")) << arguments.join(' ').toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << arguments.join(' ').toStdString() << run.out.toStdString();
    }
    // The file's error names the line.
    EXPECT_TRUE(RunCli({"identify", "--pcs-file", badList}).err.contains("bad.txt:2"));
}

TEST_F(Cli, HelpAndVersion)
{
    // The texts are looked for anywhere in the output, so the wording around them may change while
    // the commands, options and exit codes they name must stay documented.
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
        EXPECT_TRUE(run.err.isEmpty());
    }
}

TEST_F(Cli, LinksNoQtWidgetsNorGui)
{
    // ldd also lists libraries needed by other libraries, so a GUI dependency that comes in
    // indirectly is found too.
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
        // Splitting at newlines leaves an empty piece after the last one.
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_TRUE(document.isObject()) << line.toStdString();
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
    // Two units give two outcomes to log, so a warning for each failed write would appear twice
    // and miss the count of 1 below.
    const CliRun run = RunCli({"identify", "--pcs", "127.0.60.42,127.0.60.43"});

    // The 3 comes from the refused second unit, not from the log.
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    ASSERT_EQ(run.OutLines().size(), 2) << run.out.toStdString();
    EXPECT_EQ(ParseIdentifyLine(run.OutLines()[0]).result, QStringLiteral("confirmed"));
    EXPECT_EQ(ParseIdentifyLine(run.OutLines()[1]).result, QStringLiteral("refused"));
    EXPECT_EQ(run.err.count(QStringLiteral("session log cannot be written")), 1) << run.err.toStdString();
}

} // namespace

} // namespace tarnel
