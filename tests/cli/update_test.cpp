#include "cli_fixture.h" // readable QString in failure messages
#include "json_schema.h"
#include "panel_client.h"
#include "pcs_sim.h"

#include "delivery/update_server.h"
#include "loopback.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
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
        std::mt19937 random(61);
        QByteArray block(1 << 20, Qt::Uninitialized);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (int m = 0; m < mebibytes; ++m) {
            for (char& c : block)
                c = static_cast<char>(random());
            file.write(block);
            hash.addData(block);
        }
        m_digest = QString::fromLatin1(hash.result().toHex());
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
        // A PCS restarts once its panel has taken the image, as the rollout's settle wait expects; for
        // longer than the wait between two identity reads, so that the wait cannot miss it.
        QStringList args{QStringLiteral("--listen"), address + QStringLiteral(":502"), QStringLiteral("--restart"),
                         QStringLiteral("2")};
        if (ownPanelAddress)
            args << QStringLiteral("--panel-from") << address;
        auto sim = std::make_unique<PcsSim>(args + extra);
        EXPECT_TRUE(sim->Listening());
        return sim;
    }

    // Starts the CLI with its state and settings in the test's folder.
    void StartCli(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_cli.setProcessEnvironment(env);
        m_cli.setProgram(QStringLiteral(TARNEL_CLI));
        m_cli.setArguments(QStringList{QStringLiteral("update")} + args);
        m_timer.start();
        m_cli.start();
        ASSERT_TRUE(m_cli.waitForStarted(5000));
    }

    // Waits for the CLI to end: its exit code, -1 when it did not end within `limit`.
    int FinishCli(std::chrono::milliseconds limit = 120s)
    {
        if (!m_cli.waitForFinished(static_cast<int>(limit.count()))) {
            m_cli.kill();
            m_cli.waitForFinished(5000);
            return -1;
        }
        m_seconds = static_cast<double>(m_timer.elapsed()) / 1000.0;
        m_stderr = QString::fromLocal8Bit(m_cli.readAllStandardError());
        m_stdout = QString::fromUtf8(m_cli.readAllStandardOutput());
        for (const QByteArray& line : m_stdout.toUtf8().split('\n'))
            if (!line.trimmed().isEmpty())
                m_objects.push_back(QJsonDocument::fromJson(line).object());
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
        EXPECT_FALSE(sim.WaitForLine(panelEnd, 60s).isEmpty()) << panelEnd.toStdString();
        return sim.Stop();
    }

    QString SessionLog() const
    {
        QFile file(m_dir.filePath(QStringLiteral("state/tarnel/session.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    QString m_digest;
    qint64 m_size = 0;
    QProcess m_cli;
    QElapsedTimer m_timer;
    double m_seconds = 0;
    QString m_stderr;
    QString m_stdout;
    std::vector<QJsonObject> m_objects;
};

QString Pcs(int n)
{
    return QStringLiteral("127.0.61.%1").arg(n);
}

TEST_F(CliUpdate, DeliversTheFileToEachUnitsPanelExactly)
{
    const QString firmware = MakeFirmware(4);
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (int n = 1; n <= 3; ++n)
        sims.push_back(StartSim(n));

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.1,127.0.61.2", "--pcs", "127.0.61.3", "--firmware", firmware, "--timeout",
                      "20", "--settle", "20", "--json"}),
              0)
        << m_stderr.toStdString();

    std::map<QString, QJsonObject> simPanels; // per PCS, as its simulator saw its panel
    std::map<QString, QTime> simClosed;       // when that panel saw the clean end, by the simulator's clock (UTC)
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        PcsSim& sim = *sims[static_cast<std::size_t>(n - 1)];
        simClosed[Pcs(n)] =
            QTime::fromString(sim.WaitForLine(QStringLiteral("closed by the PC"), 60s).section(' ', 1, 1),
                              QStringLiteral("HH:mm:ss.zzz"));
        const QJsonObject summary = SummaryAfter(sim, QStringLiteral("panel 1: closed by the PC"));
        const QJsonArray logins = summary.value(QStringLiteral("logins")).toArray();
        ASSERT_EQ(logins.size(), 1);
        // The login named the address the CLI's connection came from, where it listened.
        EXPECT_EQ(logins[0].toObject().value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
        const QJsonArray panels = summary.value(QStringLiteral("panels")).toArray();
        ASSERT_EQ(panels.size(), 1);
        const QJsonObject simPanel = panels[0].toObject();
        simPanels[Pcs(n)] = simPanel;
        const std::vector<QJsonObject> reported = Objects(QStringLiteral("panel"), Pcs(n));
        ASSERT_EQ(reported.size(), 1u);
        const QJsonObject& cliPanel = reported[0];
        EXPECT_EQ(cliPanel.value(QStringLiteral("panel")).toString(),
                  simPanel.value(QStringLiteral("local")).toString());
        EXPECT_EQ(cliPanel.value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
        EXPECT_EQ(simPanel.value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(cliPanel.value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(simPanel.value(QStringLiteral("sha256")).toString(), m_digest);
        EXPECT_EQ(cliPanel.value(QStringLiteral("sha256")).toString(), m_digest);
        EXPECT_GT(cliPanel.value(QStringLiteral("mbps")).toDouble(), 0.0);
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(n));
        ASSERT_EQ(unit.size(), 1u);
        EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    }
    const std::vector<QJsonObject> summary = Objects(QStringLiteral("summary"));
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].value(QStringLiteral("updated")).toInt(), 3);

    // The log has the masked login only: never the access code.
    const QString log = SessionLog();
    EXPECT_EQ(log.count(QStringLiteral("\"event\":\"login-sent\"")), 3);
    EXPECT_TRUE(log.contains(QStringLiteral("*********127.0.0.1")));
    EXPECT_FALSE(log.contains(QStringLiteral("QTZ415263")));
    EXPECT_EQ(log.count(QStringLiteral("\"event\":\"transfer-ended\"")), 3);
    // The log alone says which unit got which image: one record per unit, then the run's end.
    EXPECT_EQ(log.count(QStringLiteral("\"event\":\"unit-ended\"")), 3);
    EXPECT_EQ(log.count(QStringLiteral("\"event\":\"run-ended\"")), 1);
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        if (record.value(QStringLiteral("event")).toString() != QStringLiteral("unit-ended"))
            continue;
        EXPECT_EQ(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
        EXPECT_EQ(record.value(QStringLiteral("sha256")).toString(), m_digest);
    }
    // Unit, image digest, when and outcome from the log alone, against each simulator's own account.
    std::map<QString, QJsonObject> ends; // unit-ended, per PCS
    std::map<QString, QString> images;   // the image digest of the transfer, per PCS
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString event = record.value(QStringLiteral("event")).toString();
        const QString pcs = record.value(QStringLiteral("pcs")).toString();
        if (event == QStringLiteral("unit-ended")) {
            EXPECT_TRUE(ends.emplace(pcs, record).second) << line.toStdString();
        }
        if (event == QStringLiteral("transfer-ended"))
            images[pcs] = record.value(QStringLiteral("sha256")).toString();
    }
    ASSERT_EQ(ends.size(), 3u);
    for (const auto& [pcs, end] : ends) {
        SCOPED_TRACE(pcs.toStdString());
        ASSERT_TRUE(simPanels.contains(pcs));
        EXPECT_EQ(end.value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
        EXPECT_EQ(end.value(QStringLiteral("sha256")).toString(),
                  simPanels[pcs].value(QStringLiteral("sha256")).toString());
        EXPECT_EQ(end.value(QStringLiteral("bytes")).toInteger(),
                  simPanels[pcs].value(QStringLiteral("bytes")).toInteger());
        EXPECT_EQ(images[pcs], simPanels[pcs].value(QStringLiteral("sha256")).toString());
        // The unit ended after its panel had the whole image and its PCS restarted.
        const QDateTime when = QDateTime::fromString(end.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        ASSERT_TRUE(when.isValid()) << end.value(QStringLiteral("time")).toString().toStdString();
        ASSERT_TRUE(simClosed[pcs].isValid());
        EXPECT_GT(simClosed[pcs].msecsTo(when.toUTC().time()), 0);
    }

    // The log alone tells which unit now runs which image: tarnel-cli report over it.
    QProcess report;
    report.start(QStringLiteral(TARNEL_CLI),
                 {"report", "--json", m_dir.filePath(QStringLiteral("state/tarnel/session.log"))});
    ASSERT_TRUE(report.waitForFinished(30000));
    EXPECT_EQ(report.exitCode(), 0) << report.readAllStandardError().toStdString();
    const QByteArray out = report.readAllStandardOutput();
    EXPECT_EQ(testing_support::JsonStreamErrors(QString::fromUtf8(out), 0), QStringList());
    std::vector<QJsonObject> rows;
    QJsonObject reportSummary;
    for (const QByteArray& line : out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("type")).toString() == QStringLiteral("row"))
            rows.push_back(object);
        else if (object.value(QStringLiteral("type")).toString() == QStringLiteral("summary"))
            reportSummary = object;
    }
    ASSERT_EQ(rows.size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const QJsonObject& row = rows[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(row.value(QStringLiteral("pcs")).toString(), Pcs(n));
        EXPECT_EQ(row.value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
        EXPECT_EQ(row.value(QStringLiteral("firmware")).toString(), QStringLiteral("pcs.bin"));
        EXPECT_EQ(row.value(QStringLiteral("firmware_sha256")).toString(), m_digest);
        EXPECT_EQ(row.value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(row.value(QStringLiteral("sha256")).toString(), m_digest);
        EXPECT_EQ(row.value(QStringLiteral("identity_outcome")).toString(), QStringLiteral("confirmed"));
    }
    EXPECT_EQ(reportSummary.value(QStringLiteral("malformed")).toInt(-1), 0);
}

TEST_F(CliUpdate, OnABridgeEachLoginNamesTheAddressItsConnectionCameFrom)
{
    // Three addresses of the namespace's bridge rather than loopback: the login must name the address
    // the PCS saw the CLI's connection come from, and the CLI must listen there.
    const QStringList addresses{"10.77.0.11", "10.77.0.12", "10.77.0.13"};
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
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("server")).toString(), from + QStringLiteral(":6000"));
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("bytes")).toInteger(), m_size);
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    }
}

TEST_F(CliUpdate, APanelThatJoinedForAnEarlierUnitGetsNothingMore)
{
    // Every panel comes from an address that is no unit's, so only the order of joining tells whose it
    // is. The first unit has two panels: the second one is turned away, never fed, and never taken for
    // the next unit's.
    const QString firmware = MakeFirmware(2);
    std::unique_ptr<PcsSim> first = StartSim(51, {"--panels", "2", "--panel-from", "127.0.62.51"}, false);
    std::unique_ptr<PcsSim> second = StartSim(52, {"--panel-from", "127.0.62.52"}, false);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.51,127.0.61.52", "--firmware", firmware, "--settle", "20", "--json"}), 0)
        << m_stderr.toStdString();

    EXPECT_FALSE(first->WaitForLine(QStringLiteral("failed: Connection reset by peer after 0 bytes"), 30s).isEmpty());
    const QJsonArray firstPanels = SummaryAfter(*first, QStringLiteral("closed by the PC after %1 bytes").arg(m_size))
                                       .value(QStringLiteral("panels"))
                                       .toArray();
    ASSERT_EQ(firstPanels.size(), 2);
    QList<qint64> bytes;
    for (const auto& panel : firstPanels)
        bytes << panel.toObject().value(QStringLiteral("bytes")).toInteger();
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, (QList<qint64>{0, m_size})); // the file once, to one of them
    const QJsonArray secondPanels =
        SummaryAfter(*second, QStringLiteral("panel 1: closed by the PC")).value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(secondPanels.size(), 1);
    EXPECT_EQ(secondPanels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    const std::vector<QJsonObject> panels = Objects(QStringLiteral("panel"));
    QString refused;
    for (const QJsonObject& o : panels)
        if (o.value(QStringLiteral("outcome")).toString() == QStringLiteral("refused"))
            refused += QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
    EXPECT_EQ(refused.count(QLatin1Char('\n')), 1) << refused.toStdString();
    EXPECT_EQ(Objects(QStringLiteral("panel"), Pcs(51)).size(), 1u);
    EXPECT_EQ(Objects(QStringLiteral("panel"), Pcs(52)).size(), 1u);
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
    EXPECT_LT(m_seconds, 60.0);

    const QJsonObject first = SummaryAfter(*sims[0], QStringLiteral("panel 1: closed by the PC"));
    EXPECT_EQ(first.value(QStringLiteral("panels")).toArray()[0].toObject().value(QStringLiteral("sha256")).toString(),
              m_digest);
    const QJsonObject silent = sims[1]->Stop();
    EXPECT_TRUE(silent.value(QStringLiteral("logins")).toArray().isEmpty());
    const QJsonObject untouched = sims[2]->Stop();
    EXPECT_EQ(untouched.value(QStringLiteral("connections")).toInt(), 0);
    EXPECT_TRUE(untouched.value(QStringLiteral("logins")).toArray().isEmpty());

    const auto result = [&](int n) {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(n));
        return unit.size() == 1 ? unit[0].value(QStringLiteral("outcome")).toString() : QString();
    };
    EXPECT_EQ(result(11), QStringLiteral("updated"));
    EXPECT_EQ(result(12), QStringLiteral("pcs failed"));
    EXPECT_EQ(result(13), QStringLiteral("not reached"));
    const std::vector<QJsonObject> summary = Objects(QStringLiteral("summary"));
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].value(QStringLiteral("not_reached")).toArray(), QJsonArray{Pcs(13)});
}

TEST_F(CliUpdate, FirstStartsWithTheUnitItNames)
{
    // The first unit given never answers: with --first the second goes before it and is updated.
    const QString firmware = MakeFirmware(2);
    std::unique_ptr<PcsSim> silent = StartSim(31, {"--silent"});
    std::unique_ptr<PcsSim> reachable = StartSim(32);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.31,127.0.61.32", "--first", "127.0.61.32", "--firmware", firmware, "--settle",
                      "20", "--json"}),
              3)
        << m_stderr.toStdString();

    const QJsonArray panels =
        SummaryAfter(*reachable, QStringLiteral("panel 1: closed by the PC")).value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    const std::vector<QJsonObject> units = Objects(QStringLiteral("unit"));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].value(QStringLiteral("pcs")).toString(), Pcs(32));
    EXPECT_EQ(units[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    EXPECT_EQ(units[1].value(QStringLiteral("pcs")).toString(), Pcs(31));
    EXPECT_EQ(units[1].value(QStringLiteral("outcome")).toString(), QStringLiteral("pcs failed"));
}

TEST_F(CliUpdate, AUnitThatDoesNotAnswerAgainStopsTheRollout)
{
    // The PCS goes away after its login; its panel (the test's own) still fetches the file. The rollout
    // then waits --settle for the PCS and stops with its own code, leaving the next unit untouched.
    const QString firmware = MakeFirmware(2);
    std::unique_ptr<PcsSim> goes = StartSim(41, {"--panels", "0"});
    std::unique_ptr<PcsSim> next = StartSim(42);

    StartCli({"--pcs", "127.0.61.41,127.0.61.42", "--firmware", firmware, "--settle", "3", "--json"});
    ASSERT_FALSE(goes->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    testing_support::PanelClient panel("127.0.0.1", 6000);
    ASSERT_TRUE(panel.Valid());
    // Only once its panel has joined: a PCS that drops the connection before that has refused the login.
    QElapsedTimer joining;
    joining.start();
    while (!SessionLog().contains(QStringLiteral("\"event\":\"panel-joined\"")) && joining.elapsed() < 20000)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(SessionLog().contains(QStringLiteral("\"event\":\"panel-joined\"")));
    goes->Stop();
    testing_support::PanelClient::Options options;
    options.expected = static_cast<std::size_t>(m_size);
    panel.Start(options);
    panel.Join();
    QElapsedTimer settling;
    settling.start();
    EXPECT_EQ(panel.Received(), static_cast<std::size_t>(m_size));
    EXPECT_EQ(FinishCli(), 6) << m_stderr.toStdString();
    // The settle wait is 3 s from the end of the transfer.
    EXPECT_GE(settling.elapsed(), 2000);
    EXPECT_LE(settling.elapsed(), 20000);

    const std::vector<QJsonObject> units = Objects(QStringLiteral("unit"), Pcs(41));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("not back"));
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

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.21,127.0.61.22,127.0.61.23", "--parallel", "3", "--firmware", firmware,
                      "--settle", "20", "--json"}),
              0)
        << m_stderr.toStdString();

    const auto seconds = [&](int n) {
        const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(n));
        EXPECT_EQ(panel.size(), 1u);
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
        return QTime::fromString(line.section(QLatin1Char(' '), 1, 1), QStringLiteral("HH:mm:ss.zzz"));
    };
    const double slow = seconds(22);
    EXPECT_GT(slow, 3.0);
    // The slow panel's progress streamed while it was fed, at most once a second.
    const std::vector<QJsonObject> progress = Objects(QStringLiteral("progress"), Pcs(22));
    EXPECT_GE(progress.size(), 2u);
    EXPECT_LE(static_cast<double>(progress.size()), slow + 2.0);
    const QTime start = timeOf(*sims[1], QStringLiteral("panel 1: joined"));
    const QTime slowDone = timeOf(*sims[1], QStringLiteral("panel 1: received"));
    ASSERT_TRUE(start.isValid() && slowDone.isValid());
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        const double fast = seconds(21 + i);
        EXPECT_GE(fast, 0.0);
        EXPECT_LT(fast * 3, slow); // handed over long before the slow one
        const QTime fastDone = timeOf(*sims[static_cast<std::size_t>(i)], QStringLiteral("panel 1: received"));
        ASSERT_TRUE(fastDone.isValid());
        // And read long before it: within the first third of the slow panel's time.
        EXPECT_LT(start.msecsTo(fastDone) * 3, start.msecsTo(slowDone));
    }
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
    std::unique_ptr<PcsSim> sim = StartSim(31, {"--slow-read", "500000"});
    StartCli({"--pcs", "127.0.61.31", "--firmware", firmware, "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
    std::this_thread::sleep_for(1500ms);
    ::kill(static_cast<pid_t>(m_cli.processId()), SIGINT);

    EXPECT_EQ(FinishCli(30s), 130) << m_stderr.toStdString();
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(31));
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("stopped"));
    const qint64 acknowledged = panel[0].value(QStringLiteral("bytes")).toInteger();
    EXPECT_GT(acknowledged, 0);
    EXPECT_LT(acknowledged, m_size);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(31));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("interrupted"));

    // The panel saw a reset, never a clean end.
    const QJsonObject simPanel =
        SummaryAfter(*sim, QStringLiteral("panel 1: failed")).value(QStringLiteral("panels")).toArray()[0].toObject();
    EXPECT_TRUE(simPanel.value(QStringLiteral("end")).toString().startsWith(QStringLiteral("failed")))
        << simPanel.value(QStringLiteral("end")).toString().toStdString();
    // What the CLI counts is what the panel acknowledged: all of it arrived, and the panel got no
    // more than the CLI handed, which was short of the file.
    EXPECT_GE(simPanel.value(QStringLiteral("bytes")).toInteger(), acknowledged);
    EXPECT_LT(simPanel.value(QStringLiteral("bytes")).toInteger(), m_size);
    EXPECT_TRUE(SessionLog().contains(QStringLiteral("\"event\":\"panel-lost\"")));
}

TEST_F(CliUpdate, APanelResetMidTransferStopsTheRollout)
{
    const QString firmware = MakeFirmware(4);
    std::unique_ptr<PcsSim> sim = StartSim(61, {"--reset-after", "1000000"});
    std::unique_ptr<PcsSim> next = StartSim(62);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.61,127.0.61.62", "--firmware", firmware, "--json"}), 5)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(61));
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_EQ(panel[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("reset"));
    EXPECT_GE(panel[0].value(QStringLiteral("bytes")).toInteger(), 1000000);
    EXPECT_LT(panel[0].value(QStringLiteral("bytes")).toInteger(), m_size);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(61));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("panel lost"));
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

TEST_F(CliUpdate, NoPanelWithinTheTimeout)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(41, {"--panels", "0"});
    std::unique_ptr<PcsSim> next = StartSim(42);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.41,127.0.61.42", "--firmware", firmware, "--timeout", "2", "--json"}), 4)
        << m_stderr.toStdString();
    // The wait is the timeout's, bounded generously from both sides.
    EXPECT_GE(m_seconds, 2.0);
    EXPECT_LT(m_seconds, 30.0);
    EXPECT_EQ(sim->Stop().value(QStringLiteral("logins")).toArray().size(), 1);
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(41));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("no panel"));
}

// --parallel goes beyond 64, up to what the descriptor limit holds (the CLI raises its soft limit to the
// hard one): the most it allows is taken and one more is refused, naming the bound.
TEST_F(CliUpdate, ParallelGoesUpToWhatTheDescriptorLimitHolds)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
    // Three descriptors a unit, 64 kept for the rest, at most 1024 units.
    const int most = hard == UINT64_MAX ? 1024 : static_cast<int>(std::min<std::uint64_t>(1024, (hard - 64) / 3));
    ASSERT_GT(most, 64) << "this machine's descriptor limit (" << hard << ") allows no more than 64";
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(171);

    EXPECT_EQ(RunCli({"--pcs", Pcs(171), "--parallel", QString::number(most), "--firmware", firmware, "--settle", "20",
                      "--json"}),
              0)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> units = Objects(QStringLiteral("unit"));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));

    EXPECT_EQ(RunCli({"--pcs", Pcs(171), "--parallel", QString::number(most + 1), "--firmware", firmware}), 2);
    EXPECT_TRUE(m_stderr.contains(QStringLiteral("is not a number from 1 to %1").arg(most))) << m_stderr.toStdString();
}

TEST_F(CliUpdate, FirstNamingTheThirdUnitGoesAloneAndTheOthersKeepTheirOrder)
{
    const QString firmware = MakeFirmware(1);
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (int n = 71; n <= 73; ++n)
        sims.push_back(StartSim(n));

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.71,127.0.61.72,127.0.61.73", "--first", "127.0.61.73", "--parallel", "3",
                      "--firmware", firmware, "--settle", "20", "--json"}),
              0)
        << m_stderr.toStdString();

    QStringList logins;
    qsizetype firstPanel = -1;
    qsizetype secondLogin = -1;
    for (std::size_t i = 0; i < m_objects.size(); ++i) {
        const QJsonObject& o = m_objects[i];
        if (o.value(QStringLiteral("type")).toString() == QStringLiteral("login")) {
            logins << o.value(QStringLiteral("pcs")).toString();
            if (logins.size() == 2)
                secondLogin = static_cast<qsizetype>(i);
        }
        if (o.value(QStringLiteral("type")).toString() == QStringLiteral("panel") &&
            o.value(QStringLiteral("pcs")).toString() == Pcs(73))
            firstPanel = static_cast<qsizetype>(i);
    }
    EXPECT_EQ(logins, (QStringList{Pcs(73), Pcs(71), Pcs(72)}));
    // The first unit's panel had its image before any other unit was logged in.
    EXPECT_GE(firstPanel, 0);
    EXPECT_LT(firstPanel, secondLogin);
    const std::vector<QJsonObject> first = Objects(QStringLiteral("unit"), Pcs(73));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GT(first[0].value(QStringLiteral("back_after")).toDouble(), 1.0); // it did restart first
}

TEST_F(CliUpdate, InParallelASilentFirstUnitKeepsTheOthersFromAnyLogin)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> silent = StartSim(81, {"--silent"});
    std::unique_ptr<PcsSim> second = StartSim(82);
    std::unique_ptr<PcsSim> third = StartSim(83);

    EXPECT_EQ(
        RunCli({"--pcs", "127.0.61.81,127.0.61.82,127.0.61.83", "--parallel", "3", "--firmware", firmware, "--json"}),
        3)
        << m_stderr.toStdString();
    EXPECT_TRUE(second->Stop().value(QStringLiteral("logins")).toArray().isEmpty());
    EXPECT_TRUE(third->Stop().value(QStringLiteral("logins")).toArray().isEmpty());
}

TEST_F(CliUpdate, AStrayConnectionDuringASettleGetsNothingAndTheNextUnitItsOwnImage)
{
    const QString firmware = MakeFirmware(2);
    std::unique_ptr<PcsSim> first = StartSim(91, {"--restart", "3"});
    std::unique_ptr<PcsSim> next = StartSim(92);

    StartCli({"--pcs", "127.0.61.91,127.0.61.92", "--firmware", firmware, "--settle", "20", "--json"});
    ASSERT_FALSE(first->WaitForLine(QStringLiteral("panel 1: closed by the PC"), 30s).isEmpty());
    // A late second panel of the first unit, from an address that is no unit's.
    testing_support::PanelClient stray(
        testing_support::ConnectFrom({127, 0, 61, 199}, {127, 0, 0, 1}, delivery::kUpdatePort, 0));
    ASSERT_TRUE(stray.Valid());
    stray.Start({.quiet = 20000ms});
    EXPECT_EQ(FinishCli(), 0) << m_stderr.toStdString();
    stray.Join();

    EXPECT_EQ(stray.Received(), 0u);
    EXPECT_NE(stray.SawPeerEnd(), testing_support::PanelClient::PeerEnd::None);
    const QJsonArray panels =
        SummaryAfter(*next, QStringLiteral("panel 1: closed by the PC")).value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 1);
    EXPECT_EQ(panels[0].toObject().value(QStringLiteral("sha256")).toString(), m_digest);
    EXPECT_EQ(Objects(QStringLiteral("panel"), Pcs(92))[0].value(QStringLiteral("sha256")).toString(), m_digest);
}

TEST_F(CliUpdate, WithItsPanelAddressGivenOnlyThatPanelIsFed)
{
    const QString firmware = MakeFirmware(2);
    // The PCS sends no panel of its own: the test plays a stray host and then the real panel.
    std::unique_ptr<PcsSim> sim = StartSim(101, {"--panels", "0"});
    QFile list(m_dir.filePath(QStringLiteral("site.txt")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("127.0.61.101 panel=127.0.61.201  # the unit and its panel\n");
    list.close();

    StartCli({"--pcs-file", list.fileName(), "--firmware", firmware, "--settle-no-restart", "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    testing_support::PanelClient stray(
        testing_support::ConnectFrom({127, 0, 61, 150}, {127, 0, 0, 1}, delivery::kUpdatePort, 0));
    ASSERT_TRUE(stray.Valid());
    stray.Start({.quiet = 20000ms});
    stray.Join(); // turned away before the real panel even connects
    testing_support::PanelClient panel(
        testing_support::ConnectFrom({127, 0, 61, 201}, {127, 0, 0, 1}, delivery::kUpdatePort, 0));
    ASSERT_TRUE(panel.Valid());
    panel.Start({.quiet = 20000ms});
    panel.Join();
    EXPECT_EQ(FinishCli(), 0) << m_stderr.toStdString();

    EXPECT_EQ(stray.Received(), 0u);
    EXPECT_EQ(stray.SawPeerEnd(), testing_support::PanelClient::PeerEnd::Reset);
    EXPECT_EQ(panel.Received(), static_cast<std::size_t>(m_size));
    EXPECT_EQ(QString::fromLatin1(panel.Sha256().toHex()), m_digest);
    EXPECT_EQ(panel.SawPeerEnd(), testing_support::PanelClient::PeerEnd::CleanClose);
    const std::vector<QJsonObject> refused = Objects(QStringLiteral("panel"));
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
    EXPECT_TRUE(refused[0].value(QStringLiteral("panel")).toString().startsWith(QStringLiteral("127.0.61.150:")));
}

TEST_F(CliUpdate, AFileReplacedByRenameMidRolloutLeavesEveryUnitTheImageItStartedWith)
{
    const QString firmware = MakeFirmware(4);
    const QString original = m_digest;
    std::unique_ptr<PcsSim> first = StartSim(111, {"--slow-read", "2000000"});
    std::unique_ptr<PcsSim> second = StartSim(112);

    StartCli({"--pcs", "127.0.61.111,127.0.61.112", "--firmware", firmware, "--settle", "20", "--json"});
    ASSERT_FALSE(first->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
    // As rsync does: a new file beside it, renamed over the old name.
    const QString other = m_dir.filePath(QStringLiteral("other.bin"));
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1 << 20, 'N'));
    }
    ASSERT_EQ(::rename(other.toLocal8Bit().constData(), firmware.toLocal8Bit().constData()), 0);
    EXPECT_EQ(FinishCli(), 0) << m_stderr.toStdString();

    for (PcsSim* sim : {first.get(), second.get()}) {
        const QJsonArray panels =
            SummaryAfter(*sim, QStringLiteral("panel 1: closed by the PC")).value(QStringLiteral("panels")).toArray();
        ASSERT_EQ(panels.size(), 1);
        EXPECT_EQ(panels[0].toObject().value(QStringLiteral("sha256")).toString(), original);
    }
    EXPECT_EQ(SessionLog().count(QStringLiteral("\"event\":\"firmware-chosen\"")), 1);
}

TEST_F(CliUpdate, AFileOverwrittenInPlaceMidTransferNeverEndsCleanly)
{
    const QString firmware = MakeFirmware(4);
    std::unique_ptr<PcsSim> sim = StartSim(121, {"--slow-read", "2000000"});
    std::unique_ptr<PcsSim> next = StartSim(122);

    StartCli({"--pcs", "127.0.61.121,127.0.61.122", "--firmware", firmware, "--settle", "20", "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
    {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(3 << 20);
        file.write(QByteArray(4096, 'W'));
    }
    EXPECT_EQ(FinishCli(), 1) << m_stderr.toStdString();

    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(121));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("file changed"));
    const QJsonObject simPanel =
        SummaryAfter(*sim, QStringLiteral("panel 1: failed")).value(QStringLiteral("panels")).toArray()[0].toObject();
    EXPECT_TRUE(simPanel.value(QStringLiteral("end")).toString().startsWith(QStringLiteral("failed")))
        << simPanel.value(QStringLiteral("end")).toString().toStdString();
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

// Settled means the unit restarted and answers again, unless the operator says it applies
// firmware without a restart.
struct SettleCase
{
    const char* name;
    QStringList simArgs;
    QStringList cliArgs;
    int exitCode;
    double minSeconds; // the least time the run must take (the settle wait, or the restart)
};

void PrintTo(const SettleCase& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateSettle : public CliUpdate, public ::testing::WithParamInterface<SettleCase>
{
};

TEST_P(CliUpdateSettle, WaitsForTheRestart)
{
    const SettleCase& param = GetParam();
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(131, param.simArgs);

    EXPECT_EQ(RunCli(QStringList{"--pcs", "127.0.61.131", "--firmware", firmware, "--json"} + param.cliArgs),
              param.exitCode)
        << m_stderr.toStdString();
    EXPECT_GE(m_seconds, param.minSeconds);
    EXPECT_LT(m_seconds, param.minSeconds + 30.0);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(131));
    ASSERT_EQ(unit.size(), 1u);
    if (param.exitCode == 0)
        EXPECT_GE(unit[0].value(QStringLiteral("back_after")).toDouble(), param.minSeconds - 1.0);
    else
        EXPECT_TRUE(unit[0].value(QStringLiteral("detail")).toString().contains(QStringLiteral("--settle-no-restart")));
}

INSTANTIATE_TEST_SUITE_P(
    Units, CliUpdateSettle,
    ::testing::Values(SettleCase{"NoRestartIsNotBack", {"--restart", "0"}, {"--settle", "3"}, 6, 3.0},
                      SettleCase{"NoRestartAcceptedWhenAsked", {"--restart", "0"}, {"--settle-no-restart"}, 0, 0.0},
                      SettleCase{"BackAfterItsRestart", {"--restart", "3"}, {"--settle", "30"}, 0, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// With --settle-no-restart a unit is asked as soon as its panel acknowledged the image, not when the watch
// of its PCS next looks (once a second): the answer counts from the acknowledgement, bounded generously.
TEST_F(CliUpdate, AUnitThatNeedsNoRestartIsAskedWhenItsPanelAcknowledged)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(172, {"--restart", "0"});

    EXPECT_EQ(RunCli({"--pcs", Pcs(172), "--firmware", firmware, "--settle-no-restart", "--json"}), 0)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(172));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    const double backAfter = unit[0].value(QStringLiteral("back_after")).toDouble(-1);
    EXPECT_GE(backAfter, 0.0);
    EXPECT_LT(backAfter, 0.5);
}

// A run ended from outside mid-transfer: the panel sees a reset, never a clean end of a cut image.
struct EndingSignal
{
    const char* name;
    int signal;
    int exitCode; // -1: killed
};

void PrintTo(const EndingSignal& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateEnded : public CliUpdate, public ::testing::WithParamInterface<EndingSignal>
{
};

TEST_P(CliUpdateEnded, MidTransferResetsThePanel)
{
    const QString firmware = MakeFirmware(16);
    std::unique_ptr<PcsSim> sim = StartSim(141, {"--slow-read", "500000"});
    StartCli({"--pcs", "127.0.61.141", "--firmware", firmware, "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
    std::this_thread::sleep_for(1000ms);
    ::kill(static_cast<pid_t>(m_cli.processId()), GetParam().signal);

    EXPECT_EQ(FinishCli(30s), GetParam().exitCode) << m_stderr.toStdString();
    const QJsonObject simPanel =
        SummaryAfter(*sim, QStringLiteral("panel 1: failed")).value(QStringLiteral("panels")).toArray()[0].toObject();
    EXPECT_TRUE(simPanel.value(QStringLiteral("end")).toString().startsWith(QStringLiteral("failed")))
        << simPanel.value(QStringLiteral("end")).toString().toStdString();
    EXPECT_LT(simPanel.value(QStringLiteral("bytes")).toInteger(), m_size);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliUpdateEnded,
                         ::testing::Values(EndingSignal{"Hangup", SIGHUP, 130}, EndingSignal{"Kill", SIGKILL, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliUpdate, InParallelAPanelResetAfterOneMegabyteIsLostEveryTime)
{
    const QString firmware = MakeFirmware(3);
    std::vector<std::unique_ptr<PcsSim>> sims;
    sims.push_back(StartSim(151));
    sims.push_back(StartSim(152, {"--reset-after", "1000000"}));
    sims.push_back(StartSim(153));

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.151,127.0.61.152,127.0.61.153", "--parallel", "3", "--firmware", firmware,
                      "--settle", "20", "--json"}),
              5)
        << m_stderr.toStdString();
    const auto outcome = [&](int n) {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(n));
        return unit.size() == 1 ? unit[0].value(QStringLiteral("outcome")).toString() : QString();
    };
    EXPECT_EQ(outcome(152), QStringLiteral("panel lost"));
    EXPECT_EQ(outcome(151), QStringLiteral("updated"));
    EXPECT_EQ(outcome(153), QStringLiteral("updated"));
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(152));
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_LT(panel[0].value(QStringLiteral("bytes")).toInteger(), m_size);
}

// Outcomes that must say what happened, not only that no panel came.
struct SmallCase
{
    const char* name;
    QStringList simArgs; // no simulator when empty
    bool emptyFirmware;
    int exitCode;
    const char* outcome; // of the unit, when one is reported
    const char* detail;  // a part of its detail or of stderr
};

void PrintTo(const SmallCase& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateSmall : public CliUpdate, public ::testing::WithParamInterface<SmallCase>
{
};

TEST_P(CliUpdateSmall, AreToldApart)
{
    const SmallCase& param = GetParam();
    QString firmware = MakeFirmware(1);
    if (param.emptyFirmware) {
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    std::unique_ptr<PcsSim> sim;
    if (!param.simArgs.isEmpty())
        sim = StartSim(161, param.simArgs);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.161", "--firmware", firmware, "--timeout", "30", "--json"}), param.exitCode)
        << m_stderr.toStdString();
    EXPECT_LT(m_seconds, 20.0); // long before the panel wait would end
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(161));
    if (param.outcome == nullptr) {
        EXPECT_TRUE(unit.empty());
        EXPECT_TRUE(m_stderr.contains(QString::fromUtf8(param.detail))) << m_stderr.toStdString();
        return;
    }
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QString::fromUtf8(param.outcome));
    EXPECT_TRUE(unit[0].value(QStringLiteral("detail")).toString().contains(QString::fromUtf8(param.detail)))
        << unit[0].value(QStringLiteral("detail")).toString().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUpdateSmall,
    ::testing::Values(
        SmallCase{"EmptyFirmware", {"--panels", "1"}, true, 2, nullptr, "empty"},
        SmallCase{"NothingListens", {}, false, 3, "pcs failed", "refused the connection"},
        SmallCase{"AnotherDevice",
                  {"--identity", "OTHER1"},
                  false,
                  3,
                  "pcs failed",
                  "another device answered the identity read (\"OTHER1\"); login not sent"},
        SmallCase{"AccessCodeRefused", {"--access-code", "ABC123456"}, false, 3, "login refused", "access code"},
        SmallCase{"ClosedRightAfterTheLogin",
                  {"--close-after", "1"},
                  false,
                  3,
                  "login refused",
                  "closed the connection after the login"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole rollout's --json output, line by line, against the README's schema: a unit delivered, then one
// that fails, and the rest left untouched. The first address is given twice, so a warning is in the stream.
struct StreamCase
{
    const char* name;
    int first;               // three units from 127.0.61.`first`
    QStringList failingArgs; // of the second unit's simulator
    int exitCode;
    const char* failedOutcome; // of the second unit
    const char* failedType;    // the object that tells the failure as it happens
    const char* failedWord;    // in that object's `outcome`
};

void PrintTo(const StreamCase& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateStream : public CliUpdate, public ::testing::WithParamInterface<StreamCase>
{
};

TEST_P(CliUpdateStream, EveryLineFollowsTheSchema)
{
    const StreamCase& param = GetParam();
    const QString firmware = MakeFirmware(4);
    std::vector<std::unique_ptr<PcsSim>> sims;
    // The delivered unit reads slowly enough for progress to be reported while it is fed.
    sims.push_back(StartSim(param.first, {"--slow-read", "2000000"}));
    sims.push_back(StartSim(param.first + 1, param.failingArgs));
    sims.push_back(StartSim(param.first + 2));
    const QStringList pcs{Pcs(param.first), Pcs(param.first + 1), Pcs(param.first + 2)};

    EXPECT_EQ(RunCli({"--pcs", pcs.join(','), "--pcs", pcs[0], "--firmware", firmware, "--settle", "20", "--json"}),
              param.exitCode)
        << m_stderr.toStdString();

    const QStringList errors = testing_support::JsonStreamErrors(m_stdout, param.exitCode);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString() << "\n" << m_stdout.toStdString();
    ASSERT_GE(m_objects.size(), 2u);
    EXPECT_EQ(m_objects.front().value(QStringLiteral("type")).toString(), QStringLiteral("run"));
    EXPECT_EQ(m_objects.back().value(QStringLiteral("type")).toString(), QStringLiteral("summary"));
    const QString run = m_objects.front().value(QStringLiteral("run")).toString();
    EXPECT_FALSE(run.isEmpty());
    std::set<QString> types;
    for (const QJsonObject& object : m_objects) {
        EXPECT_EQ(object.value(QStringLiteral("run")).toString(), run);
        types.insert(object.value(QStringLiteral("type")).toString());
    }
    for (const char* type : {"run", "firmware", "error", "identity", "login", "progress", "panel", "unit", "summary"})
        EXPECT_TRUE(types.contains(QLatin1String(type))) << type;
    // The session log's lines are of the same run.
    for (const QString& line : SessionLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_EQ(QJsonDocument::fromJson(line.toUtf8()).object().value(QStringLiteral("run")).toString(), run)
            << line.toStdString();

    // The image, named before any unit is touched, is what the delivered unit acknowledged.
    const std::vector<QJsonObject> image = Objects(QStringLiteral("firmware"));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].value(QStringLiteral("sha256")).toString(), m_digest);
    EXPECT_EQ(image[0].value(QStringLiteral("size")).toInteger(), m_size);
    EXPECT_EQ(image[0].value(QStringLiteral("path")).toString(), firmware);
    const std::vector<QJsonObject> delivered = Objects(QStringLiteral("unit"), pcs[0]);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    EXPECT_EQ(delivered[0].value(QStringLiteral("sha256")).toString(), m_digest);
    // Its identity is the text its PCS gave, in the unit and in the identity read, as `identify` gives it.
    EXPECT_EQ(delivered[0].value(QStringLiteral("identity")).toString(), QStringLiteral("TRQ517"));
    const std::vector<QJsonObject> read = Objects(QStringLiteral("identity"), pcs[0]);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("confirmed"));
    EXPECT_EQ(read[0].value(QStringLiteral("identity")).toString(), QStringLiteral("TRQ517"));

    const std::vector<QJsonObject> failed = Objects(QStringLiteral("unit"), pcs[1]);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value(QStringLiteral("outcome")).toString(), QLatin1String(param.failedOutcome));
    const std::vector<QJsonObject> told = Objects(QLatin1String(param.failedType), pcs[1]);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].value(QStringLiteral("outcome")).toString(), QLatin1String(param.failedWord));
    const std::vector<QJsonObject> untouched = Objects(QStringLiteral("unit"), pcs[2]);
    ASSERT_EQ(untouched.size(), 1u);
    EXPECT_EQ(untouched[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("not reached"));
    EXPECT_TRUE(Objects(QStringLiteral("identity"), pcs[2]).empty());
    EXPECT_EQ(m_objects.back().value(QStringLiteral("not_reached")).toArray(), QJsonArray{pcs[2]});
    EXPECT_EQ(m_objects.back().value(QStringLiteral("updated")).toInt(), 1);
    // The address given twice was updated once.
    EXPECT_EQ(Objects(QStringLiteral("login"), pcs[0]).size(), 1u);
    EXPECT_EQ(SummaryAfter(*sims[0], QStringLiteral("panel 1: closed by the PC"))
                  .value(QStringLiteral("logins"))
                  .toArray()
                  .size(),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Rollouts, CliUpdateStream,
    ::testing::Values(StreamCase{"ASilentPcs", 171, {"--silent"}, 3, "pcs failed", "identity", "no answer"},
                      StreamCase{"AResetPanel", 174, {"--reset-after", "1000000"}, 5, "panel lost", "panel", "reset"}),
    [](const auto& info) { return std::string(info.param.name); });

// The session log's records of `event`, in order.
std::vector<QJsonObject> LogRecords(const QString& log, const QString& event)
{
    std::vector<QJsonObject> records;
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        if (record.value(QStringLiteral("event")).toString() == event)
            records.push_back(record);
    }
    return records;
}

QDateTime TimeOf(const QJsonObject& record)
{
    return QDateTime::fromString(record.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
}

TEST_F(CliUpdate, AReaderThatGoesAwayMidTransferStopsNothing)
{
    // As `tarnel-cli update ... --json | head -n 6`: the reader goes once it has the second progress object,
    // while the panel still reads. The rollout goes on to the end, and the log keeps every record.
    const QString firmware = MakeFirmware(4);
    std::unique_ptr<PcsSim> sim = StartSim(181, {"--slow-read", "1000000"});
    QProcess pipeline;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("HEAD_OUT"), m_dir.filePath(QStringLiteral("head.out")));
    pipeline.setProcessEnvironment(env);
    pipeline.start(QStringLiteral("bash"), {"-c", R"("$@" | head -n 6 > "$HEAD_OUT"; echo "exit ${PIPESTATUS[0]}")",
                                            "bash", QStringLiteral(TARNEL_CLI), "update", "--pcs", Pcs(181),
                                            "--firmware", firmware, "--settle", "20", "--json"});
    ASSERT_TRUE(pipeline.waitForFinished(120000));
    const QString out = QString::fromUtf8(pipeline.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(pipeline.readAllStandardError());
    // Not killed by SIGPIPE (141): the rollout's own outcome.
    EXPECT_EQ(out, QStringLiteral("exit 0\n")) << err.toStdString();
    EXPECT_EQ(err.count(QStringLiteral("tarnel-cli: warning: the standard output cannot be written (Broken pipe)")), 1)
        << err.toStdString();
    QFile head(m_dir.filePath(QStringLiteral("head.out")));
    ASSERT_TRUE(head.open(QIODevice::ReadOnly));
    const QList<QByteArray> shown = head.readAll().trimmed().split('\n');
    ASSERT_EQ(shown.size(), 6);
    EXPECT_TRUE(shown.last().contains("\"type\":\"progress\"")) << shown.last().toStdString();

    // The panel got the whole image and its clean end.
    const QJsonObject panel = SummaryAfter(*sim, QStringLiteral("panel 1: closed by the PC"))
                                  .value(QStringLiteral("panels"))
                                  .toArray()[0]
                                  .toObject();
    EXPECT_EQ(panel.value(QStringLiteral("bytes")).toInteger(), m_size);
    EXPECT_EQ(panel.value(QStringLiteral("sha256")).toString(), m_digest);
    // The log has the loss, then the transfer's end, the unit's and the run's.
    const QString log = SessionLog();
    QDateTime lost;
    for (const QJsonObject& status : LogRecords(log, QStringLiteral("status")))
        if (status.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("the standard output cannot")))
            lost = TimeOf(status);
    ASSERT_TRUE(lost.isValid()) << log.toStdString();
    const std::vector<QJsonObject> transfers = LogRecords(log, QStringLiteral("transfer-ended"));
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
    EXPECT_LT(lost, TimeOf(transfers[0])); // the output went while the panel was being fed
    const std::vector<QJsonObject> units = LogRecords(log, QStringLiteral("unit-ended"));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    const std::vector<QJsonObject> ends = LogRecords(log, QStringLiteral("run-ended"));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].value(QStringLiteral("exit")).toInt(-1), 0);
}

TEST_F(CliUpdate, EachUnitsObjectComesAsTheUnitEnds)
{
    // The second unit's panel never comes: the first unit's outcome is out long before the rollout ends.
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> first = StartSim(183);
    std::unique_ptr<PcsSim> second = StartSim(184, {"--panels", "0"});
    StartCli(
        {"--pcs", "127.0.61.183,127.0.61.184", "--firmware", firmware, "--timeout", "8", "--settle", "20", "--json"});
    QByteArray early;
    qint64 unitAt = -1;
    while (!m_cli.waitForFinished(50) && m_timer.elapsed() < 60000) {
        early += m_cli.readAllStandardOutput();
        if (unitAt < 0 && early.contains(R"("type":"unit")"))
            unitAt = m_timer.elapsed();
    }
    const qint64 endedAt = m_timer.elapsed();
    ASSERT_EQ(m_cli.state(), QProcess::NotRunning);
    EXPECT_EQ(m_cli.exitCode(), 4) << m_cli.readAllStandardError().toStdString();
    m_stdout = QString::fromUtf8(early + m_cli.readAllStandardOutput());
    for (const QByteArray& line : m_stdout.toUtf8().split('\n'))
        if (!line.trimmed().isEmpty())
            m_objects.push_back(QJsonDocument::fromJson(line).object());
    EXPECT_TRUE(testing_support::JsonStreamErrors(m_stdout, 4).isEmpty()) << m_stdout.toStdString();

    ASSERT_GE(unitAt, 0);
    const std::vector<QJsonObject> units = Objects(QStringLiteral("unit"));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].value(QStringLiteral("pcs")).toString(), Pcs(183));
    EXPECT_EQ(units[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    EXPECT_EQ(units[1].value(QStringLiteral("outcome")).toString(), QStringLiteral("no panel"));
    // The first came before the second unit's 8 s wait for its panel was over.
    EXPECT_LT(unitAt + 5000, endedAt) << "unit at " << unitAt << " ms, end at " << endedAt << " ms";
}

TEST_F(CliUpdate, QuietKeepsEachFailedUnitsLineWithItsReason)
{
    // Text: the interrupted unit's line says its reason once, and the summary follows.
    const QString firmware = MakeFirmware(16);
    {
        std::unique_ptr<PcsSim> sim = StartSim(185, {"--slow-read", "500000"});
        StartCli({"--pcs", Pcs(185), "--firmware", firmware, "--quiet"});
        ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
        std::this_thread::sleep_for(1000ms);
        ::kill(static_cast<pid_t>(m_cli.processId()), SIGINT);
        EXPECT_EQ(FinishCli(30s), 130) << m_stderr.toStdString();
        const QStringList lines = m_stdout.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << m_stdout.toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^127\\.0\\.61\\.185: interrupted after \\d+ acknowledged bytes "
                                                      "of the firmware$"))
                        .match(lines[0])
                        .hasMatch())
            << lines[0].toStdString();
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("updated 0 of 1 unit(s)"))) << lines[1].toStdString();
    }
    // JSON: the failed unit's object stays beside the summary.
    std::unique_ptr<PcsSim> sim = StartSim(186, {"--panels", "0"});
    m_objects.clear();
    EXPECT_EQ(RunCli({"--pcs", Pcs(186), "--firmware", firmware, "--timeout", "2", "--quiet", "--json"}), 4);
    std::vector<QString> types;
    for (const QJsonObject& object : m_objects)
        types.push_back(object.value(QStringLiteral("type")).toString());
    EXPECT_EQ(types, (std::vector<QString>{"unit", "summary"}));
    ASSERT_EQ(Objects(QStringLiteral("unit")).size(), 1u);
    EXPECT_EQ(Objects(QStringLiteral("unit"))[0].value(QStringLiteral("detail")).toString(),
              QStringLiteral("no panel joined within 2 s"));
}

TEST_F(CliUpdate, StallSetsTheLimitForOneRunAndTheProgressNamesIt)
{
    // A panel that never reads, on a small receive buffer: it takes nothing once its buffers are full.
    const QString firmware = MakeFirmware(16);
    std::unique_ptr<PcsSim> sim = StartSim(187, {"--panels", "0"});
    StartCli({"--pcs", Pcs(187), "--firmware", firmware, "--stall", "6", "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    testing_support::PanelClient panel(
        testing_support::ConnectFrom({127, 0, 61, 187}, {127, 0, 0, 1}, delivery::kUpdatePort, 4096));
    ASSERT_TRUE(panel.Valid());
    QElapsedTimer fed;
    fed.start();
    EXPECT_EQ(FinishCli(60s), 5) << m_stderr.toStdString();
    // Given up after the run's 6 s, not the setting's default of 120 s.
    EXPECT_GE(fed.elapsed(), 5000);
    EXPECT_LT(fed.elapsed(), 30000);
    const std::vector<QJsonObject> ended = Objects(QStringLiteral("panel"), Pcs(187));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("stalled"));
    // While it waited, the progress said for how long nothing came, and the limit.
    qint64 longest = 0;
    for (const QJsonObject& progress : Objects(QStringLiteral("progress"), Pcs(187))) {
        if (!progress.contains(QStringLiteral("quiet_seconds")))
            continue;
        EXPECT_EQ(progress.value(QStringLiteral("stall_limit")).toInteger(), 6);
        longest = std::max(longest, progress.value(QStringLiteral("quiet_seconds")).toInteger());
    }
    EXPECT_GE(longest, 3);
    EXPECT_LE(longest, 6);
    EXPECT_TRUE(testing_support::JsonStreamErrors(m_stdout, 5).isEmpty()) << m_stdout.toStdString();
}

TEST_F(CliUpdate, Sha256RefusesAnyOtherImageBeforeAnyLogin)
{
    const QString firmware = MakeFirmware(1);
    const struct
    {
        const char* name;
        QString digest;
        int exitCode;
        const char* says; // on stderr
    } rows[] = {
        {"another digest", QString(64, QLatin1Char('0')), 2, "not the 0000"},
        {"not a digest", QStringLiteral("abc"), 2, "--sha256: \"abc\" is not a SHA-256"},
        {"its own, in capitals", m_digest.toUpper(), 0, ""},
    };
    int n = 188;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<PcsSim> sim = StartSim(n);
        m_objects.clear();
        EXPECT_EQ(RunCli({"--pcs", Pcs(n), "--firmware", firmware, "--sha256", row.digest, "--settle", "20"}),
                  row.exitCode)
            << m_stderr.toStdString();
        EXPECT_TRUE(m_stderr.contains(QLatin1String(row.says))) << m_stderr.toStdString();
        if (row.exitCode != 0)
            EXPECT_EQ(sim->Stop().value(QStringLiteral("connections")).toInt(), 0);
        else
            EXPECT_EQ(SummaryAfter(*sim, QStringLiteral("panel 1: closed by the PC"))
                          .value(QStringLiteral("panels"))
                          .toArray()[0]
                          .toObject()
                          .value(QStringLiteral("sha256"))
                          .toString(),
                      m_digest);
        ++n;
    }
}

TEST_F(CliUpdate, APanelThatAcknowledgedNothingHasNoDigest)
{
    // Its panel resets the connection as soon as it is made: nothing is acknowledged, so there is no digest
    // to give (the SHA-256 of no bytes is no image's).
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(191, {"--panels", "0"});
    StartCli({"--pcs", Pcs(191), "--firmware", firmware, "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    // The CLI stopped meanwhile, so that the reset is in before it can take the connection and hand a byte.
    const auto pid = static_cast<pid_t>(m_cli.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    {
        net::Socket panel = testing_support::ConnectFrom({127, 0, 61, 191}, {127, 0, 0, 1}, delivery::kUpdatePort);
        EXPECT_TRUE(panel.Valid());
        panel.SetResetOnClose(true);
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_EQ(FinishCli(60s), 5) << m_stderr.toStdString();
    const std::vector<QJsonObject> ended = Objects(QStringLiteral("panel"), Pcs(191));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].value(QStringLiteral("bytes")).toInteger(-1), 0);
    EXPECT_EQ(ended[0].value(QStringLiteral("sha256")).toString(QStringLiteral("absent")), QString());
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(191));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("sha256")).toString(QStringLiteral("absent")), QString());
    const QString empty = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(m_stdout.contains(empty)) << m_stdout.toStdString();
    EXPECT_FALSE(SessionLog().contains(empty)) << SessionLog().toStdString();
    EXPECT_TRUE(testing_support::JsonStreamErrors(m_stdout, 5).isEmpty()) << m_stdout.toStdString();
}

TEST_F(CliUpdate, AFileThatBecomesShorterGivesADetailOfOneLine)
{
    // The file is cut short while its panel reads it: the unit's detail is one line, in the output, the log
    // and a report's CSV cell.
    const QString firmware = MakeFirmware(8);
    std::unique_ptr<PcsSim> sim = StartSim(192, {"--slow-read", "2000000"});
    StartCli({"--pcs", Pcs(192), "--firmware", firmware, "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: joined"), 20s).isEmpty());
    {
        QFile file(firmware);
        ASSERT_TRUE(file.resize(1 << 20));
    }
    EXPECT_EQ(FinishCli(), 1) << m_stderr.toStdString();
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(192));
    ASSERT_EQ(unit.size(), 1u);
    const QString detail = unit[0].value(QStringLiteral("detail")).toString();
    EXPECT_FALSE(detail.isEmpty());
    EXPECT_FALSE(detail.contains(QLatin1Char('\n'))) << detail.toStdString();
    EXPECT_FALSE(detail.contains(QStringLiteral(".;"))) << detail.toStdString();
    const std::vector<QJsonObject> logged = LogRecords(SessionLog(), QStringLiteral("unit-ended"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].value(QStringLiteral("detail")).toString(), detail);

    QProcess report;
    report.start(QStringLiteral(TARNEL_CLI),
                 {"report", "--csv", m_dir.filePath(QStringLiteral("state/tarnel/session.log"))});
    ASSERT_TRUE(report.waitForFinished(30000));
    const QStringList rows = QString::fromUtf8(report.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(rows.size(), 2) << rows.join('\n').toStdString(); // the header and the unit's row
}

} // namespace

} // namespace tarnel

namespace tarnel {

namespace {

// The session log's records of `event`, in order.
std::vector<QJsonObject> Records(const QString& log, const QString& event)
{
    std::vector<QJsonObject> found;
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        if (record.value(QStringLiteral("event")).toString() == event)
            found.push_back(record);
    }
    return found;
}

// What a unit's settle takes for a restart: only what no network fault can give.
struct RestartCase
{
    const char* name;
    QStringList simArgs;
    int exitCode;
    const char* outcome;
    QStringList evidence; // what the unit-ended record may name; empty: none
    const char* detail;   // a part of the unit's detail, when it failed
};

void PrintTo(const RestartCase& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateRestart : public CliUpdate, public ::testing::WithParamInterface<RestartCase>
{
};

TEST_P(CliUpdateRestart, IsSeenNotInferredFromSilence)
{
    const RestartCase& param = GetParam();
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(181, param.simArgs);

    EXPECT_EQ(RunCli({"--pcs", Pcs(181), "--firmware", firmware, "--settle", "10", "--json"}), param.exitCode)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(181));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QLatin1String(param.outcome));
    EXPECT_TRUE(unit[0].value(QStringLiteral("detail")).toString().contains(QLatin1String(param.detail)))
        << unit[0].value(QStringLiteral("detail")).toString().toStdString();
    const std::vector<QJsonObject> ended = Records(SessionLog(), QStringLiteral("unit-ended"));
    ASSERT_EQ(ended.size(), 1u);
    const QString evidence = ended[0].value(QStringLiteral("restart_evidence")).toString();
    if (param.evidence.isEmpty()) {
        EXPECT_TRUE(evidence.isEmpty()) << evidence.toStdString();
        return;
    }
    EXPECT_TRUE(param.evidence.contains(evidence)) << evidence.toStdString();
    // Gone away after the panel's clean end, and back after that.
    const QDateTime away =
        QDateTime::fromString(ended[0].value(QStringLiteral("went_away_at")).toString(), Qt::ISODateWithMs);
    const QDateTime back =
        QDateTime::fromString(ended[0].value(QStringLiteral("answered_at")).toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(away.isValid() && back.isValid());
    EXPECT_LE(away, back);
    // The identity read that showed it back, beside the one before the login.
    EXPECT_FALSE(ended[0].value(QStringLiteral("identity_after")).toString().isEmpty());
    EXPECT_EQ(ended[0].value(QStringLiteral("identity_after")), unit[0].value(QStringLiteral("identity")));
    const QTime closed = QTime::fromString(
        sim->WaitForLine(QStringLiteral("panel 1: closed by the PC"), 10s).section(' ', 1, 1), "HH:mm:ss.zzz");
    ASSERT_TRUE(closed.isValid());
    EXPECT_GE(closed.msecsTo(away.toUTC().time()), 0);
}

INSTANTIATE_TEST_SUITE_P(Units, CliUpdateRestart,
                         ::testing::Values(
                             // 1 s after the clean end the link goes silent for 5 s; the PCS never restarts.
                             RestartCase{"ABlipIsNoRestart",
                                         {"--restart", "0", "--link-drop", "1000:5000"},
                                         6,
                                         "not back",
                                         {},
                                         "silence is no proof of a restart"},
                             // Far shorter than the settle's poll: the held connection is reset all the same.
                             RestartCase{"AShortRestartIsSeen", {"--restart", "0.2"}, 0, "updated", {"reset"}, ""},
                             // Its held connection stays: only the refusal of a new one shows the restart.
                             RestartCase{"ARefusalAloneIsSeen",
                                         {"--restart", "2", "--restart-refuses", "--restart-keeps-connections"},
                                         0,
                                         "updated",
                                         {"refused"},
                                         ""},
                             RestartCase{"ARestartThatRefusesIsSeen",
                                         {"--restart", "2", "--restart-refuses"},
                                         0,
                                         "updated",
                                         {"reset", "refused"},
                                         ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A panel that joined for one unit and connects again while the next unit waits for its own.
struct ReturningPanel
{
    const char* name;
    const char* panelFrom; // of the first unit's panel: an address that is no unit's, or its PCS's own
};

void PrintTo(const ReturningPanel& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateReturningPanel : public CliUpdate, public ::testing::WithParamInterface<ReturningPanel>
{
};

TEST_P(CliUpdateReturningPanel, StaysItsUnitsAndIsRefused)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> first = StartSim(
        191, {"--panel-from", QLatin1String(GetParam().panelFrom), "--panel-again", "1500", "--restart", "0"}, false);
    // The second unit's own panel never connects.
    std::unique_ptr<PcsSim> second = StartSim(192, {"--panels", "0"});

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.191,127.0.61.192", "--firmware", firmware, "--settle-no-restart", "--timeout",
                      "6", "--json"}),
              4)
        << m_stderr.toStdString();
    const auto outcome = [&](const QString& pcs) {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), pcs);
        return unit.size() == 1 ? unit[0].value(QStringLiteral("outcome")).toString() : QString();
    };
    EXPECT_EQ(outcome(Pcs(191)), QStringLiteral("updated"));
    EXPECT_EQ(outcome(Pcs(192)), QStringLiteral("no panel"));
    // It came while the second unit's login was open, the one login open.
    EXPECT_LT(Objects(QStringLiteral("login"), Pcs(192)).size(), 2u);
    ASSERT_FALSE(second->WaitForLine(QStringLiteral("login accepted"), 1s).isEmpty());
    EXPECT_TRUE(Objects(QStringLiteral("panel"), Pcs(192)).empty());
    QStringList refused;
    for (const QJsonObject& o : Objects(QStringLiteral("panel")))
        if (o.value(QStringLiteral("outcome")).toString() == QStringLiteral("refused"))
            refused << o.value(QStringLiteral("panel")).toString();
    ASSERT_EQ(refused.size(), 1) << m_stdout.toStdString();
    EXPECT_TRUE(refused[0].startsWith(QLatin1String(GetParam().panelFrom) + QLatin1Char(':')));
    // The returning panel was fed nothing.
    ASSERT_FALSE(first->WaitForLine(QStringLiteral("panel 2: failed"), 20s).isEmpty());
    const QJsonArray panels = first->Stop().value(QStringLiteral("panels")).toArray();
    ASSERT_EQ(panels.size(), 2);
    EXPECT_EQ(panels[0].toObject().value(QStringLiteral("bytes")).toInteger(), m_size);
    EXPECT_EQ(panels[1].toObject().value(QStringLiteral("bytes")).toInteger(), 0);
}

INSTANTIATE_TEST_SUITE_P(Panels, CliUpdateReturningPanel,
                         ::testing::Values(ReturningPanel{"FromAnAddressOfNoUnit", "127.0.62.191"},
                                           ReturningPanel{"FromItsFinishedUnitsPcs", "127.0.61.191"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliUpdate, AConnectionFromAFinishedUnitsPcsIsNotTheNextUnits)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> first = StartSim(195, {"--panel-from", "127.0.62.195", "--restart", "0"}, false);
    std::unique_ptr<PcsSim> second = StartSim(196, {"--panels", "0"});

    StartCli({"--pcs", "127.0.61.195,127.0.61.196", "--firmware", firmware, "--settle-no-restart", "--timeout", "5",
              "--json"});
    ASSERT_FALSE(second->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    testing_support::PanelClient stray(
        testing_support::ConnectFrom({127, 0, 61, 195}, {127, 0, 0, 1}, delivery::kUpdatePort, 0));
    ASSERT_TRUE(stray.Valid());
    stray.Start({.quiet = 10000ms});
    stray.Join();
    EXPECT_EQ(FinishCli(), 4) << m_stderr.toStdString();

    EXPECT_EQ(stray.Received(), 0u);
    EXPECT_EQ(stray.SawPeerEnd(), testing_support::PanelClient::PeerEnd::Reset);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(196));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("no panel"));
}

// PCS files whose panel= cannot tell a panel apart are refused before any login.
struct PanelFileCase
{
    const char* name;
    const char* file;
    const char* message; // a part of the error, after "site.txt:"
};

void PrintTo(const PanelFileCase& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdatePanelFile : public CliUpdate, public ::testing::WithParamInterface<PanelFileCase>
{
};

TEST_P(CliUpdatePanelFile, IsRefusedWithItsLine)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(201);
    QFile list(m_dir.filePath(QStringLiteral("site.txt")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(GetParam().file);
    list.close();

    EXPECT_EQ(RunCli({"--pcs-file", list.fileName(), "--firmware", firmware, "--json"}), 2) << m_stderr.toStdString();
    EXPECT_TRUE(m_stderr.contains(list.fileName() + QLatin1Char(':') + QLatin1String(GetParam().message)))
        << m_stderr.toStdString();
    EXPECT_EQ(sim->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CliUpdatePanelFile,
    ::testing::Values(PanelFileCase{"OnePanelForTwoUnits",
                                    "127.0.61.201 panel=127.0.62.1\n# two units, one panel\n127.0.61.202 "
                                    "panel=127.0.62.1\n",
                                    "3: panel=127.0.62.1 is also the panel of 127.0.61.201"},
                      PanelFileCase{"APanelOnAnotherUnitsPcs", "127.0.61.201\n127.0.61.202 panel=127.0.61.201\n",
                                    "2: panel=127.0.61.201 is the address of another unit's PCS"},
                      PanelFileCase{"APanelOnThisPc", "127.0.61.201 panel=127.0.0.1\n",
                                    "1: panel=127.0.0.1 is an address of this PC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliUpdate, APanelAddressThatNeverConnectsIsNamedWithWhatDid)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(211, {"--panels", "0"});
    QFile list(m_dir.filePath(QStringLiteral("site.txt")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("# site\n127.0.61.211 panel=127.0.61.212\n");
    list.close();

    StartCli({"--pcs-file", list.fileName(), "--firmware", firmware, "--timeout", "4", "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    for (int i = 0; i < 2; ++i) {
        testing_support::PanelClient other(
            testing_support::ConnectFrom({127, 0, 62, 212}, {127, 0, 0, 1}, delivery::kUpdatePort, 0));
        ASSERT_TRUE(other.Valid());
        other.Start({.quiet = 5000ms});
        other.Join();
        EXPECT_EQ(other.Received(), 0u);
    }
    EXPECT_EQ(FinishCli(), 4) << m_stderr.toStdString();
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(211));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_TRUE(unit[0]
                    .value(QStringLiteral("detail"))
                    .toString()
                    .contains(QStringLiteral("connections came only from 127.0.62.212 (2 times), which "
                                             "panel=127.0.61.212 (%1:2) rules out")
                                  .arg(list.fileName())))
        << unit[0].value(QStringLiteral("detail")).toString().toStdString();
}

TEST_F(CliUpdate, CtrlCWhileWaitingForAPanelEndsAtOnce)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(221, {"--panels", "0"});
    StartCli({"--pcs", Pcs(221), "--firmware", firmware, "--timeout", "60", "--json"});
    ASSERT_FALSE(sim->WaitForLine(QStringLiteral("login accepted"), 20s).isEmpty());
    std::this_thread::sleep_for(500ms);
    QElapsedTimer stopping;
    stopping.start();
    ::kill(static_cast<pid_t>(m_cli.processId()), SIGINT);

    EXPECT_EQ(FinishCli(30s), 130) << m_stderr.toStdString();
    EXPECT_LT(stopping.elapsed(), 10000); // long before the 60 s panel wait
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(221));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("interrupted"));
}

TEST_F(CliUpdate, ACutShortPanelsDigestIsOfTheBytesItAcknowledged)
{
    const QString firmware = MakeFirmware(4);
    std::unique_ptr<PcsSim> sim = StartSim(231, {"--reset-after", "1000000"});

    EXPECT_EQ(RunCli({"--pcs", Pcs(231), "--firmware", firmware, "--json"}), 5) << m_stderr.toStdString();
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(231));
    ASSERT_EQ(panel.size(), 1u);
    const qint64 bytes = panel[0].value(QStringLiteral("bytes")).toInteger();
    const QString expected = QString::fromLatin1(
        testing_support::FileSha256(firmware.toStdString(), static_cast<std::size_t>(bytes)).toHex());
    EXPECT_EQ(panel[0].value(QStringLiteral("sha256")).toString(), expected);
    const std::vector<QJsonObject> ended = Records(SessionLog(), QStringLiteral("transfer-ended"));
    ASSERT_EQ(ended.size(), 1u);
    const QJsonObject logged = ended[0].value(QStringLiteral("panels")).toArray()[0].toObject();
    EXPECT_EQ(logged.value(QStringLiteral("bytes")).toInteger(), bytes);
    EXPECT_EQ(logged.value(QStringLiteral("sha256")).toString(), expected);
    // The panel read no more than its side acknowledged, and that was short of the image.
    const QJsonObject simPanel =
        SummaryAfter(*sim, QStringLiteral("panel 1: reset")).value(QStringLiteral("panels")).toArray()[0].toObject();
    EXPECT_LE(simPanel.value(QStringLiteral("bytes")).toInteger(), bytes);
    EXPECT_LT(bytes, m_size);
}

TEST_F(CliUpdate, InAParallelGroupAPanelThatJoinsBeforeTheNextLoginIsItsUnits)
{
    // The second PCS answers its identity read only after 1.5 s: the first unit's panel joins
    // meanwhile, and is still waiting to be taken when the third unit's login is prepared. Each
    // panel is known by its address.
    const QString firmware = MakeFirmware(1);
    std::vector<std::unique_ptr<PcsSim>> sims;
    sims.push_back(StartSim(241, {"--panel-from", "127.0.62.241"}, false));
    sims.push_back(StartSim(242, {"--panel-from", "127.0.62.242", "--delay", "1500"}, false));
    sims.push_back(StartSim(243, {"--panel-from", "127.0.62.243"}, false));
    QFile list(m_dir.filePath(QStringLiteral("site.txt")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("127.0.61.241 panel=127.0.62.241\n127.0.61.242 panel=127.0.62.242\n127.0.61.243 panel=127.0.62.243\n");
    list.close();

    EXPECT_EQ(
        RunCli({"--pcs-file", list.fileName(), "--parallel", "3", "--firmware", firmware, "--settle", "20", "--json"}),
        0)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> logins = Records(SessionLog(), QStringLiteral("login-sent"));
    const std::vector<QJsonObject> joins = Records(SessionLog(), QStringLiteral("panel-joined"));
    ASSERT_EQ(logins.size(), 3u);
    ASSERT_EQ(joins.size(), 3u);
    EXPECT_EQ(joins[0].value(QStringLiteral("pcs")).toString(), Pcs(241));
    EXPECT_LE(joins[0].value(QStringLiteral("time")).toString(), logins[2].value(QStringLiteral("time")).toString());
    for (int n : {241, 242, 243}) {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(n));
        ASSERT_EQ(unit.size(), 1u);
        EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated")) << n;
    }
}

TEST_F(CliUpdate, WithPanelsFromTheirPcsTheLoginsOfAGroupGoOutBackToBack)
{
    const QString firmware = MakeFirmware(1);
    std::vector<std::unique_ptr<PcsSim>> sims;
    for (int n = 251; n <= 253; ++n)
        sims.push_back(StartSim(n));

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.251,127.0.61.252,127.0.61.253", "--parallel", "3", "--panel-from-pcs",
                      "--firmware", firmware, "--settle", "20", "--json"}),
              0)
        << m_stderr.toStdString();
    const QString log = SessionLog();
    const std::vector<QJsonObject> logins = Records(log, QStringLiteral("login-sent"));
    const std::vector<QJsonObject> joins = Records(log, QStringLiteral("panel-joined"));
    ASSERT_EQ(logins.size(), 3u);
    ASSERT_EQ(joins.size(), 3u);
    // Every login went out before any panel joined (each joins 0.3 s after its login at the earliest).
    EXPECT_LT(logins[2].value(QStringLiteral("time")).toString(), joins[0].value(QStringLiteral("time")).toString());
    EXPECT_EQ(Objects(QStringLiteral("summary"))[0].value(QStringLiteral("updated")).toInt(), 3);
}

TEST_F(CliUpdate, AUnitWithAnUnknownPanelAddressHasItsPanelBeforeTheNextLogin)
{
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> first = StartSim(14, {"--panel-from", "127.0.62.14"}, false);
    std::unique_ptr<PcsSim> second = StartSim(15, {"--panel-from", "127.0.62.15"}, false);

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.14,127.0.61.15", "--parallel", "2", "--firmware", firmware, "--settle", "20",
                      "--json"}),
              0)
        << m_stderr.toStdString();
    const QString log = SessionLog();
    const std::vector<QJsonObject> logins = Records(log, QStringLiteral("login-sent"));
    const std::vector<QJsonObject> joins = Records(log, QStringLiteral("panel-joined"));
    ASSERT_EQ(logins.size(), 2u);
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins[0].value(QStringLiteral("pcs")).toString(), Pcs(14));
    EXPECT_TRUE(joins[0].value(QStringLiteral("panel")).toString().startsWith(QStringLiteral("127.0.62.14:")));
    EXPECT_LE(joins[0].value(QStringLiteral("time")).toString(), logins[1].value(QStringLiteral("time")).toString());
}

TEST_F(CliUpdate, AConnectionBeforeAUnitsLoginIsRefused)
{
    // The second PCS answers its identity read after 2 s: a stray connection in that time came
    // before its login and is no panel of it.
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> first = StartSim(16);
    std::unique_ptr<PcsSim> second = StartSim(17, {"--panel-from", "127.0.62.17", "--delay", "2000"}, false);

    StartCli({"--pcs", "127.0.61.16,127.0.61.17", "--firmware", firmware, "--settle", "20", "--json"});
    ASSERT_FALSE(second->WaitForLine(QStringLiteral("opened from"), 30s).isEmpty());
    testing_support::PanelClient stray(
        testing_support::ConnectFrom({127, 0, 62, 99}, {127, 0, 0, 1}, delivery::kUpdatePort, 0));
    ASSERT_TRUE(stray.Valid());
    stray.Start({.quiet = 20000ms});
    stray.Join();
    EXPECT_EQ(FinishCli(), 0) << m_stderr.toStdString();

    EXPECT_EQ(stray.Received(), 0u);
    EXPECT_EQ(stray.SawPeerEnd(), testing_support::PanelClient::PeerEnd::Reset);
    const std::vector<QJsonObject> panel = Objects(QStringLiteral("panel"), Pcs(17));
    ASSERT_EQ(panel.size(), 1u);
    EXPECT_TRUE(panel[0].value(QStringLiteral("panel")).toString().startsWith(QStringLiteral("127.0.62.17:")));
    EXPECT_TRUE(m_stdout.contains(QStringLiteral("it connected before any login asked a panel to")))
        << m_stdout.toStdString();
}

TEST_F(CliUpdate, InParallelAFailedUnitLeavesTheNextGroupUntouched)
{
    const QString firmware = MakeFirmware(2);
    std::vector<std::unique_ptr<PcsSim>> sims;
    sims.push_back(StartSim(24));
    sims.push_back(StartSim(25, {"--reset-after", "500000"}));
    sims.push_back(StartSim(26));

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.24,127.0.61.25,127.0.61.26", "--parallel", "2", "--firmware", firmware,
                      "--settle", "20", "--json"}),
              5)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> third = Objects(QStringLiteral("unit"), Pcs(26));
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("not reached"));
    EXPECT_EQ(sims[2]->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

TEST_F(CliUpdate, APcsThatNeverAnswersIsUnreachableOnlyAfterTheLastTry)
{
    const QString firmware = MakeFirmware(1);
    testing_support::UnansweringListener deaf = testing_support::ListenWithoutAnswering("127.0.61.27", 502);
    ASSERT_TRUE(deaf.Valid());

    EXPECT_EQ(RunCli({"--pcs", "127.0.61.27", "--firmware", firmware, "--json"}), 3) << m_stderr.toStdString();
    // Three tries of 2 s, half a second apart.
    EXPECT_GE(m_seconds, 6.5);
    EXPECT_LT(m_seconds, 30.0);
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), QStringLiteral("127.0.61.27"));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_TRUE(unit[0].value(QStringLiteral("detail")).toString().contains(QStringLiteral("unreachable")))
        << unit[0].value(QStringLiteral("detail")).toString().toStdString();
    EXPECT_TRUE(unit[0].value(QStringLiteral("detail")).toString().contains(QStringLiteral("3 tries")));
}

TEST_F(CliUpdate, OverALinkThatLosesTheFirstHandshakesTheConnectionIsTriedAgain)
{
    // The namespace's own packet filter drops the first two handshakes to the PCS (about 120 bytes):
    // the first 2 s try gets no answer, the next one goes through.
    const QString firmware = MakeFirmware(1);
    std::unique_ptr<PcsSim> sim = StartSim(28);
    for (const QStringList& nft :
         {QStringList{"add", "table", "inet", "lossy"},
          QStringList{"add", "chain", "inet", "lossy", "out", "{ type filter hook output priority 0; }"},
          QStringList{"add", "rule", "inet", "lossy", "out", "ip", "daddr", "127.0.61.28", "tcp", "dport", "502", "tcp",
                      "flags", "syn", "quota", "until", "150", "bytes", "drop"}})
        ASSERT_EQ(QProcess::execute(QStringLiteral("nft"), nft), 0) << nft.join(' ').toStdString();

    EXPECT_EQ(RunCli({"--pcs", Pcs(28), "--firmware", firmware, "--settle", "20", "--json"}), 0)
        << m_stderr.toStdString();
    const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), Pcs(28));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    // The filter did drop what it was to drop: the login waited for the second try.
    QProcess list;
    list.start(QStringLiteral("nft"), {"list", "table", "inet", "lossy"});
    ASSERT_TRUE(list.waitForFinished(10000));
    EXPECT_TRUE(list.readAllStandardOutput().contains("used 150 bytes"));
    const std::vector<QJsonObject> read = Objects(QStringLiteral("identity"), Pcs(28));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_GE(m_seconds, 2.5);
}

// A failure budget over the whole rollout: four units (six in one case), some of whose panels reset.
struct BudgetCase
{
    const char* name;
    QStringList cliArgs;
    QList<int> failing; // which units' panels reset (from 1)
    QStringList outcomes;
    int exitCode;
    int budget;
};

void PrintTo(const BudgetCase& row, std::ostream* out)
{
    *out << row.name;
}

class CliUpdateBudget : public CliUpdate, public ::testing::WithParamInterface<BudgetCase>
{
};

TEST_P(CliUpdateBudget, CountsOverTheWholeRollout)
{
    const BudgetCase& param = GetParam();
    const QString firmware = MakeFirmware(1);
    std::vector<std::unique_ptr<PcsSim>> sims;
    QStringList pcs;
    for (int i = 1; i <= param.outcomes.size(); ++i) {
        pcs << Pcs(4 + i);
        sims.push_back(
            StartSim(4 + i, param.failing.contains(i) ? QStringList{"--reset-after", "300000"} : QStringList{}));
    }
    EXPECT_EQ(
        RunCli(QStringList{"--pcs", pcs.join(','), "--firmware", firmware, "--settle", "20", "--json"} + param.cliArgs),
        param.exitCode)
        << m_stderr.toStdString();
    QStringList outcomes;
    for (const QString& address : pcs) {
        const std::vector<QJsonObject> unit = Objects(QStringLiteral("unit"), address);
        outcomes << (unit.size() == 1 ? unit[0].value(QStringLiteral("outcome")).toString() : QStringLiteral("?"));
    }
    EXPECT_EQ(outcomes, param.outcomes);
    const std::vector<QJsonObject> summary = Objects(QStringLiteral("summary"));
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].value(QStringLiteral("failed")).toInt(), outcomes.count(QStringLiteral("panel lost")));
    EXPECT_EQ(summary[0].value(QStringLiteral("max_failures")).toInt(), param.budget);
    // Units not reached were never touched.
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        if (param.outcomes[i] == QStringLiteral("not reached")) {
            EXPECT_EQ(sims[static_cast<std::size_t>(i)]->Stop().value(QStringLiteral("connections")).toInt(), 0) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, CliUpdateBudget,
    ::testing::Values(
        BudgetCase{
            "OneFailureAllowed", {"--max-failures", "1"}, {2}, {"updated", "panel lost", "updated", "updated"}, 5, 1},
        BudgetCase{
            "ByDefaultTheFirstFailureStops", {}, {2}, {"updated", "panel lost", "not reached", "not reached"}, 5, 0},
        BudgetCase{"AQuarterOfFourIsOne",
                   {"--max-failures", "25%", "--parallel", "2"},
                   {2},
                   {"updated", "panel lost", "updated", "updated"},
                   5,
                   1},
        // One failure in each of the first two groups: over the budget of one, so the third is left.
        BudgetCase{"CountedAcrossGroups",
                   {"--max-failures", "1", "--parallel", "2"},
                   {1, 3},
                   {"panel lost", "updated", "panel lost", "updated", "not reached", "not reached"},
                   5,
                   1},
        BudgetCase{"AFailedFirstUnitStopsAtOnce",
                   {"--max-failures", "3", "--first", "127.0.61.6"},
                   {2},
                   {"not reached", "panel lost", "not reached", "not reached"},
                   5,
                   3}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

} // namespace tarnel
