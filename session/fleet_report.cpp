#include "fleet_report.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMap>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <utility>

namespace tarnel::session {

namespace {

// Every line the log writes begins so; inside a string value the quotes would be escaped.
constexpr char kLineStart[] = R"({"time":")";

QString Text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

std::optional<std::uint64_t> Count(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || value.toDouble() < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value.toInteger());
}

// A dotted quad as one number, for the order of the rows; nothing when the text is none.
std::optional<std::uint32_t> AddressNumber(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t number = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint field = part.toUInt(&ok);
        if (!ok || field > 255)
            return std::nullopt;
        number = (number << 8) | field;
    }
    return number;
}

struct RunFirmware
{
    QString name;
    QString sha256;
    std::int64_t size = -1;
    QString keyId{};
    QString trustedComment{};
    std::optional<bool> approved{};
};

std::optional<bool> Approved(const QJsonObject& line)
{
    const QJsonValue value = line.value(QLatin1String("approved"));
    return value.isBool() ? std::optional<bool>(value.toBool()) : std::nullopt;
}

// Folds the lines, oldest first, into one row per PCS.
class Fold
{
public:
    explicit Fold(std::optional<QDateTime> since) : m_since(std::move(since)) {}

    // What a run is about comes from every line read, before any is folded: also from lines before --since,
    // and from a run's end when its start rotated away.
    void Context(const QJsonObject& line)
    {
        const QString event = Text(line, "event");
        const QString run = Text(line, "run");
        if (event == QLatin1String("run-started") || event == QLatin1String("run-ended"))
            m_commands.insert(run, Text(line, "command"));
        else if (event == QLatin1String("firmware-chosen"))
            m_firmware.insert(run, {Text(line, "firmware"), Text(line, "sha256"),
                                    line.value(QLatin1String("size")).toInteger(-1), Text(line, "key_id"),
                                    Text(line, "trusted_comment"), Approved(line)});
    }

    void Take(const QDateTime& time, const QJsonObject& line)
    {
        const QString event = Text(line, "event");
        if (m_since && time < *m_since)
            return;
        if (event == QLatin1String("transfer-ended"))
            TransferEnded(line);
        else if (event == QLatin1String("unit-ended"))
            UnitEnded(line, line);
        else if (event == QLatin1String("run-ended"))
            RunEnded(line);
        else if (event == QLatin1String("identity"))
            Identity(line);
    }

    std::vector<FleetRow> Rows() const
    {
        std::vector<FleetRow> rows;
        rows.reserve(static_cast<std::size_t>(m_rows.size()));
        for (const FleetRow& row : m_rows)
            rows.push_back(row);
        std::ranges::sort(rows, [](const FleetRow& a, const FleetRow& b) {
            if (a.site != b.site)
                return a.site < b.site;
            const std::optional<std::uint32_t> x = AddressNumber(a.pcs);
            const std::optional<std::uint32_t> y = AddressNumber(b.pcs);
            if (x && y)
                return *x < *y;
            if (x.has_value() != y.has_value())
                return x.has_value(); // addresses first
            return a.pcs < b.pcs;
        });
        return rows;
    }

private:
    FleetRow& Row(const QString& site, const QString& pcs)
    {
        FleetRow& row = m_rows[site + QLatin1Char(' ') + pcs];
        row.pcs = pcs;
        row.site = site;
        return row;
    }

    static void StartAttempt(FleetRow& row, const QJsonObject& line)
    {
        row.time = Text(line, "time");
        row.host = Text(line, "host");
        row.run = Text(line, "run");
        row.firmware.clear();
        row.firmwareSha256.clear();
        row.size = -1;
        row.outcome.clear();
        row.detail.clear();
        row.bytes.reset();
        row.sha256.clear();
        row.panel.clear();
        row.evidence = {};
        row.keyId.clear();
        row.trustedComment.clear();
        row.approved.reset();
    }

    // Each panel names its unit (the line names it for all of them in older lines); of several panels of one
    // unit in one transfer, the one that took most stands for it.
    void TransferEnded(const QJsonObject& line)
    {
        QMap<QString, QJsonObject> best;
        for (const QJsonValue value : line.value(QLatin1String("panels")).toArray()) {
            const QJsonObject panel = value.toObject();
            QString pcs = Text(panel, "pcs");
            if (pcs.isEmpty())
                pcs = Text(line, "pcs");
            if (pcs.isEmpty())
                continue; // a unit the log does not name
            const auto known = best.constFind(pcs);
            if (known == best.constEnd() || Count(panel, "bytes").value_or(0) > Count(*known, "bytes").value_or(0))
                best.insert(pcs, panel);
        }
        for (auto it = best.cbegin(); it != best.cend(); ++it) {
            FleetRow& row = Row(Text(line, "host"), it.key());
            StartAttempt(row, line);
            row.firmware = Text(line, "firmware");
            row.firmwareSha256 = Text(line, "sha256");
            row.size = line.value(QLatin1String("size")).toInteger(-1);
            row.outcome = Text(*it, "outcome");
            row.bytes = Count(*it, "bytes");
            row.sha256 = Text(*it, "sha256");
            row.panel = Text(*it, "panel");
            row.keyId = Text(line, "key_id");
            row.trustedComment = Text(line, "trusted_comment");
            row.approved = Approved(line);
            if (row.approved == true && row.outcome == QLatin1String("acknowledged"))
                row.lastSignedComment = row.trustedComment;
        }
    }

    bool IsUpdateRun(const QString& run, const QJsonObject& unit) const
    {
        const auto command = m_commands.constFind(run);
        if (command != m_commands.constEnd())
            return *command == QLatin1String("update");
        // Neither its start nor its end is in the logs read (rotated away, or cut by a kill): an update chose
        // its firmware, and its units name it.
        return m_firmware.contains(run) || unit.contains(QLatin1String("firmware_sha256"));
    }

    // `unit` holds the unit's fields; `line` the time, host and run (the same object for a unit-ended line).
    void UnitEnded(const QJsonObject& unit, const QJsonObject& line)
    {
        const QString run = Text(line, "run");
        const QString pcs = Text(unit, "pcs");
        const QString outcome = Text(unit, "outcome");
        if (pcs.isEmpty() || outcome.isEmpty() || !IsUpdateRun(run, unit))
            return; // identify and batch name their units too: not an update attempt
        m_unitsEnded.insert(run + QLatin1Char(' ') + pcs);
        if (outcome == QLatin1String("not reached"))
            return; // untouched: what it had before still holds
        FleetRow& row = Row(Text(line, "host"), pcs);
        if (row.time.isEmpty() || row.run != run) {
            // Nothing was handed to it in this run: the run's firmware, and whatever the line says it took.
            StartAttempt(row, line);
            const RunFirmware firmware = m_firmware.value(run);
            row.firmware = firmware.name;
            row.firmwareSha256 = firmware.sha256;
            row.size = firmware.size;
            row.keyId = firmware.keyId;
            row.trustedComment = firmware.trustedComment;
            row.approved = firmware.approved;
        }
        if (row.firmware.isEmpty())
            row.firmware = Text(unit, "firmware");
        if (row.firmwareSha256.isEmpty())
            row.firmwareSha256 = Text(unit, "firmware_sha256");
        row.outcome = outcome;
        row.detail = Text(unit, "detail");
        if (const std::optional<std::uint64_t> bytes = Count(unit, "bytes")) {
            row.bytes = bytes;
            row.sha256 = Text(unit, "sha256");
        }
        if (unit.contains(QLatin1String("identity")) || unit.contains(QLatin1String("binding")))
            row.evidence = unit;
        if (outcome == QLatin1String("updated")) {
            row.tookFirmware = row.firmware;
            row.tookSha256 = row.firmwareSha256;
            row.tookTime = row.time;
            row.tookRun = run;
        } else if (outcome == QLatin1String("already updated") && row.tookSha256 != row.firmwareSha256) {
            // Left alone: it took this image in the run the record names.
            row.tookFirmware = row.firmware;
            row.tookSha256 = row.firmwareSha256;
            row.tookTime = Text(unit, "updated_at");
            row.tookRun = Text(unit, "updated_run");
        }
    }

    // The run's end lists every unit: those whose own line is missing (cut, rotated away) are taken from it.
    void RunEnded(const QJsonObject& line)
    {
        const QString run = Text(line, "run");
        for (const QJsonValue value : line.value(QLatin1String("units")).toArray()) {
            const QJsonObject unit = value.toObject();
            if (!m_unitsEnded.contains(run + QLatin1Char(' ') + Text(unit, "pcs")))
                UnitEnded(unit, line);
        }
    }

    void Identity(const QJsonObject& line)
    {
        const QString pcs = Text(line, "pcs");
        if (pcs.isEmpty())
            return;
        FleetRow& row = Row(Text(line, "host"), pcs);
        row.identityTime = Text(line, "time");
        row.identityHost = Text(line, "host");
        row.identityResult = Text(line, "result");
        row.identityText = Text(line, "identity");
        row.identityMs = line.value(QLatin1String("ms")).toInteger(-1);
    }

    std::optional<QDateTime> m_since;
    QHash<QString, QString> m_commands;
    QHash<QString, RunFirmware> m_firmware;
    QSet<QString> m_unitsEnded; // "RUN PCS"
    QHash<QString, FleetRow> m_rows;
};

// A whole object with an event and a readable time; nothing otherwise.
std::optional<std::pair<QDateTime, QJsonObject>> ParseLine(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject object = document.object();
    if (Text(object, "event").isEmpty())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(Text(object, "time"), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return std::make_pair(time, std::move(object));
}

} // namespace

FleetReader::FleetReader(std::optional<QDateTime> since) : m_since(std::move(since)) {}

void FleetReader::AddLog(const QByteArray& content)
{
    for (const QByteArray& line : content.split('\n'))
        if (!line.trimmed().isEmpty())
            AddLine(line);
}

void FleetReader::AddLine(const QByteArray& text)
{
    ++m_lines;
    std::optional<std::pair<QDateTime, QJsonObject>> parsed = ParseLine(text);
    if (!parsed) {
        ++m_malformed;
        // A line cut by a power loss has the next run's first line appended to it: that one is still whole.
        const qsizetype next = text.lastIndexOf(kLineStart);
        if (next <= 0)
            return;
        parsed = ParseLine(text.mid(next));
        if (!parsed)
            return;
    }
    m_read.push_back({parsed->first, static_cast<qsizetype>(m_read.size()), std::move(parsed->second)});
}

std::vector<FleetRow> FleetReader::Rows() const
{
    std::vector<const Line*> lines;
    lines.reserve(m_read.size());
    for (const Line& line : m_read)
        lines.push_back(&line);
    // Logs of several machines, in the order things happened; lines of one time keep the order read.
    std::ranges::sort(lines, [](const Line* a, const Line* b) {
        return a->time != b->time ? a->time < b->time : a->order < b->order;
    });
    Fold fold(m_since);
    for (const Line* line : lines)
        fold.Context(line->object);
    for (const Line* line : lines)
        fold.Take(line->time, line->object);
    return fold.Rows();
}

std::optional<QDateTime> ParseSince(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() == 10) {
        const QDate date = QDate::fromString(trimmed, Qt::ISODate);
        if (date.isValid())
            return date.startOfDay();
        return std::nullopt;
    }
    QString iso = trimmed;
    if (iso.size() > 10 && iso[10] == QLatin1Char(' '))
        iso[10] = QLatin1Char('T');
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!time.isValid() || !iso.contains(QLatin1Char('T')))
        return std::nullopt;
    return time;
}

bool RunsWhatItTook(const FleetRow& row)
{
    return (row.outcome == QLatin1String("updated") || row.outcome == QLatin1String("already updated")) &&
           !row.tookSha256.isEmpty() && row.tookSha256 == row.firmwareSha256;
}

} // namespace tarnel::session
