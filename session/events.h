#pragma once

#include "session_log.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// The events of the session log, one function each, so that every front end
// names them and their fields alike. Every line also carries the run id and the
// host name (SessionLog adds them); `pcs` names the unit an event concerns, and
// is left out of the line only where it is not known (an empty string).
//
// Outcomes are named by the code that produces them, in lower-case words, and both
// front ends log those names: a panel's part of a transfer delivery::PanelEndName,
// a unit fleet::UnitOutcomeName, a batch link::BatchResultName, an identity read
// link::IdentityResultName.
//
// Addresses: a PCS is its dotted quad alone ("192.168.1.11", always reached on its
// Modbus port); a panel and the update server carry their port (Endpoint), since a
// panel's port tells two of its connections apart and the server's is where panels connect.
namespace tarnel::session {

// "a.b.c.d:port".
QString Endpoint(const QString& address, std::uint16_t port);

// A message box the tool showed.
void LogBox(SessionLog& log, const QString& text, const QString& pcs = {});
// A status line the tool made itself.
void LogStatus(SessionLog& log, const QString& text, const QString& pcs = {});

enum class ServerResult
{
    Started,
    AlreadyServing,
    SocketLayerFailed,
    CreateFailed,
    ListenFailed,
};
// `address` is the server's Endpoint.
void LogServerStarted(SessionLog& log, const QString& address, bool restart, ServerResult result,
                      const QString& pcs = {});

// A panel that joined the update server (`panel` its Endpoint) for the PCS `pcs`.
void LogPanelJoined(SessionLog& log, const QString& pcs, const QString& panel);
// A panel whose connection failed during a transfer, after it was seen to acknowledge `bytes`.
void LogPanelLost(SessionLog& log, const QString& pcs, const QString& panel, std::uint64_t bytes);

// The masked line that stands for the login string; the login itself is never logged.
void LogLoginSent(SessionLog& log, const QString& pcs, const QString& maskedLine);

struct Firmware
{
    QString name;
    QString path;
    std::int64_t size = -1; // -1: unknown
    QString sha256;         // empty: unknown
    // Its signature, when trusted keys are configured: the signing key's id, the trusted comment, and
    // whether it was approved (unset: no keys configured, nothing checked).
    QString keyId{};
    QString trustedComment{};
    std::optional<bool> approved{};
};
// `text` is the line shown, `error` why the file could not be read (empty when it was).
void LogFirmwareChosen(SessionLog& log, const Firmware& firmware, const QString& text, const QString& error = {});

// An image refused before any unit was touched: `check` approval::CheckName, `text` why, `expected` the
// trusted keys' ids.
void LogImageRefused(SessionLog& log, const Firmware& firmware, const QString& check, const QString& text,
                     const QStringList& expected);
// The operator allowed a downgrade (`user` the system's user name), for the units that last took a higher version.
void LogDowngradeAllowed(SessionLog& log, const QString& pcs, const QString& user, const QString& text);

// What one panel got of a transfer.
struct PanelResult
{
    QString panel{};
    std::uint64_t bytes = 0; // the panel was seen to acknowledge
    QString outcome{};       // delivery::PanelEndName: "acknowledged", "reset", "stalled", ...
    QString pcs{};           // the unit it was fed for
    QString sha256{};        // of exactly those `bytes`; empty when unknown
};
// The end of one transfer of `firmware` to the panels of the PCS `pcs`: `outcome` in a panel's words
// (delivery::TransferEndName for the window's transfer, the one panel's end for tarnel-cli's).
void LogTransferEnded(SessionLog& log, const QString& pcs, const Firmware& firmware, const QString& outcome,
                      const std::vector<PanelResult>& panels);

// One identity read of a PCS: `result` link::IdentityResultName, or link::kIdentityRefused when no connection
// was made; `ms` the round trip (connect and read), `identity` the text the PCS gave (empty when none).
void LogIdentity(SessionLog& log, const QString& pcs, const QString& result, qint64 ms, const QString& identity = {});

// `result` link::BatchResultName.
void LogBatchEnded(SessionLog& log, const QString& pcs, const QString& result, int confirmed, const QString& text);

// The start of a run of a command (tarnel-cli identify, batch, update), with the user who ran it.
void LogRunStarted(SessionLog& log, const QString& command, const QString& version);

// What became of one unit in a run, in the words of tarnel-cli's JSON `unit` object.
struct UnitEnd
{
    QString pcs{};
    QString outcome{}; // "updated", "not reached", "pcs failed", ...; identify: "confirmed", ...; batch: "written", ...
    std::optional<std::uint64_t> bytes{}; // of the firmware its panel acknowledged
    QString sha256{};                     // of exactly those bytes; empty when unknown
    QString detail{};                     // why, when it failed
    QString firmware{};                   // the image's name (update)
    QString firmwareSha256{};             // the whole image's SHA-256 (update)
    // What shows the outcome, as keys of the unit-ended record: "identity" (read before the login), "binding"
    // (how its panel was taken for it), "panel", "restart", "back_after", "identity_after", "updated_at" and
    // "updated_run" (already updated), "restart_evidence", "went_away_at", "answered_at", ...
    QJsonObject evidence{};
};
// One unit's outcome, as soon as it is known.
void LogUnitEnded(SessionLog& log, const UnitEnd& unit);
// The end of a run: every unit's outcome, in one line, and the exit code.
void LogRunEnded(SessionLog& log, const QString& command, const std::vector<UnitEnd>& units, int exitCode);

} // namespace tarnel::session
