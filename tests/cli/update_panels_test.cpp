#include "cli_update_fixture.h"

// `tarnel-cli update`: which connection is which unit's panel, and the connections that are none.
namespace tarnel {

namespace {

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

} // namespace

} // namespace tarnel
