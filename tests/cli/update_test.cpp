#include "cli_update_fixture.h"

// `tarnel-cli update` rolls out: each unit's panel gets the file exactly, in the order and groups asked,
// and a unit that fails stops what it must.
namespace tarnel {

namespace {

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

} // namespace

} // namespace tarnel
