#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// The fleet as the session logs saw it: one row per PCS, from the logs of any
// number of machines, read whole and in the order of their lines' times.
namespace tarnel::session {

struct FleetRow
{
    QString pcs;

    // The last update attempt that reached this unit: the firmware it was handed (or, when that attempt failed
    // before a byte went out, the firmware the run was rolling out), when, by which host, and what came of it.
    // Empty when the logs name the unit only in identity reads.
    QString time; // as the log wrote it, offset included
    QString host;
    QString run;
    QString firmware;       // the file's name
    QString firmwareSha256; // the whole file's
    std::int64_t size = -1; // the file's; -1 when unknown
    QString outcome;        // the unit's outcome ("updated", "panel lost", ...), else its panel's ("acknowledged", ...)
    QString detail;         // why, when it failed and the log says
    std::optional<std::uint64_t> bytes; // what its panel acknowledged (older windows' logs: handed to it)
    QString sha256;                     // of exactly those bytes; empty when the log claims none
    QString panel;                      // the panel's address and port
    // The firmware's signature, when the run checked one: its key id, trusted comment, and whether approved.
    QString keyId;
    QString trustedComment;
    std::optional<bool> approved;
    // The trusted comment of the last approved image its panel acknowledged whole (empty when none).
    QString lastSignedComment;

    // The last identity read of this unit.
    QString identityTime;
    QString identityHost;
    QString identityResult; // "confirmed", "other device", "no answer", "refused"
    QString identityText;   // the identity the PCS gave, when the log has it
    std::int64_t identityMs = -1;
};

// Reads session logs and makes the rows. Lines that are not a whole JSON object with an event and a time (a log
// cut by a power loss, junk) are counted and skipped.
class FleetReader
{
public:
    // Only what happened at or after `since` makes rows (the runs' context is read from every line).
    explicit FleetReader(std::optional<QDateTime> since = std::nullopt);

    // The whole content of one log; logs may be added in any order.
    void AddLog(const QByteArray& content);

    // One row per PCS, in address order.
    std::vector<FleetRow> Rows() const;
    // Lines read, blank ones not counted.
    int Lines() const { return m_lines; }
    int Malformed() const { return m_malformed; }

private:
    struct Line
    {
        QDateTime time;
        qsizetype order = 0; // keeps the order of lines of the same time
        QJsonObject object;
    };

    void AddLine(const QByteArray& text);

    std::optional<QDateTime> m_since;
    std::vector<Line> m_read;
    int m_lines = 0;
    int m_malformed = 0;
};

// ISO 8601 as an operator types it: 2026-12-16, 2026-12-16T12:00, 2026-12-16 12:00:30, with or without an offset
// (local time without). Nothing when it is none of these.
std::optional<QDateTime> ParseSince(const QString& text);

// The log at `path` and its older files beside it (PATH.3, .2, .1), oldest first, those that exist.
QStringList LogWithOlderFiles(const QString& path);

} // namespace tarnel::session
