#pragma once

#include "delivery/image.h"
#include "delivery/panel_report.h"
#include "delivery/update_constants.h"
#include "net/ipv4.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The update of a list of units from one PC: each unit's PCS is told where the
// update server listens, its operator panel joins and takes the image, and the
// unit is watched until it restarted and answers again. Front ends only choose
// the units and options and show the events.
namespace tarnel::fleet {

struct UnitSpec
{
    net::Ipv4 pcs{};
    // The address its panel connects from, when the site says so; then no other
    // connection is ever taken for this unit's panel.
    std::optional<net::Ipv4> panel{};
    // Where the site said so ("site.txt:3"), for what is said about it.
    QString panelWhere{};
};

// What became of one unit.
enum class UnitOutcome
{
    NotReached,   // never touched: an earlier unit failed, or the run was stopped
    Updated,      // its panel acknowledged the whole image and the unit restarted and answers again
    PcsFailed,    // no connection, no answer, or another device; login not sent
    LoginRefused, // the PCS closed the connection after the login
    ServerFailed, // the update server could not listen where the PCS reaches this PC
    NoPanel,      // no panel of this unit joined in time
    PanelLost,    // its panel did not acknowledge the whole image (reset, stalled, closed)
    NotBack,      // it did not restart and answer again in time
    Interrupted,  // the stop request came first
    FileFailed,   // the firmware could not be read
    FileChanged,  // the firmware was written to while it went out: its panel got no clean end
    // The image is signed for another identity than this unit gave; nothing sent.
    WrongDevice,
    // The unit last took a signed image of a higher version; nothing sent.
    DowngradeRefused,
    AlreadyUpdated, // it took this image before (RolloutOptions::leaveAlone) and its identity confirmed: left alone
};

// "updated", "no panel", ...: the one name of an outcome in reports and the session log.
const char* UnitOutcomeName(UnitOutcome outcome);

struct UnitReport
{
    net::Ipv4 pcs{};
    UnitOutcome outcome = UnitOutcome::NotReached;
    QString detail;   // why it failed, in words an operator can act on
    QString identity; // the identity text the PCS gave, once read (empty when it gave none)
    std::optional<delivery::PanelReport> panel;
    double backAfter = -1; // seconds from the panel's acknowledgement to the unit answering again
    // What showed the restart: "reset" or "closed" (the connection held from before the panel's
    // acknowledgement), or "refused" (a new connection); empty when none was seen.
    QString restartEvidence;
    QDateTime wentAwayAt;    // when that was seen
    QDateTime answeredAt;    // when the identity read was confirmed again
    QString identityAfter;   // the identity text the PCS gave when it answered again
    std::uint64_t ended = 0; // the order in which units ended, from 1; 0 for one never touched
};

struct RolloutOptions
{
    std::string accessCode;
    std::size_t parallel = 1; // units fed at once
    bool first = false;       // the first unit is updated and settled alone before any other is touched
    std::chrono::seconds panelWait{60};
    std::chrono::seconds settle{300};
    bool settleNoRestart = false; // a unit that answers throughout counts as settled
    std::chrono::milliseconds stallLimit = delivery::kSendStallLimit;
    std::chrono::seconds connectWait{2};
    int connectTries = 3; // a connection to a PCS that times out is tried again, this often in all
    std::chrono::milliseconds settleRetry{1000};
    // Failed units the rollout goes on past; one more ends it. A failed unit under `first` always does.
    std::size_t maxFailures = 0;
    std::uint16_t panelPort = delivery::kUpdatePort;
    std::function<bool()> stop = {};
    // Units that already took this image: each is identified as before a login and then left alone (no
    // login, no panel, no restart); it counts as done.
    std::vector<net::Ipv4> leaveAlone = {};
    // Asked for each unit once its identity is confirmed, before its login: an outcome ends the unit there
    // (nothing is sent to it), with the detail given; nothing lets the login go.
    std::function<std::optional<std::pair<UnitOutcome, QString>>(const net::Ipv4& pcs, const QString& identity)>
        beforeLogin = {};
};

// Every step of a rollout, as it happens. Calls never overlap: they come one at a
// time, from the rollout's thread or from a unit's settle watch.
class RolloutEvents
{
public:
    virtual ~RolloutEvents() = default;
    virtual void UnitStarted(const net::Ipv4& /*pcs*/) {}
    // `result` is the read's outcome name, `identity` the text the PCS gave (empty when none).
    virtual void IdentityRead(const net::Ipv4& /*pcs*/, const QString& /*result*/, const QString& /*identity*/,
                              std::int64_t /*ms*/)
    {
    }
    // `error` is 0 when the update server listens at `local`.
    virtual void ServerStarted(const net::Ipv4& /*local*/, std::uint16_t /*port*/, int /*error*/) {}
    virtual void LoggedIn(const net::Ipv4& /*pcs*/, const net::Ipv4& /*local*/, std::uint16_t /*port*/,
                          const QString& /*masked*/)
    {
    }
    virtual void PanelJoined(const net::Ipv4& /*pcs*/, const net::Ipv4& /*panel*/, std::uint16_t /*port*/) {}
    // A connection that is no waiting unit's panel: closed at once, fed nothing.
    virtual void PanelRefused(const net::Ipv4& /*panel*/, std::uint16_t /*port*/, const QString& /*why*/) {}
    // Bytes handed and acknowledged so far, for each panel being fed.
    virtual void Progress(const std::vector<std::pair<net::Ipv4, delivery::PanelReport>>& /*panels*/,
                          std::uint64_t /*size*/)
    {
    }
    virtual void PanelEnded(const net::Ipv4& /*pcs*/, const delivery::PanelReport& /*report*/, std::uint64_t /*size*/)
    {
    }
    virtual void Settled(const net::Ipv4& /*pcs*/, double /*seconds*/, bool /*restarted*/) {}
    virtual void UnitEnded(const UnitReport& /*unit*/) {}
};

// Runs the rollout: units in the order given, `parallel` at a time (the first alone
// when `first`). Once more units failed than `maxFailures` allows (or the first unit
// under `first` failed), no further unit is started: those are left untouched. Returns
// one report per unit, in the order given.
// `image` is open, its digest taken (Image::TakeDigest): every unit is fed from that open file.
std::vector<UnitReport> RunRollout(const std::vector<UnitSpec>& units, const delivery::Image& image,
                                   const RolloutOptions& options, RolloutEvents& events);

} // namespace tarnel::fleet
