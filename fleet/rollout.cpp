#include "rollout.h"

#include "texts.h"

#include "auth/login.h"
#include "delivery/panel_feed.h"
#include "link/identity_probe.h"
#include "link/modbus_frames.h"
#include "net/firewall.h"
#include "net/socket.h"
#include "net/termination.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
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

// An operator text of texts.h, for filling in.
QString Say(const char* text)
{
    return QString::fromLatin1(text);
}

QString SystemText(int error)
{
    return QString::fromStdString(net::ErrorText(error));
}

// What the firewall does to a panel, after the detail it explains; nothing when it lets it in.
QString FirewallSays(const std::vector<std::string>& lines)
{
    QString text;
    for (const std::string& line : lines)
        text += QStringLiteral(". ") + QString::fromStdString(line).chopped(line.ends_with('.') ? 1 : 0);
    return text;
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

// A Modbus connection to a PCS held open and asked for its identity now and then. While the PCS
// runs it answers; a restart forgets it, so the PCS resets or closes it at the next question at the
// latest. A network that drops packets only delays it: TCP sends the question again.
class HeldConnection
{
public:
    enum class State
    {
        Open,
        Reset,
        Closed,
    };

    bool Valid() const { return m_socket.Valid(); }
    void Take(net::Socket socket)
    {
        m_socket = std::move(socket);
        m_socket.SetBlocking(false);
        m_asked = false;
    }
    void Close() { m_socket.Close(); }

    // Asks (unless the last question is still open) and watches the connection until `until` or
    // until it ends; `answered` is set when a reply came. `giveUp` is looked at every slice, and
    // `wake` (when given) ends the wait as soon as it is readable.
    State Watch(Clock::time_point until, bool& answered, const std::function<bool()>& giveUp,
                net::SocketHandle wake = net::kNoSocket)
    {
        if (!m_asked) {
            const auto request = link::BuildIdentityRequest();
            if (m_socket.SendNow(request) < 0) {
                const net::SocketError error = net::LastSocketError();
                if (error == net::SocketError::Reset)
                    return State::Reset;
                if (error != net::SocketError::WouldBlock && error != net::SocketError::Interrupted)
                    return State::Closed;
            } else {
                m_asked = true;
            }
        }
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || (giveUp && giveUp()))
                return State::Open;
            net::PollEntry p[2] = {{m_socket.Fd(), net::kPollIn, 0}, {wake, net::kPollIn, 0}};
            if (net::Poll({p, wake == net::kNoSocket ? 1U : 2U},
                          static_cast<int>(std::min<std::int64_t>(left.count(), kWaitSlice.count()))) <= 0)
                continue;
            if ((p[1].revents & net::kPollIn) != 0)
                return State::Open;
            if ((p[0].revents & (net::kPollIn | net::kPollErr | net::kPollHup)) == 0)
                continue;
            for (;;) {
                std::uint8_t scratch[256];
                const long n = m_socket.ReceiveNow(scratch);
                if (n > 0) {
                    // What it answers is not judged here: that it answers at all is what counts.
                    answered = true;
                    m_asked = false;
                    continue;
                }
                if (n == 0)
                    return State::Closed;
                const net::SocketError error = net::LastSocketError();
                if (error == net::SocketError::WouldBlock)
                    break;
                if (error == net::SocketError::Interrupted)
                    continue;
                return error == net::SocketError::Reset ? State::Reset : State::Closed;
            }
        }
    }

private:
    net::Socket m_socket;
    bool m_asked = false;
};

// A unit's PCS watched from the moment its panel joined until it settled.
struct Watch
{
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Clock::time_point> acknowledged; // when its panel acknowledged the last byte
    bool abandoned = false;                        // its panel did not take the image
    bool holding = false;                          // the first connection to hold was tried: the feed may begin
    net::Wakeup decided;                           // set once either is known, for a wait on the PCS
    std::thread thread;
};

// Tells the feed waiting on a watch that the connection it holds was tried; at the latest when the
// watch ends.
class HoldingTried
{
public:
    explicit HoldingTried(Watch& watch) : m_watch(watch) {}
    ~HoldingTried() { Tell(); }
    HoldingTried(const HoldingTried&) = delete;
    HoldingTried& operator=(const HoldingTried&) = delete;

    void Tell()
    {
        {
            std::lock_guard lock(m_watch.mutex);
            m_watch.holding = true;
        }
        m_watch.wake.notify_all();
    }

private:
    Watch& m_watch;
};

struct Unit
{
    UnitSpec spec;
    UnitReport report;
    net::Socket pcsConnection; // held from the login until its panel joined
    bool waiting = false;      // logged in, its panel not joined yet
    Clock::time_point panelDeadline;
    std::optional<delivery::FeedPanel> panel;
    std::unique_ptr<Watch> watch;
    std::map<QString, int> ruledOut; // connections turned away while it waited, by address
};

class Rollout
{
public:
    Rollout(const std::vector<UnitSpec>& specs, const delivery::Image& image, const RolloutOptions& options,
            RolloutEvents& events)
        : m_image(image), m_options(options), m_events(events), m_listeners(options.panelPort),
          m_imageCheck(image.file, image.sha256)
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
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (Spent())
                break;
            RunGroup(groups[g]);
            // The unit under `first` is the canary: its failure ends the rollout whatever the budget.
            if (g == 0 && m_options.first && m_units[groups[0][0]].report.outcome != UnitOutcome::Updated &&
                m_units[groups[0][0]].report.outcome != UnitOutcome::AlreadyUpdated)
                break;
        }
        std::vector<UnitReport> reports;
        reports.reserve(m_units.size());
        for (const Unit& unit : m_units)
            reports.push_back(unit.report);
        return reports;
    }

private:
    bool Stopping() const { return m_options.stop && m_options.stop(); }

    // How a PCS is reached for its identity read: the options' tries, given up when the run is stopped.
    link::ProbeOptions Probing() const
    {
        return {
            .wait = m_options.connectWait, .tries = m_options.connectTries, .giveUp = [this] { return Stopping(); }};
    }

    // No further unit is started: more units failed than the budget allows, or the run was stopped.
    bool Spent() const
    {
        std::lock_guard lock(m_endMutex);
        return m_failures > m_options.maxFailures || Stopping();
    }

    void RunGroup(const std::vector<std::size_t>& group)
    {
        // Logins one after the other, back to back while each unit's panel can be told by its
        // address. A unit whose panel address is unknown must see its panel join before the next
        // login goes out: the panel that joins after a login is that unit's only while no other
        // login is open.
        std::vector<Unit*> loggedIn;
        for (const std::size_t index : group) {
            Unit& unit = m_units[index];
            if (Spent())
                break;
            m_events([&](RolloutEvents& e) { e.UnitStarted(unit.spec.pcs); });
            if (std::ranges::find(m_options.leaveAlone, unit.spec.pcs) != m_options.leaveAlone.end()) {
                LeaveAlone(unit); // a failure counts against the budget, as a failed login does
                continue;
            }
            if (!LogIn(unit))
                continue;
            loggedIn.push_back(&unit);
            if (!unit.spec.panel)
                WaitForPanels(&unit);
        }
        WaitForPanels();

        std::vector<Unit*> feeding;
        for (Unit* unit : loggedIn)
            if (unit->panel)
                feeding.push_back(unit);
        if (!feeding.empty()) {
            WaitUntilHeld(feeding);
            Feed(feeding);
        }
        // Connections that come while units settle belong to no unit. A unit's end wakes the wait.
        for (;;) {
            m_unitEnded.Clear();
            if (std::ranges::all_of(loggedIn, [this](const Unit* unit) { return Ended(*unit); }))
                break;
            TakeConnections(kWaitSlice, Say(texts::kNoUnitWaiting), m_unitEnded.Handle());
        }
        for (const std::size_t index : group) {
            Unit& unit = m_units[index];
            if (unit.watch && unit.watch->thread.joinable())
                unit.watch->thread.join();
        }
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
            unit.report.ended = ++m_ends;
            if (outcome != UnitOutcome::Updated && outcome != UnitOutcome::AlreadyUpdated)
                ++m_failures;
        }
        m_unitEnded.Set();
        if (unit.waiting)
            unit.waiting = false;
        unit.pcsConnection.Close();
        if (unit.panel && unit.panel->socket.Valid()) {
            unit.panel->socket.SetResetOnClose(true);
            unit.panel->socket.Close();
        }
        m_events([&](RolloutEvents& e) { e.UnitEnded(unit.report); });
    }

    void Refuse(delivery::FeedPanel& panel, const QString& why)
    {
        panel.socket.SetResetOnClose(true);
        panel.socket.Close();
        m_events([&](RolloutEvents& e) { e.PanelRefused(panel.peer, panel.peerPort, why); });
    }

    // A unit that took this image before: its identity read must confirm, as before a login; then nothing
    // more is sent to it.
    void LeaveAlone(Unit& unit)
    {
        if (Stopping()) {
            End(unit, UnitOutcome::Interrupted, Say(texts::kInterruptedBeforeIdentity));
            return;
        }
        link::IdentityProbe probe = link::ProbeIdentity(net::PackAddress(unit.spec.pcs), Probing());
        if (!probe.Connected()) {
            m_events([&](RolloutEvents& e) {
                e.IdentityRead(unit.spec.pcs, QLatin1String(link::ProbeResultName(probe)), {}, probe.Took().count());
            });
            End(unit, UnitOutcome::PcsFailed,
                Say(texts::kLeftAloneNoConnection).arg(link::kModbusPort).arg(m_options.connectTries));
            return;
        }
        const link::IdentityReading& reading = probe.reading;
        unit.report.identity = QString::fromLatin1(reading.text.data(), static_cast<qsizetype>(reading.text.size()));
        m_events([&](RolloutEvents& e) {
            e.IdentityRead(unit.spec.pcs, QLatin1String(link::ProbeResultName(probe)), unit.report.identity,
                           probe.Took().count());
        });
        switch (reading.result) {
        case link::IdentityResult::Confirmed:
            End(unit, UnitOutcome::AlreadyUpdated, {});
            return;
        case link::IdentityResult::GaveUp:
            End(unit, UnitOutcome::Interrupted, Say(texts::kInterruptedDuringIdentity));
            return;
        case link::IdentityResult::OtherDevice:
        case link::IdentityResult::NoAnswer:
            break;
        }
        End(unit, UnitOutcome::PcsFailed,
            QString::fromStdString(link::IdentityFailureText(reading)) + Say(texts::kNothingSent));
    }

    bool LogIn(Unit& unit)
    {
        if (Stopping()) {
            End(unit, UnitOutcome::Interrupted, Say(texts::kInterruptedBeforeLogin));
            return false;
        }
        link::ConnectResult connected = link::ProbeConnect(net::PackAddress(unit.spec.pcs), Probing());
        if (connected.failure != link::ConnectFailure::None) {
            QString why;
            switch (connected.failure) {
            case link::ConnectFailure::None:
            case link::ConnectFailure::CreateFailed:
            case link::ConnectFailure::WaitFailed:
                why = Say(texts::kNoConnection).arg(link::kModbusPort).arg(SystemText(net::LastSocketErrorCode()));
                break;
            case link::ConnectFailure::Refused:
                why = Say(texts::kRefused).arg(link::kModbusPort);
                break;
            case link::ConnectFailure::TimedOut:
                why = Say(texts::kNoAnswerInTries)
                          .arg(link::kModbusPort)
                          .arg(m_options.connectTries)
                          .arg(m_options.connectWait.count());
                break;
            case link::ConnectFailure::Unreachable:
                why = Say(texts::kUnreachable).arg(SystemText(connected.error));
                break;
            }
            End(unit, UnitOutcome::PcsFailed, why + Say(texts::kLoginNotSent));
            return false;
        }
        unit.pcsConnection = std::move(connected.socket);
        const std::optional<net::Ipv4> local = net::LocalAddressOf(unit.pcsConnection);
        if (!local) {
            End(unit, UnitOutcome::ServerFailed,
                Say(texts::kLocalAddressUnknown).arg(SystemText(net::LastSocketErrorCode())));
            return false;
        }
        if (!m_listeners.IsListening(*local)) {
            const int error = m_listeners.Listen(*local);
            m_events([&](RolloutEvents& e) { e.ServerStarted(*local, m_options.panelPort, error); });
            if (error != 0) {
                End(unit, UnitOutcome::ServerFailed,
                    Say(texts::kCannotListen).arg(Text(*local)).arg(m_options.panelPort).arg(SystemText(error)) +
                        (net::IsPortReservedError(error)
                             ? QStringLiteral(". ") + QString::fromStdString(net::PortReservedText(m_options.panelPort))
                             : QString()));
                return false;
            }
        }
        // The login as auth::LogIn makes it, with one step between the identity read and the login
        // string: whatever joined before this login cannot be this unit's panel (it may be the panel
        // of a unit logged in before, which waits for exactly that).
        auth::LoginOutcome login;
        link::IdentityReading reading = link::ReadIdentity(unit.pcsConnection, [this] { return Stopping(); });
        login.identity = reading.result;
        login.identityText = std::move(reading.text);
        login.identityMs = reading.took.count();
        TakeConnections(0ms, Say(texts::kBeforeAnyLogin));
        // A unit the image is not for is sent nothing: no login, so its panel never asks for the image.
        std::optional<std::pair<UnitOutcome, QString>> held;
        if (login.identity == link::IdentityResult::Confirmed && m_options.beforeLogin)
            held = m_options.beforeLogin(
                unit.spec.pcs,
                QString::fromLatin1(login.identityText.data(), static_cast<qsizetype>(login.identityText.size())));
        if (login.identity == link::IdentityResult::Confirmed && !held) {
            auth::LoginString text(m_options.accessCode);
            text.SetAddress(*local);
            login.masked = auth::MaskedLoginLine(text);
            login.sent = auth::SendLogin(unit.pcsConnection, text);
        }
        unit.report.identity =
            QString::fromLatin1(login.identityText.data(), static_cast<qsizetype>(login.identityText.size()));
        const QString result = QString::fromLatin1(link::IdentityResultName(login.identity));
        m_events(
            [&](RolloutEvents& e) { e.IdentityRead(unit.spec.pcs, result, unit.report.identity, login.identityMs); });
        switch (login.identity) {
        case link::IdentityResult::Confirmed:
            break;
        case link::IdentityResult::GaveUp:
            End(unit, UnitOutcome::Interrupted, Say(texts::kInterruptedDuringIdentity));
            return false;
        case link::IdentityResult::OtherDevice:
        case link::IdentityResult::NoAnswer:
            reading.text = login.identityText;
            End(unit, UnitOutcome::PcsFailed,
                QString::fromStdString(link::IdentityFailureText(reading)) + Say(texts::kLoginNotSent));
            return false;
        }
        if (held) {
            End(unit, held->first, held->second);
            return false;
        }
        if (!login.sent) {
            End(unit, UnitOutcome::PcsFailed, Say(texts::kClosedBeforeLogin));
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
    // `why` says why a connection was turned away; `nobody` when no rule names a unit.
    Unit* OwnerOf(const net::Ipv4& peer, QString& why, const QString& nobody)
    {
        // A panel stays its unit's: an address that joined for one unit is never another's.
        if (const auto joined = m_joined.find(peer); joined != m_joined.end()) {
            why = Say(texts::kAlreadyJoined).arg(Text(peer), Text(joined->second));
            return nullptr;
        }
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
                why = Say(texts::kNotWaiting)
                          .arg(Text(peer), unit.spec.pcs == peer ? Say(texts::kRolePcs) : Say(texts::kRolePanel));
                return nullptr;
            }
        // Otherwise the one unit whose login is open and whose panel address is not known.
        for (Unit& unit : m_units)
            if (unit.waiting && !unit.spec.panel)
                return &unit;
        why = nobody;
        return nullptr;
    }

    // Takes the connections that came (waiting at most `wait` for the first): each is bound to the
    // unit whose panel it is by evidence, or turned away (`nobody` says why when no rule names a unit).
    // `wake`, when given, ends the wait early when it is readable.
    void TakeConnections(std::chrono::milliseconds wait, const QString& nobody, net::SocketHandle wake = net::kNoSocket)
    {
        for (delivery::FeedPanel& panel : m_listeners.Accept(wait, wake)) {
            QString why;
            Unit* owner = OwnerOf(panel.peer, why, nobody);
            if (owner == nullptr) {
                // A unit told where its panel connects from is told of every other connection in its wait.
                for (Unit& unit : m_units)
                    if (unit.waiting && unit.spec.panel)
                        ++unit.ruledOut[Text(panel.peer)];
                Refuse(panel, why);
                continue;
            }
            owner->waiting = false;
            // The login is done with: the PCS connection goes as soon as its panel came.
            owner->pcsConnection.Close();
            m_joined.emplace(panel.peer, owner->spec.pcs);
            m_events([&](RolloutEvents& e) { e.PanelJoined(owner->spec.pcs, panel.peer, panel.peerPort); });
            owner->panel = std::move(panel);
            StartWatch(*owner);
        }
    }

    QString NoPanelText(const Unit& unit) const
    {
        QString text = Say(texts::kNoPanel).arg(m_options.panelWait.count());
        if (unit.spec.panel && !unit.ruledOut.empty()) {
            QStringList from;
            for (const auto& [address, count] : unit.ruledOut)
                from << (count == 1 ? address : Say(texts::kRuledOutTimes).arg(address).arg(count));
            text += Say(texts::kRuledOut)
                        .arg(from.join(QStringLiteral(", ")), Text(*unit.spec.panel),
                             unit.spec.panelWhere.isEmpty() ? QString()
                                                            : QStringLiteral(" (%1)").arg(unit.spec.panelWhere));
        }
        return text;
    }

    // Until every unit that logged in (or only `only`, when given) has its panel or has failed.
    void WaitForPanels(const Unit* only = nullptr)
    {
        for (;;) {
            std::vector<Unit*> waiting;
            for (Unit& other : m_units)
                if (other.waiting)
                    waiting.push_back(&other);
            if (waiting.empty() || (only != nullptr && !only->waiting))
                return;
            if (Stopping()) {
                for (Unit* unit : waiting)
                    End(*unit, UnitOutcome::Interrupted, Say(texts::kInterruptedWaitingForPanel));
                return;
            }
            TakeConnections(kWaitSlice, Say(texts::kNoUnknownPanelWaiting));
            WatchLogins();
            const Clock::time_point now = Clock::now();
            for (Unit& unit : m_units)
                if (unit.waiting && now >= unit.panelDeadline)
                    // Connections that came from elsewhere got through: then the firewall is not why.
                    End(unit, UnitOutcome::NoPanel,
                        NoPanelText(unit) + (unit.ruledOut.empty()
                                                 ? FirewallSays(net::PanelKeptOutByFirewall(m_options.panelPort))
                                                 : QString()));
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
            End(unit, UnitOutcome::LoginRefused, Say(texts::kClosedAfterLogin));
        }
    }

    void Feed(const std::vector<Unit*>& units)
    {
        std::vector<delivery::FeedPanel> panels;
        panels.reserve(units.size());
        for (Unit* unit : units) {
            panels.push_back(std::move(*unit->panel));
            unit->panel.reset();
        }
        const std::uint64_t size = m_image.Length();
        delivery::FeedOptions options{.stallLimit = m_options.stallLimit, .expectedSha256 = m_image.sha256};
        options.imageCheck = &m_imageCheck; // the content is hashed once for every group
        options.stop = [this] { return Stopping(); };
        options.progressEvery = 250ms;
        options.progress = [&](std::span<const delivery::PanelReport> reports) {
            std::vector<std::pair<net::Ipv4, delivery::PanelReport>> rows;
            for (std::size_t i = 0; i < reports.size(); ++i)
                rows.emplace_back(units[i]->spec.pcs, reports[i]);
            m_events([&](RolloutEvents& e) { e.Progress(rows, size); });
        };
        // A panel's end is timed from the feed's start: its acknowledgement came before its clean end,
        // and so before anything its PCS did on seeing that end.
        const Clock::time_point feedStart = Clock::now();
        options.panelEnded = [&](std::size_t index, const delivery::PanelReport& report) {
            Unit& unit = *units[index];
            unit.report.panel = report;
            m_events([&](RolloutEvents& e) { e.PanelEnded(unit.spec.pcs, report, size); });
            if (report.end == delivery::PanelEnd::Acknowledged)
                Acknowledged(unit, feedStart + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(report.seconds)));
        };
        const delivery::FeedResult result = delivery::FeedFirmware(m_image.file, panels, options);
        for (std::size_t i = 0; i < units.size(); ++i) {
            Unit& unit = *units[i];
            const delivery::PanelReport& report = result.panels[i];
            if (report.end == delivery::PanelEnd::Acknowledged)
                continue; // its settle watch has it now
            Abandon(unit);
            unit.report.panel = report;
            const QString panel = Text(report.peer) + QLatin1Char(':') + QString::number(report.peerPort);
            switch (report.end) {
            case delivery::PanelEnd::Acknowledged:
                break;
            case delivery::PanelEnd::Stopped:
                End(unit, UnitOutcome::Interrupted, Say(texts::kInterruptedAfterBytes).arg(report.acknowledged));
                break;
            case delivery::PanelEnd::FileFailed:
                End(unit, UnitOutcome::FileFailed,
                    delivery::FileFaultText(m_image.path, result.fault, result.error) + Say(texts::kPanelReset));
                break;
            case delivery::PanelEnd::FileChanged:
                End(unit, UnitOutcome::FileChanged, Say(texts::kFileChanged).arg(panel).arg(report.handed));
                break;
            case delivery::PanelEnd::Unconfirmed:
                End(unit, UnitOutcome::PanelLost, Say(texts::kUnconfirmed).arg(panel).arg(size));
                break;
            case delivery::PanelEnd::Stalled:
            case delivery::PanelEnd::Reset:
            case delivery::PanelEnd::Closed:
            case delivery::PanelEnd::Failed:
            case delivery::PanelEnd::Partial:
                End(unit, UnitOutcome::PanelLost,
                    Say(texts::kPanelLost)
                        .arg(panel, QString::fromLatin1(delivery::PanelEndName(report.end)))
                        .arg(report.acknowledged)
                        .arg(size));
                break;
            }
        }
    }

    // A restart shorter than the feed's last moments is seen only on a connection opened before it:
    // each unit's watch has tried the one it holds before its panel is handed a byte. Bounded by one
    // connect and one identity read.
    void WaitUntilHeld(const std::vector<Unit*>& units)
    {
        for (Unit* unit : units) {
            Watch& watch = *unit->watch;
            std::unique_lock lock(watch.mutex);
            while (!watch.holding && !watch.abandoned && !Stopping())
                watch.wake.wait_for(lock, kWaitSlice);
        }
    }

    void StartWatch(Unit& unit)
    {
        unit.watch = std::make_unique<Watch>();
        unit.watch->thread = std::thread([this, &unit] { WatchUnit(unit); });
    }

    static void Acknowledged(Unit& unit, Clock::time_point when)
    {
        if (!unit.watch)
            return;
        {
            std::lock_guard lock(unit.watch->mutex);
            unit.watch->acknowledged = when;
        }
        unit.watch->decided.Set();
        unit.watch->wake.notify_all();
    }

    static void Abandon(Unit& unit)
    {
        if (!unit.watch)
            return;
        {
            std::lock_guard lock(unit.watch->mutex);
            unit.watch->abandoned = true;
        }
        unit.watch->decided.Set();
        unit.watch->wake.notify_all();
    }

    // A sign that the PCS went away: how, and when.
    struct Sign
    {
        QString how;
        Clock::time_point at;
        QDateTime wall;
    };

    // From its panel's join: a connection to the PCS is held and asked now and then, so that a
    // restart is seen however short it is. After the panel's acknowledgement the unit must show a
    // restart that no network fault can fake (the held connection reset or closed by the PCS, or a
    // new connection refused) and then answer the identity read again within the settle time.
    // Silence alone (time-outs) proves nothing: a link that drops packets for a while gives just that.
    void WatchUnit(Unit& unit)
    {
        Watch& watch = *unit.watch;
        const auto giveUp = [this, &watch] {
            if (Stopping())
                return true;
            std::lock_guard lock(watch.mutex);
            return watch.abandoned;
        };
        // However the watch ends, the feed waits no longer for it.
        HoldingTried tried(watch);
        HeldConnection held;
        std::optional<Sign> lost;     // the latest sign, whenever it came
        std::optional<Sign> evidence; // the first sign after the acknowledgement
        bool answered = false;        // the PCS answered after the acknowledgement, before any sign
        bool silent = false;          // ... or a question went unanswered for a whole retry
        const auto sign = [&](const char* how) {
            lost = Sign{QString::fromLatin1(how), Clock::now(), QDateTime::currentDateTime()};
        };
        for (;;) {
            std::optional<Clock::time_point> acknowledged;
            {
                std::lock_guard lock(watch.mutex);
                if (watch.abandoned)
                    return;
                acknowledged = watch.acknowledged;
            }
            if (Stopping()) {
                if (acknowledged)
                    End(unit, UnitOutcome::Interrupted, Say(texts::kInterruptedWaitingForPcs));
                return;
            }
            const Clock::time_point now = Clock::now();
            if (acknowledged && !evidence && lost && lost->at >= *acknowledged)
                evidence = lost;
            Clock::time_point until = now + m_options.settleRetry;
            if (acknowledged) {
                const Clock::time_point deadline = *acknowledged + m_options.settle;
                if (now >= deadline) {
                    End(unit, UnitOutcome::NotBack, NotBackText(evidence, answered, silent));
                    return;
                }
                until = std::min(until, deadline);
            }
            if (evidence) {
                held.Close();
                QString identity;
                if (Answers(unit.spec.pcs, &identity)) {
                    unit.report.identityAfter = identity;
                    Settle(unit, *acknowledged, &*evidence);
                    return;
                }
            } else if (held.Valid()) {
                if (acknowledged && m_options.settleNoRestart && Answers(unit.spec.pcs, &unit.report.identityAfter)) {
                    Settle(unit, *acknowledged, nullptr);
                    return;
                }
                bool reply = false;
                // Until the acknowledgement, its coming ends the wait at once.
                const HeldConnection::State state =
                    held.Watch(until, reply, giveUp, acknowledged ? net::kNoSocket : watch.decided.Handle());
                if (state != HeldConnection::State::Open) {
                    sign(state == HeldConnection::State::Reset ? "reset" : "closed");
                    held.Close();
                    continue;
                }
                if (acknowledged && Clock::now() >= until) {
                    answered = answered || reply;
                    silent = silent || !reply;
                    // A PCS may keep the connection it holds and still refuse a new one while it restarts.
                    const link::ConnectResult probe =
                        link::ProbeConnect(net::PackAddress(unit.spec.pcs), {.wait = m_options.connectWait});
                    if (probe.failure == link::ConnectFailure::Refused) {
                        sign("refused");
                        continue;
                    }
                }
            } else {
                // The connection to hold, made again after it was lost; a refusal is a sign of its own.
                link::ConnectResult connected =
                    link::ProbeConnect(net::PackAddress(unit.spec.pcs), {.wait = m_options.connectWait});
                if (connected.failure == link::ConnectFailure::Refused) {
                    sign("refused");
                } else if (connected.failure == link::ConnectFailure::None &&
                           link::ReadIdentity(connected.socket, giveUp).result == link::IdentityResult::Confirmed) {
                    held.Take(std::move(connected.socket));
                    tried.Tell();
                    if (acknowledged && m_options.settleNoRestart) {
                        Settle(unit, *acknowledged, nullptr);
                        return;
                    }
                    continue;
                } else if (acknowledged) {
                    silent = true;
                }
                tried.Tell();
            }
            std::unique_lock lock(watch.mutex);
            while (!watch.abandoned && !Stopping() && Clock::now() < until && watch.acknowledged == acknowledged)
                watch.wake.wait_for(lock, kWaitSlice);
        }
    }

    QString NotBackText(const std::optional<Sign>& evidence, bool answered, bool silent) const
    {
        if (evidence)
            return Say(texts::kNotBackAfterRestart)
                .arg(evidence->how == QLatin1String("refused") ? QStringLiteral("refused")
                                                               : evidence->how + QStringLiteral(" the held"))
                .arg(evidence->wall.toString(QStringLiteral("HH:mm:ss.zzz")))
                .arg(m_options.settle.count());
        if (silent)
            return Say(texts::kNotBackSilent).arg(m_options.settle.count());
        Q_UNUSED(answered);
        return Say(texts::kNotBackAnswered).arg(m_options.settle.count());
    }

    // The unit answers again: after `evidence` of a restart, or (without) throughout.
    void Settle(Unit& unit, Clock::time_point acknowledged, const Sign* evidence)
    {
        unit.report.backAfter = std::chrono::duration<double>(Clock::now() - acknowledged).count();
        unit.report.answeredAt = QDateTime::currentDateTime();
        if (evidence) {
            unit.report.restartEvidence = evidence->how;
            unit.report.wentAwayAt = evidence->wall;
        }
        m_events([&](RolloutEvents& e) { e.Settled(unit.spec.pcs, unit.report.backAfter, evidence != nullptr); });
        End(unit, UnitOutcome::Updated, {});
    }

    // Whether the PCS answers the identity read now; `identity` gets the text it gave.
    bool Answers(const net::Ipv4& pcs, QString* identity = nullptr) const
    {
        const link::IdentityProbe probe = link::ProbeIdentity(net::PackAddress(pcs), Probing());
        if (!probe.Confirmed())
            return false;
        if (identity != nullptr)
            *identity = QString::fromStdString(probe.reading.text);
        return true;
    }

    const delivery::Image& m_image;
    const RolloutOptions& m_options;
    SerialEvents m_events;
    mutable std::mutex m_endMutex;
    std::size_t m_failures = 0; // units that ended other than updated
    std::uint64_t m_ends = 0;   // units that ended
    delivery::PanelListeners m_listeners;
    delivery::ImageCheck m_imageCheck;
    net::Wakeup m_unitEnded; // set by every unit's end
    std::vector<Unit> m_units;
    std::map<net::Ipv4, net::Ipv4> m_joined; // panel address -> the unit (PCS) it joined for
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
    case UnitOutcome::AlreadyUpdated:
        return "already updated";
    }
    return "unknown";
}

std::vector<UnitReport> RunRollout(const std::vector<UnitSpec>& units, const delivery::Image& image,
                                   const RolloutOptions& options, RolloutEvents& events)
{
    return Rollout(units, image, options, events).Run();
}

} // namespace tarnel::fleet
