/*
 * Rolls a firmware file out to a list of PCS whose operator panels connect to this PC to receive
 * it. RunUpdate checks the options, the file and the access code before it contacts a unit, lets
 * Rollout do the work, then turns the unit results into JSON lines, a summary and an exit code.
 * Rollout takes the units group by group: logins in sequence, a wait for the panels, one shared
 * transfer, then parallel checks that the PCS answer again. Unit::result links these steps:
 * NotReached means that nothing has failed so far, and later steps select their units by it.
 */
#include "auth/access_code.h"
#include "auth/identity_read.h"
#include "auth/login_string.h"
#include "auth/password_worker.h"
#include "cli_common.h"
#include "commands.h"
#include "delivery/file_sha256.h"
#include "delivery/firmware_transfer.h"
#include "delivery/panel_feed.h"
#include "delivery/panel_settings.h"
#include "link/timed_connect.h"
#include "session/events.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace tarnel::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A PCS that is not back yet is asked again after this pause.
constexpr auto kSettleRetry = 1s;
// How often waits look at Ctrl-C.
constexpr auto kWaitSlice = 100ms;

const char* const kUsage = "--pcs ADDR... [--pcs-file F] --firmware FILE [--timeout S] [--settle S] [--first ADDR] "
                           "[--parallel N] [--json]";
const char* const kExamples =
    "  tarnel-cli update --pcs 192.168.1.11 --firmware pcs.bin\n"
    "  tarnel-cli update --pcs-file site.txt --first 192.168.1.20 --firmware pcs.bin\n"
    "  tarnel-cli update --pcs-file site.txt --parallel 4 --firmware pcs.bin --json\n"
    "\n"
    "Units go one at a time (or --parallel N at once): log in, wait for the panel, send the file, then wait\n"
    "until the PCS answers again before the next. The first failure stops the rollout; later units are\n"
    "left untouched.\n";

// What became of one unit; the names go into the JSON report.
enum class UnitResult
{
    // Also the state of a unit in progress: it remains until the unit fails or is confirmed as
    // updated.
    NotReached,
    Updated,
    PcsFailed,
    // A problem on this PC, either an unknown local address or a listener that could not be
    // opened, hence the general exit code and not the PCS one.
    ServerFailed,
    NoPanel,
    PanelLost,
    NotBack,
    Interrupted,
    // The file could not be opened or read at transfer time; the check at the start of RunUpdate
    // ends the command as a usage error instead.
    FileFailed,
};

// These strings are the `result` values of the JSON lines, so rewording one changes what scripts
// have to match.
const char* ResultName(UnitResult result)
{
    switch (result) {
    case UnitResult::NotReached:
        return "not reached";
    case UnitResult::Updated:
        return "updated";
    case UnitResult::PcsFailed:
        return "pcs failed";
    case UnitResult::ServerFailed:
        return "server failed";
    case UnitResult::NoPanel:
        return "no panel";
    case UnitResult::PanelLost:
        return "panel lost";
    case UnitResult::NotBack:
        return "not back";
    case UnitResult::Interrupted:
        return "interrupted";
    case UnitResult::FileFailed:
        return "file failed";
    }
    return "unknown";
}

// NotReached counts as success so that untouched units do not hide the failure that stopped the
// rollout; that failure is on another unit and supplies the code.
int ExitCodeOf(UnitResult result)
{
    switch (result) {
    case UnitResult::NotReached:
    case UnitResult::Updated:
        return kExitOk;
    case UnitResult::PcsFailed:
        return kExitPcsFailed;
    case UnitResult::NoPanel:
        return kExitNoPanel;
    case UnitResult::PanelLost:
        return kExitPanelLost;
    case UnitResult::NotBack:
        return kExitNotBack;
    case UnitResult::Interrupted:
        return kExitInterrupted;
    case UnitResult::ServerFailed:
    case UnitResult::FileFailed:
        return kExitFailure;
    }
    return kExitFailure;
}

// The units live in RunUpdate's vector and Rollout keeps pointers to them while a group runs, so
// the vector must not grow or be reordered once Rollout::Run has started.
struct Unit
{
    net::Ipv4 pcs{};
    QString text;
    UnitResult result = UnitResult::NotReached;
    QString detail;                     // why it failed, for the report
    QString identity;                   // the identity read's result name, once read
    net::Socket connection;             // to the PCS, held until its panel joined
    net::Ipv4 local{};                  // where its panel is expected
    std::uint64_t joinedBeforeLogin{0}; // panels seen before its login was sent
    // Set when the login has been sent, so it has no meaning for a unit whose login failed.
    Clock::time_point panelDeadline;
    // Filled by Assign. Feed moves the panel out but leaves the optional engaged, so later code
    // must not take it for a usable connection.
    std::optional<delivery::FeedPanel> panel;
    std::optional<delivery::PanelReport> report;
    // Seconds until the PCS answered again; negative means not measured, which keeps `back_after`
    // out of the JSON line.
    double backAfter = -1;
};

QString PanelText(const net::Ipv4& address, std::uint16_t port)
{
    return AddressText(address) + QLatin1Char(':') + QString::number(port);
}

// Decimal megabytes: 5,000,000 bytes in 2 s give 2.5. A duration of zero yields 0 instead of a
// division by zero.
double MegabytesPerSecond(std::uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

// The local address of a connected socket: the address the PCS reaches this PC at.
std::optional<net::Ipv4> LocalAddressOf(const net::Socket& socket)
{
    sockaddr_in own{};
    socklen_t length = sizeof own;
    // On a PC with several interfaces this gives the address that the route to this PCS uses. A
    // failure leaves its reason in errno, which LogIn puts into its message.
    if (::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0)
        return std::nullopt;
    return net::AddressOf(own);
}

// Carries out the rollout for units it does not own: the report and the unit vector are held by
// reference and must outlive it. Results are left in the units, as Run itself returns nothing.
class Rollout
{
public:
    Rollout(Report& report, std::vector<Unit>& units, std::string accessCode, QString firmwarePath,
            session::Firmware firmware, std::chrono::seconds timeout, std::chrono::seconds settle)
        : m_report(report), m_units(units), m_firmwarePath(std::move(firmwarePath)), m_firmware(std::move(firmware)),
          m_timeout(timeout), m_settle(settle), m_accessCode(std::move(accessCode))
    {
    }

    // Runs the units `parallel` at a time; stops after the first group in which one failed.
    void Run(std::size_t parallel)
    {
        // Five units with `parallel` 2 make the groups 0-1, 2-3 and 4; std::min cuts the last one
        // short. `parallel` must be at least 1 or `begin` would not advance, which RunUpdate
        // ensures by accepting 1 to 64.
        for (std::size_t begin = 0; begin < m_units.size(); begin += parallel) {
            std::vector<Unit*> group;
            for (std::size_t i = begin; i < std::min(m_units.size(), begin + parallel); ++i)
                group.push_back(&m_units[i]);
            // Units of later groups keep NotReached and are listed as untouched in the summary.
            if (!RunGroup(group))
                return;
        }
    }

private:
    // True when every unit of the group was updated.
    bool RunGroup(const std::vector<Unit*>& group)
    {
        // Logins one after the other; the first that fails leaves the rest of the group untouched.
        std::vector<Unit*> waiting;
        for (Unit* unit : group) {
            if (!LogIn(*unit))
                break;
            waiting.push_back(unit);
        }
        // Units that logged in before a failed login still go through the remaining steps. If the
        // second of three logins fails, the first unit is fed and settled, the third stays
        // untouched, and the group as a whole counts as failed.
        WaitForPanels(waiting);
        std::vector<Unit*> feeding;
        for (Unit* unit : waiting) {
            // Closed for units without a panel too, once the wait is over for the whole group.
            unit->connection.Close();
            if (unit->panel)
                feeding.push_back(unit);
        }
        // With no panel at all, Feed would still open the file and log the end of a transfer that
        // never took place.
        if (!feeding.empty())
            Feed(feeding);
        // Feed sets a failure result on a unit it could not serve, so NotReached at this point
        // means the whole file was handed over.
        std::vector<Unit*> settling;
        for (Unit* unit : feeding)
            if (unit->result == UnitResult::NotReached)
                settling.push_back(unit);
        Settle(settling);
        // Looks at the whole group, not just the settled units, so a failed login or a missing
        // panel also stops the rollout.
        return std::ranges::all_of(group, [](const Unit* unit) { return unit->result == UnitResult::Updated; });
    }

    // Records and announces a failure but does not stop anything; the caller has to return or skip
    // the unit itself. An earlier result is overwritten.
    void Fail(Unit& unit, UnitResult result, const QString& detail)
    {
        unit.result = result;
        unit.detail = detail;
        m_report.Line(QStringLiteral("%1: %2").arg(unit.text, detail));
        session::LogStatus(Log(), QStringLiteral("%1: %2").arg(unit.text, detail));
    }

    // The order matters: the connection reveals the local address, the listener has to be open
    // there before a login naming that address goes out, and the identity has to be confirmed
    // before the access code is sent. False means that a failure has been recorded through Fail.
    bool LogIn(Unit& unit)
    {
        if (Interrupted()) {
            Fail(unit, UnitResult::Interrupted, QStringLiteral("interrupted before the login"));
            return false;
        }
        link::ConnectResult connected = link::TimedConnect(net::PackAddress(unit.pcs), kConnectWait);
        if (connected.failure != link::ConnectFailure::None) {
            Fail(unit, UnitResult::PcsFailed,
                 QStringLiteral("no connection to port %1 (refused or no answer within %2 s); login not sent")
                     .arg(link::kModbusPort)
                     .arg(kConnectWait.count()));
            return false;
        }
        // Moved into the unit so that the connection outlasts this method; RunGroup closes it
        // after the wait for the panels.
        unit.connection = std::move(connected.socket);
        const std::optional<net::Ipv4> local = LocalAddressOf(unit.connection);
        if (!local) {
            Fail(unit, UnitResult::ServerFailed,
                 QStringLiteral("the local address of the connection is unknown (%1)")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        unit.local = *local;
        // Units reached through the same interface share a local address, so the first one opens
        // the listener and the others reuse it.
        if (!m_listeners.IsListening(unit.local)) {
            const int error = m_listeners.Listen(unit.local);
            const QString server = PanelText(unit.local, delivery::kUpdatePort);
            // Logged before the error test, so a failed start leaves its entry in the session log
            // as well.
            session::LogServerStarted(Log(), server, false,
                                      error == 0 ? session::ServerResult::Started
                                                 : session::ServerResult::CreateFailed);
            if (error != 0) {
                Fail(unit, UnitResult::ServerFailed,
                     QStringLiteral("the update server cannot listen at %1 (%2); login not sent")
                         .arg(server, QString::fromLocal8Bit(std::strerror(error))));
                return false;
            }
        }
        QElapsedTimer roundTrip;
        roundTrip.start();
        const auth::IdentityResult identity = auth::ReadIdentity(unit.connection, [] { return Interrupted(); });
        unit.identity = QString::fromLatin1(auth::IdentityResultName(identity));
        session::LogIdentity(Log(), unit.text, unit.identity, roundTrip.elapsed());
        // Confirmed is the one case that goes on to the login; the others record a failure and
        // return. A value added to IdentityResult needs its own case here, because there is no
        // default to stop it.
        switch (identity) {
        case auth::IdentityResult::Confirmed:
            break;
        case auth::IdentityResult::GaveUp:
            Fail(unit, UnitResult::Interrupted, QStringLiteral("interrupted during the identity read"));
            return false;
        case auth::IdentityResult::OtherDevice:
            Fail(unit, UnitResult::PcsFailed,
                 QStringLiteral("another device answered the identity read; "
                                "login not sent"));
            return false;
        case auth::IdentityResult::NoAnswer:
            Fail(unit, UnitResult::PcsFailed, QStringLiteral("no answer to the identity read; login not sent"));
            return false;
        }
        // Combines the access code with the address at which this PC listens, so it is built anew
        // for each unit.
        auth::LoginString login(m_accessCode);
        login.SetAddress(unit.local);
        // Only the masked line is ever shown or logged, as in the window.
        const QString masked =
            QString(static_cast<qsizetype>(auth::LoginString::kCodeLength), QLatin1Char('*')) +
            QString::fromLatin1(login.AddressText().data(), static_cast<qsizetype>(login.AddressText().size()));
        // In blocking mode a send waits for buffer space instead of failing at once.
        unit.connection.SetBlocking(true);
        // Panels that connected before this login are numbered first: none of them can be this unit's.
        for (delivery::FeedPanel& panel : m_listeners.Accept(0ms))
            Assign(std::move(panel), {});
        // If three panels have joined so far, numbered 0 to 2, this becomes 3, and Assign
        // considers only panels numbered 3 or higher when it goes by join order.
        unit.joinedBeforeLogin = m_joinedCount;
        const std::span<const std::uint8_t> bytes = login.Bytes();
        // A partial send is a failure too: the login counts as sent only when the full length went
        // out.
        if (auth::SendLoginString(unit.connection, bytes) != static_cast<long>(bytes.size())) {
            Fail(unit, UnitResult::PcsFailed, QStringLiteral("the login could not be sent"));
            return false;
        }
        session::LogLoginSent(Log(), unit.text, masked);
        // The time starts at this unit's own login. If a second unit of the group logs in 3 s
        // later, its wait also ends 3 s later.
        unit.panelDeadline = Clock::now() + m_timeout;
        m_report.Line(QStringLiteral("%1: identity confirmed, login sent (%2); waiting for its panel at %3")
                          .arg(unit.text, masked, PanelText(unit.local, delivery::kUpdatePort)));
        return true;
    }

    // Gives a panel that joined to the unit it belongs to: the unit whose PCS has
    // its address, else the waiting unit that logged in first before it joined.
    void Assign(delivery::FeedPanel panel, const std::vector<Unit*>& waiting)
    {
        // Numbers start at 0 and include panels that end up with no unit, which keeps them
        // comparable with joinedBeforeLogin.
        const std::uint64_t number = m_joinedCount++;
        const QString text = PanelText(panel.peer, panel.peerPort);
        session::LogPanelJoined(Log(), text);
        Unit* owner = nullptr;
        // An address match takes precedence. A unit that has its panel is skipped, so a second
        // connection from the same address does not replace the first.
        for (Unit* unit : waiting)
            if (!unit->panel && unit->pcs == panel.peer)
                owner = unit;
        // Searches all units of the rollout, not just the waiting ones, so a late panel of an
        // earlier unit is not taken for that of the unit waiting now.
        const bool anotherUnits =
            std::any_of(m_units.begin(), m_units.end(), [&](const Unit& unit) { return unit.pcs == panel.peer; });
        // Join order decides only when the panel's address is not that of a listed PCS. `waiting`
        // is in login order, so the first match is the unit that has waited longest. With units
        // that logged in at counts 2 and 3, panel 3 goes to the first, and the next such panel to
        // the second.
        if (owner == nullptr && !anotherUnits)
            for (Unit* unit : waiting)
                if (!unit->panel && unit->pcs != panel.peer && number >= unit->joinedBeforeLogin) {
                    owner = unit;
                    break;
                }
        if (owner == nullptr) {
            // A panel of an earlier unit, or of none: it gets nothing, and is kept so that it sees no end.
            m_report.Line(
                QStringLiteral("panel %1 joined; it belongs to no unit waiting now and gets nothing").arg(text));
            m_spare.push_back(std::move(panel));
            return;
        }
        m_report.Line(QStringLiteral("%1: panel %2 joined").arg(owner->text, text));
        // Filling the optional also ends the wait for this unit, since WaitForPanels counts units
        // without a panel.
        owner->panel = std::move(panel);
    }

    // Returns when each unit has a panel or a failure, or on Ctrl-C. The units wait side by side,
    // each with its own deadline, so one that times out does not cut short the others.
    void WaitForPanels(const std::vector<Unit*>& waiting)
    {
        for (;;) {
            // Zero for an empty list as well, which is what RunGroup passes when the first login
            // of the group failed.
            const auto open = std::count_if(waiting.begin(), waiting.end(), [](const Unit* unit) {
                return !unit->panel && unit->result == UnitResult::NotReached;
            });
            if (open == 0)
                return;
            if (Interrupted()) {
                for (Unit* unit : waiting)
                    if (!unit->panel)
                        Fail(*unit, UnitResult::Interrupted, QStringLiteral("interrupted while waiting for the panel"));
                return;
            }
            // Accept also paces the loop, and a Ctrl-C is noticed about one slice later. Joined
            // panels are assigned before the deadlines are tested, so one that arrives in the last
            // slice still counts.
            for (delivery::FeedPanel& panel : m_listeners.Accept(kWaitSlice))
                Assign(std::move(panel), waiting);
            // One time for the whole pass, so units are compared with the same moment.
            const Clock::time_point now = Clock::now();
            for (Unit* unit : waiting)
                if (!unit->panel && unit->result == UnitResult::NotReached && now >= unit->panelDeadline)
                    Fail(*unit, UnitResult::NoPanel,
                         QStringLiteral("no panel joined within %1 s").arg(m_timeout.count()));
        }
    }

    // Sends the file to the panels of a group in one transfer. Expects at least one unit, each
    // with a panel. A unit that was served keeps NotReached; the others get a failure result.
    void Feed(const std::vector<Unit*>& units)
    {
        // Opened again for each group, so the file has to stay readable during the whole rollout.
        // A fault here fails the whole group before a byte is sent.
        delivery::FirmwareFile::Opened opened =
            delivery::FirmwareFile::Open(m_firmwarePath.toLocal8Bit().toStdString());
        if (opened.fault != delivery::FileFault::None) {
            const QString text = delivery::FileFaultText(m_firmwarePath, opened.fault, opened.error);
            for (Unit* unit : units)
                Fail(*unit, UnitResult::FileFailed, text);
            return;
        }
        // Built in the order of `units`, because the reports are matched to the units by index
        // below.
        std::vector<delivery::FeedPanel> panels;
        panels.reserve(units.size());
        for (Unit* unit : units)
            panels.push_back(std::move(*unit->panel));
        // The length is widened to 64 bits before the multiplication. Three panels and a file of
        // 2,000,000 bytes give a total of 6,000,000.
        const std::uint64_t total = std::uint64_t{opened.file.Length()} * panels.size();
        const QString label = units.size() == 1 ? units.front()->text : QStringLiteral("%1 panels").arg(units.size());
        delivery::FeedOptions options{.stallLimit = delivery::ReadPanelStallLimit()};
        options.stop = [] { return Interrupted(); };
        // Adds up the bytes of all panels so that one bar covers the group. The lambda refers to
        // local variables, so it must not be called after this method has returned.
        options.progress = [&](std::span<const delivery::PanelReport> reports) {
            std::uint64_t done = 0;
            for (const auto& report : reports)
                done += report.handed;
            m_report.Progress(label, done, total);
        };
        const delivery::FeedResult result = delivery::FeedFirmware(opened.file, panels, options);

        std::vector<session::PanelResult> logged;
        for (std::size_t i = 0; i < units.size(); ++i) {
            Unit& unit = *units[i];
            const delivery::PanelReport& report = result.panels[i];
            unit.report = report;
            const QString panel = PanelText(report.peer, report.peerPort);
            // Completed is the one end that counts as handed; the others are logged as lost, with
            // the bytes they got.
            const bool handed = report.end == delivery::PanelEnd::Completed;
            logged.push_back({panel, report.handed, QString::fromLatin1(handed ? "handed" : "lost")});
            if (!handed)
                session::LogPanelLost(Log(), panel, report.handed);
            const double rate = MegabytesPerSecond(report.handed, report.seconds);
            // Printed for lost panels too, with the bytes handed up to then. The first arg call
            // fills %1 to %3 together, and each later call takes the lowest number left, so the
            // order of the calls matters.
            m_report.Line(QStringLiteral("%1: panel %2 %3: %4 bytes in %5 s, %6 MB/s, sha256 %7")
                              .arg(unit.text, panel, QString::fromLatin1(delivery::PanelEndName(report.end)))
                              .arg(report.handed)
                              .arg(report.seconds, 0, 'f', 2)
                              .arg(rate, 0, 'f', 1)
                              .arg(QString::fromLatin1(report.sha256)));
            // `size` next to `bytes` shows how much a lost panel is missing. The casts are needed
            // because QJsonValue has no unsigned 64-bit type.
            m_report.Object({{QStringLiteral("type"), QStringLiteral("panel")},
                             {QStringLiteral("pcs"), unit.text},
                             {QStringLiteral("panel"), panel},
                             {QStringLiteral("bytes"), static_cast<qint64>(report.handed)},
                             {QStringLiteral("size"), static_cast<qint64>(opened.file.Length())},
                             {QStringLiteral("seconds"), report.seconds},
                             {QStringLiteral("mbps"), rate},
                             {QStringLiteral("sha256"), QString::fromLatin1(report.sha256)},
                             {QStringLiteral("end"), QString::fromLatin1(delivery::PanelEndName(report.end))}});
            // A stop or a file fault concerns the whole transfer, so it is tested first and
            // applies to every unit of the group, even one whose panel had completed. A panel is
            // blamed only when neither occurred.
            if (result.stopped)
                Fail(unit, UnitResult::Interrupted,
                     QStringLiteral("interrupted after %1 bytes of the firmware").arg(report.handed));
            else if (result.fault != delivery::FileFault::None)
                Fail(unit, UnitResult::FileFailed, delivery::FileFaultText(m_firmwarePath, result.fault, result.error));
            else if (!handed)
                Fail(unit, UnitResult::PanelLost,
                     QStringLiteral("panel %1 %2 after %3 bytes of the firmware")
                         .arg(panel, QString::fromLatin1(delivery::PanelEndName(report.end)))
                         .arg(report.handed));
        }
        // Each failure above replaced NotReached, so an unchanged result means handed. One lost
        // panel out of four logs the transfer as failed.
        const bool allHanded = std::all_of(units.begin(), units.end(),
                                           [](const Unit* unit) { return unit->result == UnitResult::NotReached; });
        session::LogTransferEnded(Log(), m_firmware,
                                  result.stopped ? QStringLiteral("interrupted")
                                  : allHanded    ? QStringLiteral("handed")
                                                 : QStringLiteral("failed"),
                                  logged);
        // Completed panels keep their connection until the run ends, as the window's do.
        for (delivery::FeedPanel& panel : panels)
            if (panel.socket.Valid())
                m_spare.push_back(std::move(panel));
    }

    // Waits until each PCS answers the identity read again, all at once.
    void Settle(const std::vector<Unit*>& units)
    {
        // One thread per unit, so the step takes about as long as the slowest PCS, not the sum:
        // four units that use up 300 s each need about 300 s, not 1200. All threads are joined
        // before RunGroup reads the results.
        std::vector<std::thread> threads;
        threads.reserve(units.size());
        for (Unit* unit : units)
            threads.emplace_back([this, unit] { SettleOne(*unit); });
        for (std::thread& thread : threads)
            thread.join();
    }

    // Runs on a thread of its own and leaves the unit as Updated, NotBack or Interrupted.
    void SettleOne(Unit& unit)
    {
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + m_settle;
        for (;;) {
            if (Interrupted()) {
                Fail(unit, UnitResult::Interrupted, QStringLiteral("interrupted while waiting for the PCS to answer"));
                return;
            }
            if (CheckIdentity(unit.pcs).confirmed) {
                // Counted from the start of this wait, not from the login, and includes the failed
                // tries and pauses in between.
                unit.backAfter = std::chrono::duration<double>(Clock::now() - start).count();
                unit.result = UnitResult::Updated;
                const QString text = QStringLiteral("%1: answers again after %2 s; updated")
                                         .arg(unit.text)
                                         .arg(unit.backAfter, 0, 'f', 1);
                m_report.Line(text);
                session::LogStatus(Log(), text);
                return;
            }
            // Tested after the check, so each unit is asked at least once, and an answer that
            // arrives slightly past the deadline still counts.
            if (Clock::now() >= deadline) {
                Fail(unit, UnitResult::NotBack,
                     QStringLiteral("did not answer the identity read again within %1 s").arg(m_settle.count()));
                return;
            }
            // The pause ends at the deadline at the latest: with 0.4 s left it lasts about 0.4 s
            // instead of 1 s, and one last check follows. Sleeping in slices lets a Ctrl-C end it
            // early.
            const Clock::time_point retry = std::min(deadline, Clock::now() + kSettleRetry);
            while (Clock::now() < retry && !Interrupted())
                std::this_thread::sleep_for(kWaitSlice);
        }
    }

    Report& m_report;
    std::vector<Unit>& m_units;
    QString m_firmwarePath;
    session::Firmware m_firmware;
    std::chrono::seconds m_timeout;
    std::chrono::seconds m_settle;
    std::string m_accessCode;
    // Kept for the whole run, so later groups reuse open listeners and a panel may join at any
    // time.
    delivery::PanelListeners m_listeners;
    // Counts the panels accepted in the whole run, not per group; LogIn takes its value as the
    // mark for joinedBeforeLogin.
    std::uint64_t m_joinedCount = 0;
    std::vector<delivery::FeedPanel> m_spare; // panels that keep their connection to the end
};

} // namespace

// Whatever can be checked without a PCS is checked first, so a wrong call ends before a login is
// sent.
int RunUpdate(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Logs in to each PCS and hands the firmware to the operator panel that joins for it."));
    const QCommandLineOption pcs(QStringLiteral("pcs"), QStringLiteral("A PCS address; repeatable, or a list."),
                                 QStringLiteral("address"));
    const QCommandLineOption pcsFile(QStringLiteral("pcs-file"),
                                     QStringLiteral("PCS addresses, one per line; '#' starts a comment."),
                                     QStringLiteral("file"));
    const QCommandLineOption firmware(QStringLiteral("firmware"), QStringLiteral("The firmware file to send."),
                                      QStringLiteral("file"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("How long to wait for each unit's panel to join. Default 60."),
                                     QStringLiteral("seconds"), QStringLiteral("60"));
    const QCommandLineOption settle(QStringLiteral("settle"),
                                    QStringLiteral("How long to wait for each PCS to answer again after its "
                                                   "transfer. Default 300."),
                                    QStringLiteral("seconds"), QStringLiteral("300"));
    const QCommandLineOption first(QStringLiteral("first"), QStringLiteral("Start with this unit (one of --pcs)."),
                                   QStringLiteral("address"));
    const QCommandLineOption parallel(QStringLiteral("parallel"),
                                      QStringLiteral("Update this many units at once. Default 1."), QStringLiteral("n"),
                                      QStringLiteral("1"));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("One JSON object per line."));
    for (const auto* option : {&pcs, &pcsFile, &firmware, &timeout, &settle, &first, &parallel, &json})
        parser.addOption(*option);
    if (const std::optional<int> leave = ParseArguments(parser, QStringLiteral("update"), args,
                                                        QString::fromUtf8(kUsage), QString::fromUtf8(kExamples)))
        return *leave;

    Report report(parser.isSet(json));
    // All three are read before the test below, so several bad numbers are reported in one run.
    // The upper limit of 24 * 60 * 60 is 86400 s, one day.
    const std::optional<int> timeoutSeconds = NumberOption(parser, timeout, 1, 24 * 60 * 60, report);
    const std::optional<int> settleSeconds = NumberOption(parser, settle, 1, 24 * 60 * 60, report);
    const std::optional<int> parallelUnits = NumberOption(parser, parallel, 1, 64, report);
    if (!timeoutSeconds || !settleSeconds || !parallelUnits)
        return kExitUsage;
    const std::optional<std::vector<net::Ipv4>> addresses =
        RequirePcs(parser.values(pcs), parser.value(pcsFile), report);
    if (!addresses)
        return kExitUsage;
    std::vector<Unit> units;
    // The order of the addresses is the order of the rollout and of the final report.
    for (const net::Ipv4& address : *addresses) {
        Unit& unit = units.emplace_back();
        unit.pcs = address;
        unit.text = AddressText(address);
    }
    if (parser.isSet(first)) {
        net::Ipv4 address{};
        // A malformed address and a valid one that is not in the list both give end(), so one
        // message covers the two.
        const auto found =
            ParseAddress(parser.value(first), address)
                ? std::find_if(units.begin(), units.end(), [&](const Unit& unit) { return unit.pcs == address; })
                : units.end();
        if (found == units.end()) {
            report.Error(QStringLiteral("--first: \"%1\" is not one of the PCS given").arg(parser.value(first)));
            return kExitUsage;
        }
        // Brings the chosen unit to the front and keeps the order of the rest: A B C D with
        // --first C becomes C A B D.
        std::rotate(units.begin(), found, found + 1);
    }
    if (!parser.isSet(firmware)) {
        report.Error(QStringLiteral("no firmware given (--firmware)"));
        return kExitUsage;
    }
    // Made absolute so that the messages, the session log and the later opening in Feed all name
    // the same file regardless of the working directory.
    const QString path = QFileInfo(parser.value(firmware)).absoluteFilePath();
    {
        // Opened just to find a fault early; the inner scope drops the file again, and Feed opens
        // it anew for the transfer.
        const delivery::FirmwareFile::Opened opened = delivery::FirmwareFile::Open(path.toLocal8Bit().toStdString());
        if (opened.fault != delivery::FileFault::None) {
            report.Error(delivery::FileFaultText(path, opened.fault, opened.error));
            return kExitUsage;
        }
    }
    const auth::AccessCode accessCode = auth::ReadAccessCode();
    // Also ensures that the optional holds a value, since it is dereferenced below without another
    // test. The code is a stored setting and not an argument, hence kExitFailure instead of
    // kExitUsage.
    if (!accessCode.code || accessCode.refused) {
        report.Error(QStringLiteral("the stored access code is not well formed (three capital letters and six "
                                    "digits); set it in the window"));
        return kExitFailure;
    }

    // Reads the whole file once before the first login; size and digest go into the session log
    // and the report, so a run can be traced to an exact file.
    const delivery::FileDigest digest = delivery::FileSha256(path, {});
    if (!digest.error.isEmpty()) {
        report.Error(QStringLiteral("%1: %2").arg(path, digest.error));
        return kExitUsage;
    }
    session::Firmware fw{QFileInfo(path).fileName(), path, digest.size, QString::fromLatin1(digest.sha256)};
    const QString fwText = QStringLiteral("%1, %2, sha256 %3").arg(fw.name, delivery::SizeText(fw.size), fw.sha256);
    session::LogFirmwareChosen(Log(), fw, fwText);
    report.Line(QStringLiteral("firmware %1").arg(fwText));
    report.Object({{QStringLiteral("type"), QStringLiteral("firmware")},
                   {QStringLiteral("name"), fw.name},
                   {QStringLiteral("size"), static_cast<qint64>(fw.size)},
                   {QStringLiteral("sha256"), fw.sha256}});

    Rollout rollout(report, units, *accessCode.code, path, fw, std::chrono::seconds(*timeoutSeconds),
                    std::chrono::seconds(*settleSeconds));
    // Returns nothing: the outcome is read from `units`, which Rollout changed through its
    // reference.
    rollout.Run(static_cast<std::size_t>(*parallelUnits));

    int exitCode = kExitOk;
    int updated = 0;
    QStringList notReached;
    for (const Unit& unit : units) {
        if (unit.result == UnitResult::Updated)
            ++updated;
        if (unit.result == UnitResult::NotReached)
            notReached << unit.text;
        // The first unit with a failure in rollout order sets the code. Updated, no panel, pcs
        // failed gives 4, from the second unit, and not 3.
        if (exitCode == kExitOk)
            exitCode = ExitCodeOf(unit.result);
        QJsonObject object{{QStringLiteral("type"), QStringLiteral("unit")},
                           {QStringLiteral("pcs"), unit.text},
                           {QStringLiteral("result"), QString::fromLatin1(ResultName(unit.result))}};
        // This key and the three after it appear only when there is something to report, so a
        // reader of the JSON must allow for their absence.
        if (!unit.identity.isEmpty())
            object.insert(QStringLiteral("identity"), unit.identity);
        if (!unit.detail.isEmpty())
            object.insert(QStringLiteral("detail"), unit.detail);
        if (unit.report)
            object.insert(QStringLiteral("bytes"), static_cast<qint64>(unit.report->handed));
        if (unit.backAfter >= 0)
            object.insert(QStringLiteral("back_after"), unit.backAfter);
        report.Object(object);
    }
    // A Ctrl-C wins over what it cut short.
    if (Interrupted())
        exitCode = kExitInterrupted;
    QString summary = QStringLiteral("updated %1 of %2 unit(s)").arg(updated).arg(units.size());
    if (!notReached.isEmpty())
        summary += QStringLiteral("; not reached, left untouched: %1").arg(notReached.join(QStringLiteral(", ")));
    report.Line(summary);
    session::LogStatus(Log(), summary);
    // Comes last and repeats the exit code, so the JSON output alone is enough to judge the run.
    report.Object({{QStringLiteral("type"), QStringLiteral("summary")},
                   {QStringLiteral("units"), static_cast<int>(units.size())},
                   {QStringLiteral("updated"), updated},
                   {QStringLiteral("not_reached"), QJsonArray::fromStringList(notReached)},
                   {QStringLiteral("exit"), exitCode}});
    return exitCode;
}

} // namespace tarnel::cli
