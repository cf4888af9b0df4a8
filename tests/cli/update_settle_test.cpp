#include "cli_update_fixture.h"

// `tarnel-cli update`: the settle after each unit, its restart, the signals that end a run, the small
// refusals told apart, and the failure budget.
namespace tarnel {

namespace {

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
