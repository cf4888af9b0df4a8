#include "cli_update_fixture.h"

// `tarnel-cli update`: what the JSON stream, the text output and the session log say, as the units end.
namespace tarnel {

namespace {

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
    for (const QJsonObject& status : Records(log, QStringLiteral("status")))
        if (status.value(QStringLiteral("text")).toString().startsWith(QStringLiteral("the standard output cannot")))
            lost = TimeOf(status);
    ASSERT_TRUE(lost.isValid()) << log.toStdString();
    const std::vector<QJsonObject> transfers = Records(log, QStringLiteral("transfer-ended"));
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("acknowledged"));
    EXPECT_LT(lost, TimeOf(transfers[0])); // the output went while the panel was being fed
    const std::vector<QJsonObject> units = Records(log, QStringLiteral("unit-ended"));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].value(QStringLiteral("outcome")).toString(), QStringLiteral("updated"));
    const std::vector<QJsonObject> ends = Records(log, QStringLiteral("run-ended"));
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
    const std::vector<QJsonObject> logged = Records(SessionLog(), QStringLiteral("unit-ended"));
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
