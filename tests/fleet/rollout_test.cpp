#include "namespace_guard.h"
#include "panel_client.h"
#include "pcs_sim.h"

#include "delivery/firmware_transfer.h"
#include "delivery/image.h"
#include "delivery/panel_feed.h"
#include "fleet/rollout.h"
#include "net/firewall.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarnel {

using namespace std::chrono_literals;
using testing_support::PcsSim;

// The rollout with no command line: a recording of its events, and its reports.
namespace {

QString Text(const net::Ipv4& address)
{
    return QString::fromStdString(net::FormatDottedQuad(address));
}

// Every event as "pcs: step", progress left out (how often it comes depends on the pace).
class Recording : public fleet::RolloutEvents
{
public:
    void UnitStarted(const net::Ipv4& pcs) override { Add(pcs, QStringLiteral("started")); }
    void IdentityRead(const net::Ipv4& pcs, const QString& result, const QString& identity,
                      std::int64_t /*ms*/) override
    {
        Add(pcs, QStringLiteral("identity %1 \"%2\"").arg(result, identity));
    }
    void LoggedIn(const net::Ipv4& pcs, const net::Ipv4& /*local*/, std::uint16_t /*port*/,
                  const QString& masked) override
    {
        Add(pcs, QStringLiteral("logged in ") + masked);
    }
    void PanelJoined(const net::Ipv4& pcs, const net::Ipv4& panel, std::uint16_t /*port*/) override
    {
        Add(pcs, QStringLiteral("panel joined from ") + Text(panel));
    }
    void PanelRefused(const net::Ipv4& panel, std::uint16_t /*port*/, const QString& /*why*/) override
    {
        steps << QStringLiteral("refused ") + Text(panel);
    }
    void Progress(const std::vector<std::pair<net::Ipv4, delivery::PanelReport>>& panels,
                  std::uint64_t /*size*/) override
    {
        for (const auto& [pcs, report] : panels)
            EXPECT_LE(report.acknowledged, report.handed);
        ++progress;
    }
    void PanelEnded(const net::Ipv4& pcs, const delivery::PanelReport& report, std::uint64_t /*size*/) override
    {
        Add(pcs, QStringLiteral("panel ") + QString::fromLatin1(delivery::PanelEndName(report.end)));
    }
    void Settled(const net::Ipv4& pcs, double /*seconds*/, bool restarted) override
    {
        Add(pcs, restarted ? QStringLiteral("settled after a restart") : QStringLiteral("settled"));
    }
    void UnitEnded(const fleet::UnitReport& unit) override
    {
        Add(unit.pcs, QStringLiteral("ended ") + QString::fromLatin1(fleet::UnitOutcomeName(unit.outcome)));
    }

    QStringList steps;
    int progress = 0;

private:
    void Add(const net::Ipv4& pcs, const QString& step) { steps << Text(pcs) + QStringLiteral(": ") + step; }
};

class Rollout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE();
        ASSERT_TRUE(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("pcs.bin"));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray bytes(1 << 20, Qt::Uninitialized);
        std::mt19937 random(28);
        for (char& c : bytes)
            c = static_cast<char>(random());
        out.write(bytes);
        out.close();
        delivery::OpenedImage opened = delivery::OpenImage(path);
        ASSERT_EQ(opened.fault, delivery::FileFault::None);
        m_image = std::move(opened.image);
        ASSERT_TRUE(m_image.TakeDigest());
        m_options.accessCode = "QTZ415263";
        m_options.panelWait = 20s;
        m_options.settle = 20s;
    }

    static std::unique_ptr<PcsSim> StartSim(const QString& address, const QStringList& extra = {})
    {
        auto sim = std::make_unique<PcsSim>(
            QStringList{"--listen", address + ":502", "--panel-from", address, "--restart", "2"} + extra);
        EXPECT_TRUE(sim->Listening());
        return sim;
    }

    QTemporaryDir m_dir;
    delivery::Image m_image;
    fleet::RolloutOptions m_options;
};

TEST_F(Rollout, ReportsEveryStepOfEveryUnitInOrder)
{
    std::unique_ptr<PcsSim> first = StartSim(QStringLiteral("127.0.62.1"));
    std::unique_ptr<PcsSim> second = StartSim(QStringLiteral("127.0.62.2"));
    Recording recording;

    const std::vector<fleet::UnitReport> reports =
        fleet::RunRollout({{{127, 0, 62, 1}, {}}, {{127, 0, 62, 2}, {}}}, m_image, m_options, recording);

    const QStringList expected{
        "127.0.62.1: started",
        "127.0.62.1: identity confirmed \"TRQ517\"",
        "127.0.62.1: logged in *********127.0.0.1",
        "127.0.62.1: panel joined from 127.0.62.1",
        "127.0.62.1: panel acknowledged",
        "127.0.62.1: settled after a restart",
        "127.0.62.1: ended updated",
        "127.0.62.2: started",
        "127.0.62.2: identity confirmed \"TRQ517\"",
        "127.0.62.2: logged in *********127.0.0.1",
        "127.0.62.2: panel joined from 127.0.62.2",
        "127.0.62.2: panel acknowledged",
        "127.0.62.2: settled after a restart",
        "127.0.62.2: ended updated",
    };
    EXPECT_EQ(recording.steps, expected);
    EXPECT_GE(recording.progress, 2); // at least one per feed: the last state of its panels
    ASSERT_EQ(reports.size(), 2u);
    for (const fleet::UnitReport& report : reports) {
        EXPECT_EQ(report.outcome, fleet::UnitOutcome::Updated);
        EXPECT_EQ(report.identity, QStringLiteral("TRQ517"));
        ASSERT_TRUE(report.panel.has_value());
        EXPECT_EQ(report.panel->acknowledged, 1u << 20);
        EXPECT_EQ(report.panel->sha256, m_image.sha256);
        EXPECT_GE(report.backAfter, 1.0);
        // Seen, not inferred: the restart reset the connection held from before the acknowledgement.
        EXPECT_EQ(report.restartEvidence, QStringLiteral("reset"));
        ASSERT_TRUE(report.wentAwayAt.isValid() && report.answeredAt.isValid());
        EXPECT_LE(report.wentAwayAt, report.answeredAt);
    }
    EXPECT_EQ(reports[0].ended, 1u);
    EXPECT_EQ(reports[1].ended, 2u);
    for (PcsSim* sim : {first.get(), second.get()}) {
        ASSERT_FALSE(sim->WaitForLine(QStringLiteral("panel 1: closed by the PC"), 10s).isEmpty());
        const QJsonObject summary = sim->Stop();
        EXPECT_EQ(summary.value("panels").toArray()[0].toObject().value("sha256").toString().toLatin1(),
                  m_image.sha256);
    }
}

TEST_F(Rollout, AFailedUnitEndsItsGroupAndLeavesTheNextUntouched)
{
    std::unique_ptr<PcsSim> silent = StartSim(QStringLiteral("127.0.62.11"), {"--panels", "0"});
    std::unique_ptr<PcsSim> next = StartSim(QStringLiteral("127.0.62.12"));
    m_options.panelWait = 2s;
    Recording recording;

    const std::vector<fleet::UnitReport> reports =
        fleet::RunRollout({{{127, 0, 62, 11}, {}}, {{127, 0, 62, 12}, {}}}, m_image, m_options, recording);

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].outcome, fleet::UnitOutcome::NoPanel);
    EXPECT_EQ(reports[1].outcome, fleet::UnitOutcome::NotReached);
    EXPECT_EQ(recording.steps.last(), QStringLiteral("127.0.62.11: ended no panel"));
    EXPECT_FALSE(recording.steps.join('\n').contains(QStringLiteral("127.0.62.12")));
    EXPECT_EQ(next->Stop().value(QStringLiteral("connections")).toInt(), 0);
}

// A firewall that lets no panel in (the reading a Windows PC gives; elsewhere none is read).
std::optional<net::FirewallState> ClosedFirewall()
{
    net::FirewallState state;
    state.currentProfiles = net::kProfilePublic;
    state.profiles = {{net::kProfilePublic, true, false, false}};
    return state;
}

TEST_F(Rollout, NoPanelBehindAFirewallThatKeepsItOutNamesTheRuleInTheDetail)
{
    std::unique_ptr<PcsSim> silent = StartSim(QStringLiteral("127.0.62.21"), {"--panels", "0"});
    m_options.panelWait = 1s;
    Recording recording;
    for (const bool closed : {true, false}) {
        net::SetFirewallReaderForTests(closed ? ClosedFirewall : nullptr);
        const std::vector<fleet::UnitReport> reports =
            fleet::RunRollout({{{127, 0, 62, 21}, {}}}, m_image, m_options, recording);
        net::SetFirewallReaderForTests(nullptr);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].outcome, fleet::UnitOutcome::NoPanel);
        EXPECT_TRUE(reports[0].detail.startsWith(QStringLiteral("no panel joined within 1 s")))
            << reports[0].detail.toStdString();
        // Where no firewall is read (here, without the fake) nothing is said of one.
        EXPECT_EQ(reports[0].detail.contains(QStringLiteral("The firewall (Public profile) keeps the panel out")),
                  closed)
            << reports[0].detail.toStdString();
        EXPECT_EQ(reports[0].detail.contains(QStringLiteral("Tarnel update server (")), closed)
            << reports[0].detail.toStdString();
    }
}

} // namespace

} // namespace tarnel
