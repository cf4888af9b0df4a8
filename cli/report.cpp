#include "cli_common.h"
#include "commands.h"

#include "session/fleet_report.h"
#include "session/log_chain.h"
#include "session/session_log.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tarnel::cli {

namespace {

const char* const kUsage = "[LOG...] [--since TIME] [--needs-attention] [--csv | --json] [--quiet]\n"
                           "       tarnel-cli report --verify [LOG...] [--head HEX] [--json]";
const char* const kExamples =
    "  tarnel-cli report\n"
    "  tarnel-cli report logs/site1.log logs/site2.log --since 2026-12-01\n"
    "  tarnel-cli report logs/*.log --csv > fleet.csv\n"
    "  tarnel-cli report logs/*.log --needs-attention\n"
    "  tarnel-cli report --verify logs/site1.log --head 3f0c...\n"
    "\n"
    "Reads session logs only (this machine's when none is given) and connects to nothing; each log is read\n"
    "with its older files beside it (LOG.1, LOG.2, LOG.3). One row per unit, a PCS on its site (the host\n"
    "whose log tells of it): the image it last took (name, SHA-256, when, run), its latest outcome and the\n"
    "evidence in short, the last firmware it was handed, and its last identity answer. Lines that are not\n"
    "whole (a log cut by a power loss) are counted and skipped.\n"
    "\n"
    "--verify checks that each record names the digest of the one before it (across the older files too)\n"
    "and names the first record where the chain breaks: a line changed, removed or inserted, or an older\n"
    "file missing between two others. It cannot find a chain rewritten from the changed record on, or\n"
    "records cut from the end: --head HEX (a run's head, the digest in its JSON summary) finds those.\n";

// The columns of --csv, in order; the `row` objects of --json use the same names. `site` is the host whose log
// tells of the unit; `log_run` is the run id in the logs of the attempt the row tells of (`run` is this
// invocation's own); `took_*` the image it last took; `identity` the text the PCS gave; `key_id`,
// `trusted_comment` and `approved` the signature of the firmware, when a run checked one.
constexpr std::array kCsvColumns{"site",
                                 "pcs",
                                 "outcome",
                                 "detail",
                                 "evidence",
                                 "firmware",
                                 "firmware_sha256",
                                 "size",
                                 "bytes",
                                 "sha256",
                                 "panel",
                                 "time",
                                 "host",
                                 "log_run",
                                 "took_firmware",
                                 "took_sha256",
                                 "took_time",
                                 "took_run",
                                 "identity_outcome",
                                 "identity",
                                 "identity_ms",
                                 "identity_time",
                                 "identity_host",
                                 "key_id",
                                 "trusted_comment",
                                 "approved"};

// The evidence of a unit's last outcome in a few words: the identity read before its login, how its panel was
// bound, what showed the restart.
QString EvidenceText(const session::FleetRow& row)
{
    const QJsonObject& e = row.evidence;
    QStringList parts;
    const auto text = [&e](const char* key) { return e.value(QLatin1String(key)).toString(); };
    if (!text("identity").isEmpty())
        parts << QStringLiteral("identity %1").arg(text("identity"));
    if (!text("binding").isEmpty())
        parts << QStringLiteral("panel %1 by %2")
                     .arg(text("panel").isEmpty() ? row.panel : text("panel"), text("binding"));
    if (!text("restart_evidence").isEmpty())
        parts << QStringLiteral("restart: %1 at %2, answered at %3")
                     .arg(text("restart_evidence"), text("went_away_at"), text("answered_at"));
    if (!text("restart").isEmpty())
        parts << QStringLiteral("restart: %1").arg(text("restart"));
    if (e.value(QLatin1String("back_after")).isDouble())
        parts << QStringLiteral("back after %1 s").arg(e.value(QLatin1String("back_after")).toDouble(), 0, 'f', 1);
    if (!text("identity_after").isEmpty())
        parts << QStringLiteral("then identity %1").arg(text("identity_after"));
    if (!text("updated_run").isEmpty())
        parts << QStringLiteral("updated %1 in run %2").arg(text("updated_at"), text("updated_run"));
    return parts.join(QStringLiteral("; "));
}

QJsonObject RowObject(const session::FleetRow& row)
{
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("row")}, {QStringLiteral("pcs"), row.pcs}};
    const auto text = [&object](const char* key, const QString& value) {
        if (!value.isEmpty())
            object.insert(QLatin1String(key), value);
    };
    text("site", row.site);
    text("outcome", row.outcome);
    text("detail", row.detail);
    text("evidence", EvidenceText(row));
    text("firmware", row.firmware);
    text("firmware_sha256", row.firmwareSha256);
    if (row.size >= 0)
        object.insert(QStringLiteral("size"), static_cast<qint64>(row.size));
    if (row.bytes)
        object.insert(QStringLiteral("bytes"), static_cast<qint64>(*row.bytes));
    text("sha256", row.sha256);
    text("panel", row.panel);
    text("time", row.time);
    text("host", row.host);
    text("log_run", row.run);
    text("took_firmware", row.tookFirmware);
    text("took_sha256", row.tookSha256);
    text("took_time", row.tookTime);
    text("took_run", row.tookRun);
    text("identity_outcome", row.identityResult);
    text("identity", row.identityText);
    if (row.identityMs >= 0)
        object.insert(QStringLiteral("identity_ms"), static_cast<qint64>(row.identityMs));
    text("identity_time", row.identityTime);
    text("identity_host", row.identityHost);
    if (row.approved) {
        object.insert(QStringLiteral("key_id"), row.keyId);
        object.insert(QStringLiteral("trusted_comment"), row.trustedComment);
        object.insert(QStringLiteral("approved"), *row.approved);
    }
    return object;
}

QString CsvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString CsvLine(const QJsonObject& object)
{
    QStringList fields;
    for (const char* column : kCsvColumns) {
        const QJsonValue value = object.value(QLatin1String(column));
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
    std::vector<QStringList> cells{{"SITE", "PCS", "OUTCOME", "BYTES", "FIRMWARE", "SHA-256", "WHEN", "HOST", "TOOK",
                                    "TOOK WHEN", "IDENTITY", "IDENTITY READ", "EVIDENCE"}};
    const auto cell = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    // The signature's column only where some run checked one.
    const bool signatures = std::ranges::any_of(rows, [](const auto& row) { return row.approved.has_value(); });
    if (signatures)
        cells.front() << QStringLiteral("SIGNATURE");
    for (const session::FleetRow& row : rows) {
        QString identity = row.identityResult;
        if (!row.identityText.isEmpty())
            identity += QStringLiteral(" (%1)").arg(row.identityText);
        const QString took = row.tookSha256.isEmpty()
                                 ? QString()
                                 : QStringLiteral("%1 %2").arg(row.tookFirmware, row.tookSha256.left(kDigestShown));
        cells.push_back({cell(row.site), row.pcs, cell(row.outcome),
                         row.bytes ? QString::number(*row.bytes) : QStringLiteral("-"), cell(row.firmware),
                         cell(row.firmwareSha256.left(kDigestShown)), cell(row.time), cell(row.host), cell(took),
                         cell(row.tookTime), cell(identity), cell(row.identityTime), cell(EvidenceText(row))});
        if (signatures)
            cells.back() << (!row.approved
                                 ? QStringLiteral("-")
                                 : QStringLiteral("%1 by %2: %3")
                                       .arg(*row.approved ? QStringLiteral("approved") : QStringLiteral("not approved"),
                                            cell(row.keyId), cell(row.trustedComment)));
    }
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

// --verify: one line (or `chain` object) per log; exit 1 when a chain is broken or no log holds the head.
int Verify(const std::vector<QStringList>& groups, const QByteArray& head, Report& report)
{
    bool holds = true;
    bool headFound = head.isEmpty();
    QStringList checked;
    for (const QStringList& files : groups) {
        checked << files;
        const session::ChainCheck check = session::CheckChain(files, head);
        holds = holds && check.broken.isEmpty();
        headFound = headFound || (check.broken.isEmpty() && check.headFound);
        QJsonObject object{{QStringLiteral("type"), QStringLiteral("chain")},
                           {QStringLiteral("log"), files.last()},
                           {QStringLiteral("files"), QJsonArray::fromStringList(files)},
                           {QStringLiteral("records"), check.records},
                           {QStringLiteral("holds"), check.broken.isEmpty()}};
        QString text;
        if (!check.broken.isEmpty()) {
            object.insert(QStringLiteral("broken"), check.broken);
            text = QStringLiteral("%1: the chain is broken at %2").arg(files.last(), check.broken);
        } else {
            object.insert(QStringLiteral("head"), QString::fromLatin1(check.head));
            text = QStringLiteral("%1: %2 record(s) in %3 file(s), the chain holds; head %4")
                       .arg(files.last())
                       .arg(check.records)
                       .arg(files.size())
                       .arg(QString::fromLatin1(check.head));
            if (!check.startsAfter.isEmpty()) {
                object.insert(QStringLiteral("starts_after"), check.startsAfter);
                text += QStringLiteral("; it starts after a record not in these files (%1)").arg(check.startsAfter);
            }
            if (check.unchained > 0) {
                object.insert(QStringLiteral("unchained"), check.unchained);
                text += QStringLiteral("; %1 older line(s) before it are not chained").arg(check.unchained);
            }
            if (!head.isEmpty()) {
                object.insert(QStringLiteral("head_found"), check.headFound);
                text += check.headFound
                            ? QStringLiteral("; it holds the record %1").arg(QString::fromLatin1(head))
                            : QStringLiteral("; it does not hold the record %1").arg(QString::fromLatin1(head));
            }
        }
        report.Object(object);
        report.Result(text);
    }
    int exitCode = holds && headFound ? kExitOk : kExitFailure;
    if (!headFound)
        report.Error(QStringLiteral("no log holds the record %1: the log was cut or rewritten after it")
                         .arg(QString::fromLatin1(head)));
    report.Summary(
        {{QStringLiteral("logs"), QJsonArray::fromStringList(checked)}, {QStringLiteral("holds"), holds && headFound}},
        exitCode);
    return exitCode;
}

} // namespace

int RunReport(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tells from session logs, one row per unit (site and PCS), which image each unit last took, "
                       "its latest outcome and evidence, and its last identity answer; or checks the logs' "
                       "chains of records (--verify)."));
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
    const QCommandLineOption attention(
        QStringLiteral("needs-attention"),
        QStringLiteral("Only units whose latest outcome is not \"updated\" (failed, not back, unconfirmed, ...)."));
    const QCommandLineOption verify(QStringLiteral("verify"),
                                    QStringLiteral("Check each log's chain of records instead; exit 1 when one is "
                                                   "broken."));
    const QCommandLineOption head(QStringLiteral("head"),
                                  QStringLiteral("With --verify: the log must still hold the record with this "
                                                 "digest (a run's head, from its JSON summary)."),
                                  QStringLiteral("hex"));
    const CommonOptions common;
    parser.addOptions({since, csv, attention, verify, head});
    common.AddTo(parser);
    if (const std::optional<int> leave =
            ParseArguments(parser, QStringLiteral("report"), args, QString::fromUtf8(kUsage),
                           QString::fromUtf8(kExamples), {&since, &head}, true))
        return *leave;

    Report report(QStringLiteral("report"), common.Read(parser));
    if (parser.isSet(csv) && report.Json())
        return report.Fail(QStringLiteral("give --csv or --json, not both"), kExitUsage);
    std::optional<QDateTime> from;
    if (parser.isSet(since)) {
        from = session::ParseSince(parser.value(since));
        if (!from)
            return report.Fail(
                QStringLiteral("--since: \"%1\" is not an ISO date or time (2026-12-16, 2026-12-16T08:00)")
                    .arg(parser.value(since)),
                kExitUsage);
    }
    if (parser.isSet(head) && !parser.isSet(verify))
        return report.Fail(QStringLiteral("--head goes with --verify"), kExitUsage);
    if (parser.isSet(verify) && (parser.isSet(csv) || parser.isSet(since) || parser.isSet(attention)))
        return report.Fail(QStringLiteral("--verify takes no --csv, --since or --needs-attention"), kExitUsage);
    QStringList named = parser.positionalArguments();
    if (named.isEmpty()) {
        if (session::SessionLog::WithOlderFiles(session::DefaultLogPath()).isEmpty())
            return report.Fail(QStringLiteral("no session log at %1").arg(session::DefaultLogPath()), kExitUsage);
        named << session::DefaultLogPath();
    }
    // Each log with its older files beside it: a run's start may be in one of them.
    const std::vector<QStringList> groups = session::LogsOf(named);
    QStringList logs;
    for (const QStringList& group : groups)
        logs << group;
    for (const QString& path : parser.positionalArguments())
        if (!QFileInfo::exists(path) && !logs.contains(path))
            report.Warning(QStringLiteral("%1: no such file; its older files are read").arg(path));
    if (parser.isSet(verify)) {
        for (const QString& path : logs)
            if (!QFileInfo(path).isFile())
                return report.Fail(QStringLiteral("%1: No such file or directory").arg(path), kExitUsage);
        return Verify(groups, parser.value(head).toLatin1(), report);
    }

    session::FleetReader reader(from);
    for (const QString& path : logs) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return report.Fail(QStringLiteral("%1: %2").arg(path, file.errorString()), kExitUsage);
        const QByteArray content = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return report.Fail(QStringLiteral("%1: %2").arg(path, file.errorString()), kExitUsage);
        reader.AddLog(content);
    }
    std::vector<session::FleetRow> rows = reader.Rows();
    if (parser.isSet(attention))
        std::erase_if(rows, [](const session::FleetRow& row) {
            // Rows of identity reads alone tell of no update.
            return row.outcome.isEmpty() || session::RunsWhatItTook(row);
        });

    if (report.Json()) {
        for (const session::FleetRow& row : rows)
            report.Object(RowObject(row));
    } else if (parser.isSet(csv)) {
        QStringList header;
        for (const char* column : kCsvColumns)
            header << QLatin1String(column);
        report.Result(header.join(QLatin1Char(',')));
        for (const session::FleetRow& row : rows)
            report.Result(CsvLine(RowObject(row)));
    } else if (rows.empty()) {
        report.Result(QStringLiteral("no PCS is named in the %1 log(s) read").arg(logs.size()));
    } else {
        PrintTable(rows, report);
    }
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
