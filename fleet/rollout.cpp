#include "rollout.h"

#include "auth/identity_read.h"
#include "auth/login.h"
#include "link/timed_connect.h"
#include "net/socket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnel::fleet {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often waits look at the stop request, and at connections that came.
constexpr auto kWaitSlice = 100ms;

QString Text(const net::Ipv4& address)
{
    return QString::fromStdString(net::FormatDottedQuad(address));
}

QString SystemText(int error)
{
    return QString::fromStdString(net::ErrorText(error));
}

// Calls into the events one at a time, whichever thread makes them.
class SerialEvents
{
public:
    explicit SerialEvents(RolloutEvents& events) : m_events(events) {}

    template <typename Call> void operator()(Call&& call)
    {
        std::lock_guard lock(m_mutex);
        call(m_events);
    }

private:
    RolloutEvents& m_events;
    std::mutex m_mutex;
};

struct Unit
{
    UnitSpec spec;
    UnitReport report;
    net::Socket pcsConnection; // held from the login until its panel joined
    bool waiting = false;      // logged in, its panel not joined yet
    Clock::time_point panelDeadline;
    std::optional<delivery::FeedPanel> panel;
};

class Rollout
{
public:
    Rollout(const std::vector<UnitSpec>& specs, const Image& image, const RolloutOptions& options,
            RolloutEvents& events)
        : m_image(image), m_options(options), m_events(events), m_listeners(options.panelPort)
    {
        m_units.reserve(specs.size());
        for (const UnitSpec& spec : specs) {
            Unit& unit = m_units.emplace_back();
            unit.spec = spec;
            unit.report.pcs = spec.pcs;
        }
    }

    std::vector<UnitReport> Run()
    {
        std::vector<std::vector<std::size_t>> groups;
        std::size_t next = 0;
        if (m_options.first && !m_units.empty())
            groups.push_back({next++});
        const std::size_t parallel = std::max<std::size_t>(1, m_options.parallel);
        while (next < m_units.size()) {
            std::vector<std::size_t>& group = groups.emplace_back();
            for (; next < m_units.size() && group.size() < parallel; ++next)
                group.push_back(next);
        }
        for (const std::vector<std::size_t>& group : groups)
            if (!RunGroup(group))
                break;
        std::vector<UnitReport> reports;
        reports.reserve(m_units.size());
        for (const Unit& unit : m_units)
            reports.push_back(unit.report);
        return reports;
    }

private:
    bool Stopping() const { return m_options.stop && m_options.stop(); }

    // True when every unit of the group was updated.
    bool RunGroup(const std::vector<std::size_t>& group)
    {
        // Logins one after the other. A unit whose panel address is unknown must see its
        // panel join before the next login goes out: the panel that joins after a login is
        // that unit's only while no other login is open.
        std::vector<Unit*> loggedIn;
        for (const std::size_t index : group) {
            Unit& unit = m_units[index];
            m_events([&](RolloutEvents& e) { e.UnitStarted(unit.spec.pcs); });
            if (!LogIn(unit))
                break;
            loggedIn.push_back(&unit);
            if (!unit.spec.panel) {
                WaitForPanels();
                if (!unit.panel)
                    break;
            }
        }
        WaitForPanels();

        std::vector<Unit*> feeding;
        for (Unit* unit : loggedIn)
            if (unit->panel)
                feeding.push_back(unit);
        std::vector<std::thread> settling;
        if (!feeding.empty())
            Feed(feeding, settling);
        // Connections that come while units settle belong to no unit.
        while (std::ranges::any_of(feeding, [this](const Unit* unit) { return !Ended(*unit); }))
            RefuseWaiting(kWaitSlice, QStringLiteral("no unit is waiting for its panel"));
        for (std::thread& thread : settling)
            thread.join();
        return std::ranges::all_of(
            group, [&](std::size_t index) { return m_units[index].report.outcome == UnitOutcome::Updated; });
    }

    bool Ended(const Unit& unit) const
    {
        std::lock_guard lock(m_endMutex);
        return unit.report.outcome != UnitOutcome::NotReached;
    }

    // Settle watches end their units on threads of their own; the rest of a unit is
    // left alone by the rollout's thread from the moment its watch starts.
    void End(Unit& unit, UnitOutcome outcome, const QString& detail)
    {
        {
            std::lock_guard lock(m_endMutex);
            unit.report.outcome = outcome;
            unit.report.detail = detail;
        }
        if (unit.waiting)
            unit.waiting = false;
        unit.pcsConnection.Close();
        if (unit.panel && unit.panel->socket.Valid()) {
            unit.panel->socket.SetResetOnClose(true);
            unit.panel->socket.Close();
        }
        m_events([&](RolloutEvents& e) { e.UnitEnded(unit.report); });
    }

    // Connections that are nobody's: those that came before a login, or while no unit waits.
    void RefuseWaiting(std::chrono::milliseconds wait, const QString& why)
    {
        for (delivery::FeedPanel& panel : m_listeners.Accept(wait))
            Refuse(panel, why);
    }

    void Refuse(delivery::FeedPanel& panel, const QString& why)
    {
        panel.socket.SetResetOnClose(true);
        panel.socket.Close();
        m_events([&](RolloutEvents& e) { e.PanelRefused(panel.peer, panel.peerPort, why); });
    }

    bool LogIn(Unit& unit)
    {
        if (Stopping()) {
            End(unit, UnitOutcome::Interrupted, QStringLiteral("interrupted before the login"));
            return false;
        }
        link::ConnectResult connected = link::TimedConnect(net::PackAddress(unit.spec.pcs), m_options.connectWait);
        if (connected.failure != link::ConnectFailure::None) {
            QString why;
            if (connected.failure == link::ConnectFailure::CreateFailed ||
                connected.failure == link::ConnectFailure::WaitFailed)
                why = QStringLiteral("no connection could be made to port %1 (%2)")
                          .arg(link::kModbusPort)
                          .arg(SystemText(net::LastSocketErrorCode()));
            else if (net::IsConnectionRefused(connected.error))
                why =
                    QStringLiteral("refused the connection to port %1 (nothing listens there)").arg(link::kModbusPort);
            else if (connected.error == 0)
                why = QStringLiteral("unreachable: no answer on port %1 within %2 s")
                          .arg(link::kModbusPort)
                          .arg(m_options.connectWait.count());
            else
                why = QStringLiteral("unreachable: %1").arg(SystemText(connected.error));
            End(unit, UnitOutcome::PcsFailed, why + QStringLiteral("; login not sent"));
            return false;
        }
        unit.pcsConnection = std::move(connected.socket);
        const std::optional<net::Ipv4> local = net::LocalAddressOf(unit.pcsConnection);
        if (!local) {
            End(unit, UnitOutcome::ServerFailed,
                QStringLiteral("the local address of the connection is unknown (%1); login not sent")
                    .arg(SystemText(net::LastSocketErrorCode())));
            return false;
        }
        if (!m_listeners.IsListening(*local)) {
            const int error = m_listeners.Listen(*local);
            m_events([&](RolloutEvents& e) { e.ServerStarted(*local, m_options.panelPort, error); });
            if (error != 0) {
                End(unit, UnitOutcome::ServerFailed,
                    QStringLiteral("the update server cannot listen at %1:%2 (%3); login not sent")
                        .arg(Text(*local))
                        .arg(m_options.panelPort)
                        .arg(SystemText(error)));
                return false;
            }
        }
        // Whatever joined before this login cannot be this unit's panel.
        RefuseWaiting(0ms, QStringLiteral("it connected before any login asked a panel to"));
        std::optional<std::pair<UnitOutcome, QString>> held;
        const auth::LoginOutcome login = auth::LogIn(
            unit.pcsConnection, m_options.accessCode, *local, [this] { return Stopping(); },
            [&](const std::string& identity) {
                if (m_options.beforeLogin)
                    held = m_options.beforeLogin(
                        unit.spec.pcs, QString::fromLatin1(identity.data(), static_cast<qsizetype>(identity.size())));
                return !held;
            });
        unit.report.identity =
            QString::fromLatin1(login.identityText.data(), static_cast<qsizetype>(login.identityText.size()));
        const QString result = QString::fromLatin1(auth::IdentityResultName(login.identity));
        m_events(
            [&](RolloutEvents& e) { e.IdentityRead(unit.spec.pcs, result, unit.report.identity, login.identityMs); });
        switch (login.identity) {
        case auth::IdentityResult::Confirmed:
            break;
        case auth::IdentityResult::GaveUp:
            End(unit, UnitOutcome::Interrupted, QStringLiteral("interrupted during the identity read"));
            return false;
        case auth::IdentityResult::OtherDevice:
            End(unit, UnitOutcome::PcsFailed,
                QStringLiteral("another device answered the identity read (\"%1\"); login not sent")
                    .arg(unit.report.identity));
            return false;
        case auth::IdentityResult::NoAnswer:
            End(unit, UnitOutcome::PcsFailed, QStringLiteral("no answer to the identity read; login not sent"));
            return false;
        }
        if (held) {
            End(unit, held->first, held->second);
            return false;
        }
        if (!login.sent) {
            End(unit, UnitOutcome::PcsFailed,
                QStringLiteral("the PCS closed the connection before the login went out"));
            return false;
        }
        unit.waiting = true;
        unit.panelDeadline = Clock::now() + m_options.panelWait;
        m_events([&](RolloutEvents& e) {
            e.LoggedIn(unit.spec.pcs, *local, m_options.panelPort, QString::fromStdString(login.masked));
        });
        return true;
    }

    // The waiting unit whose panel `peer` is, by evidence; null when it is nobody's.
    // `why` says why a connection was turned away.
    Unit* OwnerOf(const net::Ipv4& peer, QString& why)
    {
        // The site said where this panel connects from.
        for (Unit& unit : m_units)
            if (unit.waiting && unit.spec.panel == peer)
                return &unit;
        // A panel on its PCS's own address.
        for (Unit& unit : m_units)
            if (unit.waiting && !unit.spec.panel && unit.spec.pcs == peer)
                return &unit;
        for (const Unit& unit : m_units)
            if (unit.spec.pcs == peer || unit.spec.panel == peer) {
                why = QStringLiteral("it comes from %1, the %2 of a unit that is not waiting for its panel")
                          .arg(Text(peer), unit.spec.pcs == peer ? QStringLiteral("PCS") : QStringLiteral("panel"));
                return nullptr;
            }
        // Otherwise the one unit whose login is open and whose panel address is not known.
        for (Unit& unit : m_units)
            if (unit.waiting && !unit.spec.panel)
                return &unit;
        why = QStringLiteral("no unit with an unknown panel address is waiting for its panel");
        return nullptr;
    }

    // Until every unit that logged in has its panel or has failed.
    void WaitForPanels()
    {
        for (;;) {
            std::vector<Unit*> waiting;
            for (Unit& unit : m_units)
                if (unit.waiting)
                    waiting.push_back(&unit);
            if (waiting.empty())
                return;
            if (Stopping()) {
                for (Unit* unit : waiting)
                    End(*unit, UnitOutcome::Interrupted, QStringLiteral("interrupted while waiting for the panel"));
                return;
            }
            for (delivery::FeedPanel& panel : m_listeners.Accept(kWaitSlice)) {
                QString why;
                Unit* owner = OwnerOf(panel.peer, why);
                if (owner == nullptr) {
                    Refuse(panel, why);
                    continue;
                }
                owner->waiting = false;
                // The login is done with: the PCS connection goes as soon as its panel came.
                owner->pcsConnection.Close();
                m_events([&](RolloutEvents& e) { e.PanelJoined(owner->spec.pcs, panel.peer, panel.peerPort); });
                owner->panel = std::move(panel);
            }
            WatchLogins();
            const Clock::time_point now = Clock::now();
            for (Unit& unit : m_units)
                if (unit.waiting && now >= unit.panelDeadline)
                    End(unit, UnitOutcome::NoPanel,
                        QStringLiteral("no panel joined within %1 s").arg(m_options.panelWait.count()));
        }
    }

    // A PCS that closes the connection after the login has not taken it.
    void WatchLogins()
    {
        for (Unit& unit : m_units) {
            if (!unit.waiting || !unit.pcsConnection.Valid())
                continue;
            net::PollEntry p{unit.pcsConnection.Fd(), net::kPollIn, 0};
            if (net::Poll({&p, 1}, 0) <= 0)
                continue;
            std::uint8_t scratch[256];
            const long n = unit.pcsConnection.ReceiveNow(scratch);
            const net::SocketError error = n < 0 ? net::LastSocketError() : net::SocketError::None;
            if (n > 0 || (n < 0 && (error == net::SocketError::WouldBlock || error == net::SocketError::Interrupted)))
                continue; // what it says after the login is not read
            End(unit, UnitOutcome::LoginRefused,
                QStringLiteral("the PCS closed the connection after the login: the access code may be wrong (see "
                               "AccessCode in the settings), the PCS may be busy with another update, or it does "
                               "not reach this PC's address"));
        }
    }

    void Feed(const std::vector<Unit*>& units, std::vector<std::thread>& settling)
    {
        std::vector<delivery::FeedPanel> panels;
        panels.reserve(units.size());
        for (Unit* unit : units) {
            panels.push_back(std::move(*unit->panel));
            unit->panel.reset();
        }
        const std::uint64_t size = m_image.file->Length();
        delivery::FeedOptions options{.stallLimit = m_options.stallLimit, .expectedSha256 = m_image.sha256};
        options.stop = [this] { return Stopping(); };
        options.progressEvery = 250ms;
        options.progress = [&](std::span<const delivery::PanelReport> reports) {
            std::vector<std::pair<net::Ipv4, delivery::PanelReport>> rows;
            for (std::size_t i = 0; i < reports.size(); ++i)
                rows.emplace_back(units[i]->spec.pcs, reports[i]);
            m_events([&](RolloutEvents& e) { e.Progress(rows, size); });
        };
        options.panelEnded = [&](std::size_t index, const delivery::PanelReport& report) {
            Unit& unit = *units[index];
            unit.report.panel = report;
            m_events([&](RolloutEvents& e) { e.PanelEnded(unit.spec.pcs, report, size); });
            if (report.end == delivery::PanelEnd::Acknowledged)
                settling.emplace_back([this, &unit, acknowledged = Clock::now()] { Settle(unit, acknowledged); });
        };
        const delivery::FeedResult result = delivery::FeedFirmware(*m_image.file, panels, options);
        for (std::size_t i = 0; i < units.size(); ++i) {
            Unit& unit = *units[i];
            const delivery::PanelReport& report = result.panels[i];
            if (report.end == delivery::PanelEnd::Acknowledged)
                continue; // its settle watch has it now
            unit.report.panel = report;
            const QString panel = Text(report.peer) + QLatin1Char(':') + QString::number(report.peerPort);
            switch (report.end) {
            case delivery::PanelEnd::Acknowledged:
                break;
            case delivery::PanelEnd::Stopped:
                End(unit, UnitOutcome::Interrupted,
                    QStringLiteral("interrupted after %1 acknowledged bytes of the firmware").arg(report.acknowledged));
                break;
            case delivery::PanelEnd::FileFailed:
                End(unit, UnitOutcome::FileFailed,
                    delivery::FileFaultText(m_image.path, result.fault, result.error) +
                        QStringLiteral("; its panel was reset"));
                break;
            case delivery::PanelEnd::FileChanged:
                End(unit, UnitOutcome::FileChanged,
                    QStringLiteral("the firmware file was written to while it went out; panel %1 was reset after "
                                   "%2 bytes and did not get a clean end")
                        .arg(panel)
                        .arg(report.handed));
                break;
            case delivery::PanelEnd::Unconfirmed:
                End(unit, UnitOutcome::PanelLost,
                    QStringLiteral("panel %1 was handed all %2 bytes, but this system cannot tell what it "
                                   "acknowledged; not counted as updated")
                        .arg(panel)
                        .arg(size));
                break;
            case delivery::PanelEnd::Stalled:
            case delivery::PanelEnd::Reset:
            case delivery::PanelEnd::Closed:
            case delivery::PanelEnd::Failed:
            case delivery::PanelEnd::Partial:
                End(unit, UnitOutcome::PanelLost,
                    QStringLiteral("panel %1 %2 after acknowledging %3 of %4 bytes")
                        .arg(panel, QString::fromLatin1(delivery::PanelEndName(report.end)))
                        .arg(report.acknowledged)
                        .arg(size));
                break;
            }
        }
    }

    // After its panel acknowledged the image: the unit must restart (its identity read
    // fails at least once) and answer again within the settle time.
    void Settle(Unit& unit, Clock::time_point acknowledged)
    {
        const Clock::time_point deadline = acknowledged + m_options.settle;
        bool wentAway = false;
        for (;;) {
            if (Stopping()) {
                End(unit, UnitOutcome::Interrupted, QStringLiteral("interrupted while waiting for the PCS to answer"));
                return;
            }
            const bool confirmed = Answers(unit.spec.pcs);
            if (confirmed && (wentAway || m_options.settleNoRestart)) {
                unit.report.backAfter = std::chrono::duration<double>(Clock::now() - acknowledged).count();
                m_events([&](RolloutEvents& e) { e.Settled(unit.spec.pcs, unit.report.backAfter, wentAway); });
                End(unit, UnitOutcome::Updated, {});
                return;
            }
            wentAway = wentAway || !confirmed;
            if (Clock::now() >= deadline) {
                End(unit, UnitOutcome::NotBack,
                    wentAway ? QStringLiteral("did not answer the identity read again within %1 s")
                                   .arg(m_options.settle.count())
                             : QStringLiteral("answered throughout %1 s without a restart, so the new firmware "
                                              "is not known to run (--settle-no-restart accepts a unit that "
                                              "applies it without restarting)")
                                   .arg(m_options.settle.count()));
                return;
            }
            const Clock::time_point retry = std::min(deadline, Clock::now() + m_options.settleRetry);
            while (Clock::now() < retry && !Stopping())
                std::this_thread::sleep_for(std::min<Clock::duration>(kWaitSlice, retry - Clock::now()));
        }
    }

    bool Answers(const net::Ipv4& pcs) const
    {
        link::ConnectResult connected = link::TimedConnect(net::PackAddress(pcs), m_options.connectWait);
        if (connected.failure != link::ConnectFailure::None)
            return false;
        return auth::ReadIdentity(connected.socket, [this] { return Stopping(); }) == auth::IdentityResult::Confirmed;
    }

    const Image& m_image;
    const RolloutOptions& m_options;
    SerialEvents m_events;
    mutable std::mutex m_endMutex;
    delivery::PanelListeners m_listeners;
    std::vector<Unit> m_units;
};

} // namespace

const char* UnitOutcomeName(UnitOutcome outcome)
{
    switch (outcome) {
    case UnitOutcome::NotReached:
        return "not reached";
    case UnitOutcome::Updated:
        return "updated";
    case UnitOutcome::PcsFailed:
        return "pcs failed";
    case UnitOutcome::LoginRefused:
        return "login refused";
    case UnitOutcome::ServerFailed:
        return "server failed";
    case UnitOutcome::NoPanel:
        return delivery::kNoPanelName;
    case UnitOutcome::PanelLost:
        return "panel lost";
    case UnitOutcome::NotBack:
        return "not back";
    case UnitOutcome::Interrupted:
        return "interrupted";
    case UnitOutcome::FileFailed:
        return "file failed";
    case UnitOutcome::FileChanged:
        return "file changed";
    case UnitOutcome::WrongDevice:
        return "wrong device";
    case UnitOutcome::DowngradeRefused:
        return "downgrade refused";
    }
    return "unknown";
}

std::vector<UnitReport> RunRollout(const std::vector<UnitSpec>& units, const Image& image,
                                   const RolloutOptions& options, RolloutEvents& events)
{
    return Rollout(units, image, options, events).Run();
}

} // namespace tarnel::fleet
