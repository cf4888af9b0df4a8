/*
 * Reads session logs and prints one row per PCS as a text table, CSV or JSON objects. RunReport
 * checks the options, feeds each log whole into one FleetReader and asks it for the rows only
 * after the last log, so that a row can draw on several files. JSON and CSV both start from
 * RowObject, which keeps their names and values alike, while PrintTable lays out the rows itself.
 * Nothing is printed as a row until every log has been read, so a file that fails leaves no
 * partial listing.
 */
#include "cli_common.h"
#include "commands.h"

#include "session/fleet_report.h"
#include "session/session_log.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tarnel::cli {

namespace {

const char* const kUsage = "[LOG...] [--since TIME] [--csv | --json] [--quiet]";
const char* const kExamples =
    "  tarnel-cli report\n"
    "  tarnel-cli report logs/site1.log logs/site2.log --since 2026-12-01\n"
    "  tarnel-cli report logs/*.log --csv > fleet.csv\n"
    "\n"
    "Reads session logs only (this machine's when none is given: session.log and its older files) and\n"
    "connects to nothing. One row per PCS: the last firmware it was handed, or that its last update was\n"
    "rolling out when it failed before a byte went out (name and SHA-256 of the file), when, by which\n"
    "host, the unit's outcome and the bytes its panel acknowledged, and its last identity answer.\n"
    "Lines that are not whole (a log cut by a power loss) are counted and skipped.\n";

// The columns of --csv, in order; the `row` objects of --json use the same names. `log_run` is the run id in
// the logs of the attempt the row tells of (`run` is this invocation's own); `identity` the text the PCS gave.
constexpr std::array kCsvColumns{
    "pcs",           "outcome",       "detail",           "firmware",        "firmware_sha256",
    "size",          "bytes",         "sha256",           "panel",           "time",
    "host",          "log_run",       "identity_outcome", "identity",        "identity_ms",
    "identity_time", "identity_host", "key_id",           "trusted_comment", "approved"};

// A key is present only when the logs gave a value for it, so a reader of the JSON can tell
// unknown from empty or zero.
QJsonObject RowObject(const session::FleetRow& row)
{
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("row")}, {QStringLiteral("pcs"), row.pcs}};
    const auto text = [&object](const char* key, const QString& value) {
        if (!value.isEmpty())
            object.insert(QLatin1String(key), value);
    };
    text("outcome", row.outcome);
    text("detail", row.detail);
    text("firmware", row.firmware);
    text("firmware_sha256", row.firmwareSha256);
    // A negative size stands for unknown; a size of 0 is a value and is kept.
    if (row.size >= 0)
        object.insert(QStringLiteral("size"), static_cast<qint64>(row.size));
    // Tests that a count exists, not that it is above 0: a panel that acknowledged 0 bytes is told
    // as 0.
    if (row.bytes)
        object.insert(QStringLiteral("bytes"), static_cast<qint64>(*row.bytes));
    text("sha256", row.sha256);
    text("panel", row.panel);
    text("time", row.time);
    text("host", row.host);
    text("log_run", row.run);
    text("identity_outcome", row.identityResult);
    text("identity", row.identityText);
    if (row.identityMs >= 0)
        object.insert(QStringLiteral("identity_ms"), static_cast<qint64>(row.identityMs));
    text("identity_time", row.identityTime);
    text("identity_host", row.identityHost);
    // The three keys go in together, even with an empty key id or comment. `approved` false thus
    // means that a signature check refused the image, and a missing key that the row has no such
    // check.
    if (row.approved) {
        object.insert(QStringLiteral("key_id"), row.keyId);
        object.insert(QStringLiteral("trusted_comment"), row.trustedComment);
        object.insert(QStringLiteral("approved"), *row.approved);
    }
    return object;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside it: a,"b" becomes "a,""b""" while plain text passes unchanged.
QString CsvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Walks the column list rather than the object, so each line has the same number of fields in the
// header's order, whatever keys the row lacks.
QString CsvLine(const QJsonObject& object)
{
    QStringList fields;
    for (const char* column : kCsvColumns) {
        const QJsonValue value = object.value(QLatin1String(column));
        // Numbers and booleans are turned into text by hand, because toString() gives an empty
        // string for a value that is not a string. A missing key ends there too and leaves its
        // field empty.
        fields << CsvField(value.isDouble() ? QString::number(value.toInteger())
                           : value.isBool() ? (value.toBool() ? QStringLiteral("true") : QStringLiteral("false"))
                                            : value.toString());
    }
    return fields.join(QLatin1Char(','));
}

// The text table: columns as wide as their longest cell, "-" for what the logs do not say.
void PrintTable(const std::vector<session::FleetRow>& rows, Report& report)
{
    constexpr int kDigestShown = 16; // the whole digest is in --csv and --json
    // The header is the first line of cells, so that the widths below take its titles into
    // account.
    std::vector<QStringList> cells{
        {"PCS", "OUTCOME", "BYTES", "FIRMWARE", "SHA-256", "WHEN", "HOST", "IDENTITY", "IDENTITY READ"}};
    const auto cell = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    // The signature's column only where some run checked one.
    const bool signatures = std::ranges::any_of(rows, [](const auto& row) { return row.approved.has_value(); });
    // This test and the one in the loop must agree: `widths` is sized by the header line, and a
    // row with one more cell would index past its end.
    if (signatures)
        cells.front() << QStringLiteral("SIGNATURE");
    for (const session::FleetRow& row : rows) {
        QString identity = row.identityResult;
        if (!row.identityText.isEmpty())
            identity += QStringLiteral(" (%1)").arg(row.identityText);
        // PCS is the only cell without the "-" fallback. An existing count of 0 bytes shows as 0,
        // a missing one as "-".
        cells.push_back({row.pcs, cell(row.outcome), row.bytes ? QString::number(*row.bytes) : QStringLiteral("-"),
                         cell(row.firmware), cell(row.firmwareSha256.left(kDigestShown)), cell(row.time),
                         cell(row.host), cell(identity), cell(row.identityTime)});
        if (signatures)
            cells.back() << (!row.approved
                                 ? QStringLiteral("-")
                                 : QStringLiteral("%1 by %2: %3")
                                       .arg(*row.approved ? QStringLiteral("approved") : QStringLiteral("not approved"),
                                            cell(row.keyId), cell(row.trustedComment)));
    }
    // Starts at 0 and grows to the longest cell of each column, counted in UTF-16 units.
    std::vector<qsizetype> widths(cells.front().size(), 0);
    for (const QStringList& line : cells)
        for (qsizetype i = 0; i < line.size(); ++i)
            widths[static_cast<std::size_t>(i)] = std::max(widths[static_cast<std::size_t>(i)], line[i].size());
    for (const QStringList& line : cells) {
        QString text;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const bool last = i + 1 == line.size();
            text += last ? line[i] : line[i].leftJustified(widths[static_cast<std::size_t>(i)] + 2);
        }
        report.Result(text);
    }
}

} // namespace

int RunReport(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tells from session logs, one row per PCS, which firmware each unit was handed last, "
                       "with what outcome, and its last identity answer."));
    parser.addPositionalArgument(QStringLiteral("LOG"),
                                 QStringLiteral("Session logs to read, of any machines (default: this machine's)."),
                                 QStringLiteral("[LOG...]"));
    const QCommandLineOption since(QStringLiteral("since"),
                                   QStringLiteral("Only what happened at or after this time (ISO 8601: 2026-12-16, "
                                                  "2026-12-16T08:00, 2026-12-16T08:00+01:00; local time without an "
                                                  "offset)."),
                                   QStringLiteral("time"));
    const QCommandLineOption csv(QStringLiteral("csv"),
                                 QStringLiteral("Comma-separated values with a header line, full digests."));
    const CommonOptions common;
    parser.addOptions({since, csv});
    common.AddTo(parser);
    if (const std::optional<int> leave =
            ParseArguments(parser, QStringLiteral("report"), args, QString::fromUtf8(kUsage),
                           QString::fromUtf8(kExamples), {&since}, true))
        return *leave;

    Report report(QStringLiteral("report"), common.Read(parser));
    // Both forms would go to the same output. The check needs the Report, since that is what knows
    // whether JSON was asked for.
    if (parser.isSet(csv) && report.Json())
        return report.Fail(QStringLiteral("give --csv or --json, not both"), kExitUsage);
    // Left empty without --since, and passed on to the reader as it is.
    std::optional<QDateTime> from;
    if (parser.isSet(since)) {
        from = session::ParseSince(parser.value(since));
        if (!from)
            return report.Fail(
                QStringLiteral("--since: \"%1\" is not an ISO date or time (2026-12-16, 2026-12-16T08:00)")
                    .arg(parser.value(since)),
                kExitUsage);
    }
    QStringList logs = parser.positionalArguments();
    if (logs.isEmpty()) {
        // Only without arguments are the older files added by this command; logs named by the user
        // are read exactly as listed.
        logs = session::LogWithOlderFiles(session::DefaultLogPath());
        if (logs.isEmpty())
            return report.Fail(QStringLiteral("no session log at %1").arg(session::DefaultLogPath()), kExitUsage);
    }

    session::FleetReader reader(from);
    for (const QString& path : logs) {
        QFile file(path);
        // One unreadable log ends the run instead of being passed over: a report without it could
        // show an older outcome as a unit's last.
        if (!file.open(QIODevice::ReadOnly))
            return report.Fail(QStringLiteral("%1: %2").arg(path, file.errorString()), kExitUsage);
        const QByteArray content = file.readAll();
        // readAll() has no way to signal a failure in what it returns, so a read cut short shows
        // only in the file's error state.
        if (file.error() != QFileDevice::NoError)
            return report.Fail(QStringLiteral("%1: %2").arg(path, file.errorString()), kExitUsage);
        reader.AddLog(content);
    }
    const std::vector<session::FleetRow> rows = reader.Rows();

    if (report.Json()) {
        for (const session::FleetRow& row : rows)
            report.Object(RowObject(row));
    } else if (parser.isSet(csv)) {
        QStringList header;
        for (const char* column : kCsvColumns)
            header << QLatin1String(column);
        // Printed even when there are no rows, so that the CSV output has its header in every
        // case.
        report.Result(header.join(QLatin1Char(',')));
        // Goes through the JSON object, so that a column is filled from the key of the same name;
        // a new column needs both a key in RowObject and an entry in the column list.
        for (const session::FleetRow& row : rows)
            report.Result(CsvLine(RowObject(row)));
    } else if (rows.empty()) {
        report.Result(QStringLiteral("no PCS is named in the %1 log(s) read").arg(logs.size()));
    } else {
        PrintTable(rows, report);
    }
    // Skipped lines bring a warning and a count in the summary, but leave the exit code at
    // success.
    if (reader.Malformed() > 0)
        report.Warning(reader.Malformed() == 1 ? QStringLiteral("skipped 1 malformed line")
                                               : QStringLiteral("skipped %1 malformed lines").arg(reader.Malformed()));
    report.Summary({{QStringLiteral("units"), static_cast<int>(rows.size())},
                    {QStringLiteral("logs"), QJsonArray::fromStringList(logs)},
                    {QStringLiteral("lines"), reader.Lines()},
                    {QStringLiteral("malformed"), reader.Malformed()}},
                   kExitOk);
    return kExitOk;
}

} // namespace tarnel::cli
