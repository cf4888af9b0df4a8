/*
 * Runs the update command end to end against simulated PCS and compares three accounts of the same
 * rollout: the program's JSON objects, the simulators' summaries and the session log. A case makes
 * a firmware file, starts the simulators, runs the program, waits until a panel has finished
 * reading, and only then stops its simulator for the summary. The fixture holds the file's digest
 * and size, which both sides must report for a complete transfer. The failure cases each expect
 * their own exit code and check that the units after the failed one were never contacted.
 */
#include "panel_client.h"
#include "pcs_sim.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// `tarnel-cli update` against simulated PCS on 127.0.61.N:502, each with its panel
// coming from the PCS's own address. Run by run_in_namespace.sh: port 6000 and 502
// are this case's alone there.
namespace {

class CliUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running. Outside the namespace, port 6000
        // could belong to another program, and the bridge b0 that one case adds addresses to would
        // not be the test's own.
        if (qEnvironmentVariable("TARNEL_IN_NAMESPACE") != QStringLiteral("1"))
            GTEST_SKIP() << "runs only inside its own network namespace";
        ASSERT_TRUE(m_dir.isValid());
    }

    // A firmware of `mebibytes` MiB of random bytes; its path. `m_digest` is its SHA-256 in hex.
    QString MakeFirmware(int mebibytes)
    {
        QString path = m_dir.filePath(QStringLiteral("pcs.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The fixed seed gives the same file on each run, so a failure can be repeated. Random
        // content makes a lost, repeated or swapped piece change the digest, which a file of equal
        // bytes would hide.
        std::mt19937 random(61);
        // Left uninitialised because the loop fills the whole block before it is written.
        QByteArray block(1 << 20, Qt::Uninitialized);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (int m = 0; m < mebibytes; ++m) {
            for (char& c : block)
                c = static_cast<char>(random());
            file.write(block);
            hash.addData(block);
        }
        m_digest = QString::fromLatin1(hash.result().toHex());
        // Widened before the shift, so the size is computed in 64 bits: 4 MiB gives 4 << 20 =
        // 4194304.
        m_size = qint64{mebibytes} << 20;
        return path;
    }

    // A simulated PCS on 127.0.61.`n`:502 whose panel comes from 127.0.61.`n` (from 127.0.0.1 when not
    // `ownPanelAddress`).
    static std::unique_ptr<PcsSim> StartSim(int n, const QStringList& extra = {}, bool ownPanelAddress = true)
    {
        return StartSimAt(QStringLiteral("127.0.61.%1").arg(n), extra, ownPanelAddress);
    }

    static std::unique_ptr<PcsSim> StartSimAt(const QString& address, const QStringList& extra = {},
                                              bool ownPanelAddress = true)
    {
        QStringList args{QStringLiteral("--listen"), address + QStringLiteral(":502")};
        if (ownPanelAddress)
            args << QStringLiteral("--panel-from") << address;
        // The case's own options come last, after the address options.
        auto sim = std::make_unique<PcsSim>(args + extra);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // A simulator that is not listening is reported and still handed back.
        EXPECT_TRUE(sim->Listening());
        return sim;
    }

    // Starts the CLI with its state and settings in the test's folder.
    void StartCli(const QStringList& args)
    {
        // Returns as soon as the process runs, so that a case can act on it before FinishCli. If
        // it does not start, the assertion leaves just this method, and FinishCli then reports -1
        // because there is nothing to wait for.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_cli.setProcessEnvironment(env);
        m_cli.setProgram(QStringLiteral(TARNEL_CLI));
        m_cli.setArguments(QStringList{QStringLiteral("update")} + args);
        // Started before the process, so m_seconds covers the program's start-up as well.
        m_timer.start();
        m_cli.start();
        ASSERT_TRUE(m_cli.waitForStarted(5000));
    }

    // Waits for the CLI to end: its exit code, -1 when it did not end within `limit`.
    int FinishCli(std::chrono::milliseconds limit = 120s)
    {
        // On a time-out the process is killed and the method returns early, leaving m_seconds,
        // m_stderr and m_objects without this run's data.
        if (!m_cli.waitForFinished(static_cast<int>(limit.count()))) {
            m_cli.kill();
            m_cli.waitForFinished(5000);
            return -1;
        }
        m_seconds = static_cast<double>(m_timer.elapsed()) / 1000.0;
        m_stderr = QString::fromLocal8Bit(m_cli.readAllStandardError());
        // One JSON object per line. A line that is not an object is kept as an empty one, and
        // since it has no type, Objects does not find it. The list grows with each call and is not
        // cleared, which suits one run per case.
        for (const QByteArray& line : m_cli.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                m_objects.push_back(QJsonDocument::fromJson(line).object());
        // A crash gives -1, the same as a time-out, so neither can be mistaken for one of the
        // program's own codes.
        return m_cli.exitStatus() == QProcess::NormalExit ? m_cli.exitCode() : -1;
    }

    int RunCli(const QStringList& args)
    {
        StartCli(args);
        return FinishCli();
    }

    // The CLI's JSON objects of `type` for `pcs`.
    std::vector<QJsonObject> Objects(const QString& type, const QString& pcs = {}) const
    {
        // Keeps the order in which the program printed the objects, which some cases use to check
        // the order of the units. An empty `pcs` matches each unit, and also objects such as the
        // summary that are looked up without naming one.
        std::vector<QJsonObject> found;
        for (const QJsonObject& o : m_objects)
            if (o.value(QStringLiteral("type")).toString() == type &&
                (pcs.isEmpty() || o.value(QStringLiteral("pcs")).toString() == pcs))
                found.push_back(o);
        return found;
    }

    // The summary of a simulator once its panel has read what was handed to it: the CLI hands bytes to the
    // connection, and the panel may still be reading them when the CLI has ended.
    static QJsonObject SummaryAfter(PcsSim& sim, const QString& panelEnd)
    {
        // The text is matched within the simulator's log lines. A miss is recorded as a failure,
        // but the summary is still returned so that the remaining checks can show what did arrive.
        EXPECT_FALSE(sim.WaitForLine(panelEnd, 60s).isEmpty()) << panelEnd.toStdString();
        return sim.Stop();
    }

    QString SessionLog() const
    {
        QFile file(m_dir.filePath(QStringLiteral("state/tarnel/session.log")));
        // A log that does not exist reads as empty text, in which nothing is found. A check that
        // something is absent from it therefore needs a check beside it that something is present.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    QString m_digest;
    qint64 m_size = 0;
    // Declared after m_dir, so it is destroyed first: a program still running after a failed
    // assertion is ended before its state folder is removed.
    QProcess m_cli;
    QElapsedTimer m_timer;
    double m_seconds = 0;
    QString m_stderr;
    std::vector<QJsonObject> m_objects;
};

QString Pcs(int n)
{
    return QStringLiteral("127.0.61.%1").arg(n);
}

TEST_F(CliUpdate, DeliversTheFileToEachUnitsPanelExactly)
{
    const QString firmware = MakeFirmware(4);
    // The simulators stay alive in this list for the whole case, because their summaries are read
    // after the program has ended.
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (int n = 1; n <= 3; ++n)
        sims.push_back(StartSim(n));

    // Units are given both as a comma list and by a repeated option, and the two forms must add up
    // to three units.
    EXPECT_EQ(RunCli({"--pcs", "127.0.61.1,127.0.61.2", "--pcs", "127.0.61.3", "--firmware", firmware, "--timeout",
                      "20", "--settle", "20", "--json"}),
              0)
        << m_stderr.toStdString();

    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const QJsonObject summary =
            SummaryAfter(*sims[static_cast<std::size_t>(n - 1)], QStringLiteral("panel 1: closed by the PC"));
        const QJsonArray logins = summary.value(QStringLiteral("logins")).toArray();
        ASSERT_EQ(logins.size(), 1);
        // The login named the address the CLI's connection came from, where it listened.
        EXPECT_EQ(logins[0].toObject().value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
        const QJsonArray panels = summary.value(QStringLiteral("panels")).toArray();
        ASSERT_EQ(panels.size(), 1);
        const QJsonObject simPanel = panels[0].toObject();
        const std::vector<QJsonObject> reported = Objects(QStringLiteral("panel"), Pcs(n));
        ASSERT_EQ(reported.size(), 1u);
        const QJsonObject& cliPanel = reported[0];
        // Both sides must name the same connection: what the program calls the panel is the
        // simulated panel's own local end.
        EXPECT_EQ(cliPanel.value(QStringLiteral("panel")).toString(),
                  simPanel.value(QStringLiteral("local")).toString());
        EXPECT_EQ(cliPanel.value(QStringLiteral("end")).toString(), QStringLiteral("completed"));
        // The size is compared twice, once as the panel received it and once as the program
        // reports having handed it over. Either could be wrong alone, for instance if the program
        // counted bytes that never arrived.
        EXPECT_EQ(simPanel.value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(cliPanel.value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(simPanel.value(QStringLiteral("sha256")).toString(), m_digest);
        EXPECT_EQ(cliPanel.value(QStringLiteral("sha256")).toString(), m_digest);
        EXPECT_GT(cliPanel.value(QStringLiteral("mbps")).toDouble(), 0.0);
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(n));
        ASSERT_EQ(unit.size(), 1u);
        EXPECT_EQ(unit[0].value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    }
    const std::vector<QJsonObject> summary = Objects(QStringLiteral("summary"));
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].value(QStringLiteral("updated")).toInt(), 3);

    // The log has the masked login only: never the access code.
    const QString log = SessionLog();
    // One event per unit, and the counts also prove that the log was read at all, which the
    // absence check on the access code depends on.
    EXPECT_EQ(log.count(QStringLiteral("\"event\":\"login-sent\"")), 3);
    // Nine asterisks take the place of the nine characters of the code, and the address after them
    // stays readable.
    EXPECT_TRUE(log.contains(QStringLiteral("*********127.0.0.1")));
    EXPECT_FALSE(log.contains(QStringLiteral("QTZ415263")));
    EXPECT_EQ(log.count(QStringLiteral("\"event\":\"transfer-ended\"")), 3);
}

TEST_F(CliUpdate, OnABridgeEachLoginNamesTheAddressItsConnectionCameFrom)
{
    // Three addresses of the namespace's bridge rather than loopback: the login must name the address
    // the PCS saw the CLI's connection come from, and the CLI must listen there.
    const QStringList addresses{"10.77.0.11", "10.77.0.12", "10.77.0.13"};
    // The addresses are not removed again, and ip refuses to add one that is already there, so
    // this case can run once in a given namespace.
    for (const QString& address : addresses)
        ASSERT_EQ(QProcess::execute(QStringLiteral("ip"), {"addr", "add", address + "/24", "dev", "b0"}), 0);
    const QString firmware = MakeFirmware(2);
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (const QString& address : addresses)
        sims.push_back(StartSimAt(address));

    EXPECT_EQ(RunCli({"--pcs", addresses.join(','), "--firmware", firmware, "--settle", "20", "--json"}), 0)
        << m_stderr.toStdString();

    for (qsizetype i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i].toStdString());
        PcsSim& sim = *sims[static_cast<std::size_t>(i)];
        const QString opened = sim.WaitForLine(QStringLiteral("opened from "), 5s);
        const QString from = opened.mid(opened.indexOf(QStringLiteral("opened from ")) + 12).section(':', 0, 0);
        EXPECT_TRUE(from.startsWith(QStringLiteral("10.77.0."))) << opened.toStdString();
        const QJsonObject summary = SummaryAfter(sim, QStringLiteral("panel 1: closed by the PC"));
        const QJsonArray logins = summary.value(QStringLiteral("logins")).toArray();
        ASSERT_EQ(logins.size(), 1);
        EXPECT_EQ(logins[0].toObject().value(QStringLiteral("address")).toString(), from);
        const QJsonArray panels = summary.value(QStringLiteral("panels")).toArray();
        ASSERT_EQ(panels.size(), 1);
        // The panel connects to the address it was given in the login, so this shows that the
        // program was listening on port 6000 there and not just on loopback.
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("server")).toString(), from + QStringLiteral(":6000"));
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    }
}

TEST_F(CliUpdate, APanelThatJoinedForAnEarlierUnitGetsNothingMore)
{
    // Every panel comes from 127.0.0.1, so only the order of joining tells whose it is. The first unit
    // has two panels: the second one is still connected when the next unit logs in.
    const QString firmware = MakeFirmware(2);
    // The final false leaves out --panel-from, which is what makes the panels of both units share
    // one source address.
    std::unique_ptr<PcsSim> first = StartSim(51, {"--panels", "2"}, false);
    std::unique_ptr<PcsSim> second = StartSim(52, {}, false);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.51,127.0.61.52", "--firmware", firmware, "--settle", "20", "--json"}), 0)
        << m_stderr.toStdString();

    // Looked for before the summary is taken, because SummaryAfter stops the simulator, and the
    // panel that got nothing must first have been closed by the program.
    EXPECT_FALSE(first->WaitForLine(QStringLiteral("closed by the PC after 0 bytes"), 30s).isEmpty());
    const QJsonArray firstPanels = SummaryAfter(*first, QStringLiteral("closed by the PC after %1 bytes").arg(m_size))
                                       .value(QStringLiteral("panels"))
                                       .toArray();
    ASSERT_EQ(firstPanels.size(), 2);
    QList<qint64> bytes;
    for (const auto& panel : firstPanels)
        bytes << panel.toObject().value(QStringLiteral("bytes")).toInteger();
    // Which of the two panels gets the file is not fixed, so the counts are sorted before the
    // comparison: 0 and then 2097152 for 2 MiB.
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, (QList<qint64>{0, m_size})); // the file once, to one of them
    const QJsonArray secondPanels =
        SummaryAfter(*second, QStringLiteral("panel 1: closed by the PC")).value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(secondPanels.size(), 1);
    EXPECT_EQ(secondPanels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    // One report per unit. The extra panel that received nothing has none of its own.
    EXPECT_EQ(Objects(QStringLiteral("panel")).size(), 2u);
}

TEST_F(CliUpdate, ASilentPcsStopsTheRolloutAndLeavesTheRestUntouched)
{
    const QString firmware = MakeFirmware(2);
    std::vector<std::unique_ptr<PcsSim>> sims;
    sims.push_back(StartSim(11));
    sims.push_back(StartSim(12, {"--silent"}));
    sims.push_back(StartSim(13));

    EXPECT_EQ(
        RunCli({"--pcs", "127.0.61.11,127.0.61.12,127.0.61.13", "--firmware", firmware, "--settle", "20", "--json"}), 3)
        << m_stderr.toStdString();
    // The identity read gives up after its 5 s reply limit, not long after.
    EXPECT_GE(m_seconds, 5.0);
    // Generous, because the time also includes the first unit's transfer and its return before the
    // silent unit is reached.
    EXPECT_LT(m_seconds, 60.0);

    const QJsonObject first = SummaryAfter(*sims[0], QStringLiteral("panel 1: closed by the PC"));
    EXPECT_EQ(first.value(QStringLiteral("panels")).toArray()[0].toObject().value(QStringLiteral("sha256")).toString(),
              m_digest);
    const QJsonObject silent = sims[1]->Stop();
    // The silent unit must not have been logged in to: the identity read comes before the login,
    // and its failure ends the work on that unit.
    EXPECT_TRUE(silent.value(QStringLiteral("logins")).toArray().isEmpty());
    const QJsonObject untouched = sims[2]->Stop();
    EXPECT_EQ(untouched.value(QStringLiteral("connections")).toInt(), 0);
    EXPECT_TRUE(untouched.value(QStringLiteral("logins")).toArray().isEmpty());

    // Gives an empty text unless there is exactly one report for the unit, so a missing or a
    // doubled report fails the comparisons below.
    const auto result = [&](int n) {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(n));
        return unit.size() == 1 ? unit[0].value(QStringLiteral("result")).toString() : QString();
    };
    EXPECT_EQ(result(11), QStringLiteral("updated"));
    EXPECT_EQ(result(12), QStringLiteral("pcs failed"));
    EXPECT_EQ(result(13), QStringLiteral("not reached"));
    const std::vector<QJsonObject> summary = Objects(QStringLiteral("summary"));
    ASSERT_EQ(summary.size(), 1u);
    // The summary lists the untouched units by address, so an operator can see which ones still
    // need the update.
    EXPECT_EQ(summary[0].value(QStringLiteral("not_reached")).toArray(), QJsonArray{Pcs(13)});
}

TEST_F(CliUpdate, FirstStartsWithTheUnitItNames)
{
    // The first unit given never answers: with --first the second goes before it and is updated.
    const QString firmware = MakeFirmware(2);
    std::unique_ptr<PcsSim> silent = StartSim(31, {"--silent"});
    std::unique_ptr<PcsSim> reachable = StartSim(32);

    // The run still ends with 3, because after the successful first unit the silent one fails.
    EXPECT_EQ(RunCli({"--pcs", "127.0.61.31,127.0.61.32", "--first", "127.0.61.32", "--firmware", firmware, "--settle",
                      "20", "--json"}),
              3)
        << m_stderr.toStdString();

    const QJsonArray panels =
        SummaryAfter(*reachable, QStringLiteral("panel 1: closed by the PC")).value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    // Asked for without an address, so the reports come back in printed order: 32 has to be before
    // 31, the reverse of the --pcs list.
    const std::vector<QJsonObject> units = Objects(QStringLiteral("unit"));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].value(QStringLiteral("pcs")).toString(), Pcs(32));
    EXPECT_EQ(units[0].value(QStringLiteral("result")).toString(), QStringLiteral("updated"));
    EXPECT_EQ(units[1].value(QStringLiteral("pcs")).toString(), Pcs(31));
    EXPECT_EQ(units[1].value(QStringLiteral("result")).toString(), QStringLiteral("pcs failed"));
}

TEST_F(CliUpdate, AUnitThatDoesNotAnswerAgainStopsTheRollout)
{
    // The PCS goes away after its login; its panel (the test's own) still fetches the file. The rollout
    // then waits --settle for the PCS and stops with its own code, leaving the next unit untouched.
    const QString firmware = MakeFirmware(2);
    // With no panels of its own, the simulator accepts the login and does nothing more, which
    // leaves the connection to port 6000 to the test's own client.
    std::unique_ptr<PcsSim> goes = StartSim(41, {"--panels", "0"});
    std::unique_ptr<PcsSim> next = StartSim(42);

    StartCli({"--pcs", "127.0.61.41,127.0.61.42", "--firmware", firmware, "--settle", "3", "--json"});
    ASSERT_FALSE(goes->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    // Has to come after the accepted login. Stopped sooner, the unit would fail at its identity or
    // login and the settle wait would never begin.
    goes->Stop();
    testing_support::PanelClient panel("127.0.0.1", 6000);
    ASSERT_TRUE(panel.Valid());
    testing_support::PanelClient::Options options;
    options.expected = static_cast<std::size_t>(m_size);
    panel.Start(options);
    // Returns once the panel is done, so the timer that follows starts at about the end of the
    // transfer.
    panel.Join();
    QElapsedTimer settling;
    settling.start();
    EXPECT_EQ(panel.Received(), static_cast<std::size_t>(m_size));
    // 6 is for a unit that took the file but did not come back, apart from the 3 given when a unit
    // fails before its login.
    EXPECT_EQ(FinishCli(), 6) << m_stderr.toStdString();
    // The settle wait is 3 s from the end of the transfer.
    EXPECT_GE(settling.elapsed(), 2000);
    EXPECT_LE(settling.elapsed(), 20000);

    const std::vector<QJsonObject> units = Objects(QStringLiteral("unit"), Pcs(41));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].value(QStringLiteral("result")).toString(), QStringLiteral("not back"));
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

TEST_F(CliUpdate, InParallelASlowPanelHoldsNobodyBack)
{
    const QString firmware = MakeFirmware(4);
    std::vector<std::unique_ptr<PcsSim>> sims;
    sims.push_back(StartSim(21, {"--idle", "300"}));
    // With its small receive window it takes tens of seconds for the file.
    sims.push_back(StartSim(22, {"--slow-read", "400000", "--idle", "300"}));
    sims.push_back(StartSim(23, {"--idle", "300"}));

    // With --parallel 3 all three units are under way together, so the slow one is served beside
    // the fast ones and not between them.
    EXPECT_EQ(RunCli({"--pcs", "127.0.61.21,127.0.61.22,127.0.61.23", "--parallel", "3", "--firmware", firmware,
                      "--settle", "20", "--json"}),
              0)
        << m_stderr.toStdString();

    const auto seconds = [&](int n) {
        const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(n));
        EXPECT_EQ(panel.size(), 1u);
        // Returns -1 because a lambda that returns a value cannot use a fatal assertion, and
        // reading the first element of an empty list has to be avoided.
        if (panel.size() != 1)
            return -1.0;
        EXPECT_EQ(panel[0].value(QStringLiteral("sha256")).toString(), m_digest);
        return panel[0].value(QStringLiteral("seconds")).toDouble();
    };
    // When each panel joined and when it had read the whole file, by the simulators' own clocks (one
    // machine; a panel reports once the sender has paused for --idle).
    const auto timeOf = [&](PcsSim& sim, const QString& text) {
        const QString line = sim.WaitForLine(text, 90s);
        EXPECT_FALSE(line.isEmpty()) << text.toStdString();
        // Takes the second space-separated field of the log line, its time of day with
        // milliseconds. An empty line gives an invalid time, which the callers test before they
        // calculate with it.
        return QTime::fromString(line.section(QLatin1Char(' '), 1, 1), QStringLiteral("HH:mm:ss.zzz"));
    };
    const double slow = seconds(22);
    // Makes sure the slow panel really was slow; otherwise the comparisons below would say little.
    EXPECT_GT(slow, 3.0);
    const QTime start = timeOf(*sims[1], QStringLiteral("panel 1: joined"));
    const QTime slowDone = timeOf(*sims[1], QStringLiteral("panel 1: received"));
    ASSERT_TRUE(start.isValid() && slowDone.isValid());
    // Index 0 is unit 21 and index 2 is unit 23; index 1 is the slow unit 22 they are measured
    // against.
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        const double fast = seconds(21 + i);
        // Catches the -1 of a missing report, which would otherwise pass the next check as a very
        // short time.
        EXPECT_GE(fast, 0.0);
        EXPECT_LT(fast * 3, slow); // handed over long before the slow one
        const QTime fastDone = timeOf(*sims[static_cast<std::size_t>(i)], QStringLiteral("panel 1: received"));
        ASSERT_TRUE(fastDone.isValid());
        // And read long before it: within the first third of the slow panel's time.
        EXPECT_LT(start.msecsTo(fastDone) * 3, start.msecsTo(slowDone));
    }
    // The slow panel is included here: being slow may cost time but no bytes.
    for (auto& sim : sims)
        EXPECT_EQ(SummaryAfter(*sim, QStringLiteral("panel 1: closed by the PC"))
                      .value(QStringLiteral("panels"))
                      .toArray()[0]
                      .toObject()
                      .value("sha256")
                      .toString(),
                  m_digest);
}

TEST_F(CliUpdate, CtrlCMidTransferStopsCleanlyWithThePartialBytes)
{
    const QString firmware = MakeFirmware(16);
    // 16 MiB to a panel that reads slowly leaves the transfer unfinished when the signal comes.
    std::unique_ptr<PcsSim> sim = StartSim(31, {"--slow-read", "500000"});
    StartCli({"--pcs", "127.0.61.31", "--firmware", firmware, "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
    // Joining alone does not mean that data has flowed. The pause lets some bytes go out, so that
    // the count below is above zero and still short of the whole file.
    std::this_thread::sleep_for(1500ms);
    ::kill(static_cast<pid_t>(m_cli.processId()), SIGINT);

    EXPECT_EQ(FinishCli(30s), 130) << m_stderr.toStdString();
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(31));
    // A stopped transfer must still be reported, with the bytes handed over so far, before the
    // program exits.
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel[0].value(QStringLiteral("end")).toString(), QStringLiteral("stopped"));
    const qint64 handed = panel[0].value(QStringLiteral("bytes")).toInteger();
    EXPECT_GT(handed, 0);
    EXPECT_LT(handed, m_size);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(31));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));

    // The panel saw a reset, never a clean end, and got no more than it was handed.
    const QJsonObject simPanel =
        SummaryAfter(*sim, QStringLiteral("panel 1: failed")).value(QStringLiteral("panels")).toArray()[0].toObject();
    EXPECT_TRUE(simPanel.value(QStringLiteral("end")).toString().startsWith(QStringLiteral("failed")))
        << simPanel.value(QStringLiteral("end")).toString().toStdString();
    // It can be fewer: bytes handed to the connection may still be in the socket buffers when the
    // reset throws them away.
    EXPECT_LE(simPanel.value(QStringLiteral("bytes")).toInteger(), handed);
    EXPECT_TRUE(SessionLog().contains(QStringLiteral("\"event\":\"panel-lost\"")));
}

TEST_F(CliUpdate, APanelResetMidTransferStopsTheRollout)
{
    const QString firmware = MakeFirmware(4);
    // The panel resets after 1000000 of the 4194304 bytes, well before the end of the file.
    std::unique_ptr<PcsSim> sim = StartSim(61, {"--reset-after", "1000000"});
    std::unique_ptr<PcsSim> next = StartSim(62);

    // 5 stands for a panel that was lost during the transfer. No --settle is given, since the
    // rollout stops before it would wait for the unit to come back.
    EXPECT_EQ(RunCli({"--pcs", "127.0.61.61,127.0.61.62", "--firmware", firmware, "--json"}), 5)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(61));
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel[0].value(QStringLiteral("end")).toString(), QStringLiteral("reset"));
    // What was handed over is at least what the panel had read when it reset, and may be more by
    // what was still in the buffers.
    EXPECT_GE(panel[0].value(QStringLiteral("bytes")).toInteger(), 1000000);
    EXPECT_LT(panel[0].value(QStringLiteral("bytes")).toInteger(), m_size);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(61));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("result")).toString(), QStringLiteral("panel lost"));
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

TEST_F(CliUpdate, NoPanelWithinTheTimeout)
{
    const QString firmware = MakeFirmware(1);
    // The unit takes the login but never sends a panel, so the program is left waiting until
    // --timeout ends it. The file's size does not matter here, as none of it is sent.
    std::unique_ptr<PcsSim> sim = StartSim(41, {"--panels", "0"});
    std::unique_ptr<PcsSim> next = StartSim(42);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.41,127.0.61.42", "--firmware", firmware, "--timeout", "2", "--json"}), 4)
        << m_stderr.toStdString();
    // The wait is the timeout's, bounded generously from both sides.
    EXPECT_GE(m_seconds, 2.0);
    EXPECT_LT(m_seconds, 30.0);
    // Exactly one login: the program waits out the time and does not log in again.
    EXPECT_EQ(sim->Stop().value(QStringLiteral("logins")).toArray().size(), 1);
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(41));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("result")).toString(), QStringLiteral("no panel"));
}

} // namespace

} // namespace tarnel
