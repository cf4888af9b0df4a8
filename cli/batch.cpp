#include "cli_common.h"
#include "commands.h"

#include "link/batch_connection.h"
#include "link/batch_setting.h"
#include "link/batch_verify.h"
#include "link/parameter_file.h"
#include "link/reply.h"
#include "session/events.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::cli {

namespace {

// One pair as it will be written: `reg` and `value` the 16 bits sent, `fileReg` and `fileValue` the file's
// numbers as the chosen reading takes them, `notes` what that reading changes against the file's text.
struct Pair
{
    int line = 0; // of the register; the value is on the next line
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
    std::int32_t fileReg = 0;
    std::int32_t fileValue = 0;
    QStringList notes{};
};

// Text of the file as a message shows it: no control character of it acts on the terminal.
QString FileText(std::string_view text)
{
    return Printable(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
}

// "line 3 `0x10`", the line quoted as the file has it (cut when long).
QString LineQuote(int line, const std::string& text)
{
    return QStringLiteral("line %1 `%2`").arg(line).arg(FileText(link::QuotedLine(text)));
}

// The parameter file as a string for the file layer: the name's bytes (UTF-8, as Windows wants it too).
std::string FilePath(const QString& path)
{
    return path.toUtf8().toStdString();
}

// What the window's reading makes of a line that is not a plain decimal number: "line 3 `0x10` reads as 0".
std::optional<QString> ReadingNote(int line, const std::string& text, std::int32_t read)
{
    constexpr std::int64_t kWide = std::int64_t{1} << 40;
    std::int64_t plain = 0;
    if (!link::StrictIntegerFault(text, -kWide, kWide, plain) && plain == read)
        return std::nullopt;
    return QStringLiteral("%1 reads as %2").arg(LineQuote(line, text)).arg(read);
}

// The pairs of the file, as the window reads them (`asWindow`) or strictly. Under the window's reading a
// value outside 0-65535 goes out as its low 16 bits and its echo can never confirm it, as in the window;
// under the strict one a negative value is the 16-bit pattern it stands for, and is confirmed by that echo.
std::vector<Pair> PairsOf(const std::vector<std::string>& lines, bool asWindow)
{
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        Pair pair;
        pair.line = static_cast<int>(i) + 1;
        pair.fileReg = link::LeadingInteger(lines[i]);
        pair.fileValue = link::LeadingInteger(lines[i + 1]);
        pair.reg = static_cast<std::uint16_t>(pair.fileReg);
        pair.value = static_cast<std::uint16_t>(pair.fileValue);
        if (asWindow) {
            for (int k = 0; k < 2; ++k)
                if (const std::optional<QString> note =
                        ReadingNote(pair.line + k, lines[i + k], k == 0 ? pair.fileReg : pair.fileValue))
                    pair.notes << *note;
        }
        if (pair.fileReg != pair.reg)
            pair.notes << QStringLiteral("%1 is sent as register %2").arg(LineQuote(pair.line, lines[i])).arg(pair.reg);
        if (pair.fileValue != pair.value)
            pair.notes << QStringLiteral("%1 is sent as %2%3")
                              .arg(LineQuote(pair.line + 1, lines[i + 1]))
                              .arg(pair.value)
                              .arg(asWindow ? QStringLiteral(", which the PCS's echo cannot confirm") : QString());
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// The lines the batch reads while it writes: the file's own under the window's reading, else each pair as
// the 16-bit numbers it stands for.
std::string WrittenContent(const std::vector<std::string>& lines, const std::vector<Pair>& pairs, bool asWindow)
{
    std::string content;
    if (asWindow) {
        for (const std::string& line : lines)
            content += line + '\n';
        return content;
    }
    for (const Pair& pair : pairs)
        content += std::to_string(pair.reg) + '\n' + std::to_string(pair.value) + '\n';
    return content;
}

QJsonObject WriteObject(const QString& pcs, const char* step, const Pair& pair, const QString& outcome)
{
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("batch-write")},
                       {QStringLiteral("step"), QLatin1String(step)},
                       {QStringLiteral("line"), pair.line},
                       {QStringLiteral("register"), pair.reg},
                       {QStringLiteral("value"), pair.value},
                       {QStringLiteral("outcome"), outcome}};
    if (!pcs.isEmpty())
        object.insert(QStringLiteral("pcs"), pcs);
    return object;
}

// Lists the pairs as the batch would send them, and sends nothing.
int DryRun(const std::vector<Pair>& pairs, const std::vector<std::string>& lines, const QString& pcs, Report& report)
{
    for (const Pair& pair : pairs) {
        QString text = QStringLiteral("register %1  value %2  (lines %3-%4)")
                           .arg(pair.reg)
                           .arg(pair.value)
                           .arg(pair.line)
                           .arg(pair.line + 1);
        if (!pair.notes.isEmpty())
            text += QStringLiteral("  ") + pair.notes.join(QStringLiteral("; "));
        report.Result(text);
        QJsonObject object = WriteObject(pcs, "dry run", pair, QStringLiteral("not sent"));
        object.insert(QStringLiteral("file_register"), pair.fileReg);
        object.insert(QStringLiteral("file_value"), pair.fileValue);
        object.insert(QStringLiteral("notes"), QJsonArray::fromStringList(pair.notes));
        report.Object(object);
    }
    if (lines.size() % 2 == 1)
        report.Result(QStringLiteral("%1: a register without a value line is not written")
                          .arg(LineQuote(static_cast<int>(lines.size()), lines.back())));
    report.Result(QStringLiteral("%1 pairs; nothing sent").arg(pairs.size()));
    report.Summary({{QStringLiteral("units"), 0},
                    {QStringLiteral("pairs"), static_cast<int>(pairs.size())},
                    {QStringLiteral("written"), 0}},
                   kExitOk);
    return kExitOk;
}

QString DifferenceText(const link::RegisterDifference& difference)
{
    return difference.read
               ? QStringLiteral("register %1: written %2, read %3")
                     .arg(difference.reg)
                     .arg(difference.written)
                     .arg(*difference.read)
               : QStringLiteral("register %1: written %2, read: no answer").arg(difference.reg).arg(difference.written);
}

const char* RefusalName(const link::BatchOutcome& outcome)
{
    switch (outcome.result) {
    case link::BatchResult::NotInRemoteMode:
        return "not in remote mode";
    case link::BatchResult::WrongRegister:
        return "wrong register";
    case link::BatchResult::ExceedingRange:
        return "exceeding range";
    case link::BatchResult::Failed:
        return outcome.replyBytes == 0 ? "no answer" : "failed";
    case link::BatchResult::NoDatabase:
    case link::BatchResult::Complete:
    case link::BatchResult::Stopped:
        break;
    }
    return "failed";
}

// What became of the PCS, for its `unit` object, the log and the exit code.
struct UnitReport
{
    QString outcome;
    QString detail;
    QString identity;
    int written = 0;
    std::optional<link::VerifyOutcome> verify;
};

int ExitOf(const UnitReport& unit)
{
    if (unit.outcome == QLatin1String("written"))
        return kExitOk;
    if (unit.outcome == QLatin1String("interrupted"))
        return kExitInterrupted;
    if (unit.outcome == QLatin1String("pcs failed"))
        return kExitPcsFailed;
    return kExitFailure;
}

// The `unit` object, the run's end in the log, and the summary; returns the exit code.
int EndRun(const QString& pcs, const UnitReport& unit, Report& report)
{
    const int exitCode = ExitOf(unit);
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("unit")},
                       {QStringLiteral("pcs"), pcs},
                       {QStringLiteral("outcome"), unit.outcome},
                       {QStringLiteral("written"), unit.written}};
    if (!unit.detail.isEmpty())
        object.insert(QStringLiteral("detail"), unit.detail);
    if (!unit.identity.isEmpty())
        object.insert(QStringLiteral("identity"), unit.identity);
    if (unit.verify) {
        object.insert(QStringLiteral("verified"), unit.verify->checked);
        object.insert(QStringLiteral("differences"), static_cast<int>(unit.verify->differences.size()));
    }
    report.Object(object);
    session::LogRunEnded(Log(), report.Command(), {{.pcs = pcs, .outcome = unit.outcome, .detail = unit.detail}},
                         exitCode);
    report.Summary({{QStringLiteral("units"), 1}, {QStringLiteral("written"), unit.written}}, exitCode);
    return exitCode;
}

// Reads every written register back; each read is reported as it comes.
link::VerifyOutcome Verify(net::Socket& socket, const std::vector<link::WrittenRegister>& written,
                           const std::map<std::uint16_t, int>& lines, const QString& pcs, Report& report)
{
    link::VerifyOutcome outcome = link::VerifyWrites(
        socket, written, [] { return Interrupted(); },
        [&](const link::WrittenRegister& write, std::optional<std::uint16_t> read) {
            const Pair pair{.line = lines.at(write.reg), .reg = write.reg, .value = write.value};
            QJsonObject object = WriteObject(pcs, "verify", pair,
                                             !read                  ? QStringLiteral("no answer")
                                             : *read == write.value ? QStringLiteral("verified")
                                                                    : QStringLiteral("differs"));
            object.insert(QStringLiteral("read"), read ? QJsonValue(*read) : QJsonValue());
            report.Object(object);
        });
    for (const link::RegisterDifference& difference : outcome.differences) {
        const QString text = DifferenceText(difference);
        session::LogStatus(Log(), text, pcs);
        report.Result(text);
    }
    if (outcome.stopped) {
        report.Error(QStringLiteral("stopped while reading back: %1 of %2 registers read back")
                         .arg(outcome.checked)
                         .arg(lines.size()));
        return outcome;
    }
    const QString summary = QStringLiteral("verify: %1 %2 read back, %3 differ")
                                .arg(outcome.checked)
                                .arg(outcome.checked == 1 ? QStringLiteral("register") : QStringLiteral("registers"))
                                .arg(outcome.differences.size());
    session::LogStatus(Log(), summary, pcs);
    report.Result(summary);
    return outcome;
}

} // namespace

int RunBatch(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a parameter file into one PCS: pairs of lines (register, then value), one write at a time,\n"
        "stopping at the first write the PCS does not confirm. The file is read strictly: every line a plain\n"
        "decimal integer (an optional sign, then digits), a register 0-65535, a value -32768-65535 (a\n"
        "negative value is its 16-bit pattern); any other line is refused with its file:line before anything\n"
        "is written. Before the first write the PCS's identity is read. Prints the window's message."));
    const PcsOptions pcs;
    const QCommandLineOption file(QStringLiteral("file"),
                                  QStringLiteral("The parameter file (for example default.ini)."),
                                  QStringLiteral("file"));
    const QCommandLineOption verify(QStringLiteral("verify"),
                                    QStringLiteral("After a complete batch, read each written register back "
                                                   "(function 3) and report every difference."));
    const QCommandLineOption dryRun(QStringLiteral("dry-run"),
                                    QStringLiteral("Print the pairs the file yields, as they would be sent; connect "
                                                   "to nothing."));
    const QCommandLineOption asWindow(
        QStringLiteral("as-window"),
        QStringLiteral("Read the file as the window's batch setting does: each line's leading decimal number, 0 "
                       "for anything else, a blank line shifting the pairs. With --dry-run each line this reading "
                       "changes is marked."));
    const QCommandLineOption noIdentityCheck(QStringLiteral("no-identity-check"),
                                             QStringLiteral("Write without reading the PCS's identity first."));
    const CommonOptions common;
    pcs.AddTo(parser);
    parser.addOptions({file, verify, dryRun, asWindow, noIdentityCheck});
    common.AddTo(parser);
    if (const std::optional<int> leave = ParseArguments(
            parser, QStringLiteral("batch"), args, QStringLiteral("--pcs <address> --file <file> [options]"),
            QStringLiteral("  tarnel-cli batch --pcs 192.168.1.11 --file default.ini\n"
                           "  tarnel-cli batch --pcs 192.168.1.11 --file default.ini --verify --json\n"
                           "  tarnel-cli batch --file default.ini --as-window --dry-run\n\n") +
                PcsConnectRule() + QLatin1Char('\n'),
            {&pcs.file, &file}))
        return *leave;

    Report report(QStringLiteral("batch"), common.Read(parser));
    session::LogRunStarted(Log(), report.Command(), QCoreApplication::applicationVersion());
    if (!parser.isSet(file) || parser.value(file).isEmpty())
        return report.Fail(QStringLiteral("no parameter file given (--file)"), kExitUsage);
    if (parser.isSet(dryRun) && parser.isSet(verify))
        return report.Fail(QStringLiteral("give --dry-run or --verify, not both"), kExitUsage);
    const PcsList list = CollectPcs(pcs.Values(parser), pcs.File(parser));
    if (!list.error.isEmpty())
        return report.Fail(list.error, kExitUsage);
    for (const QString& warning : list.warnings)
        report.Warning(warning);
    if (list.addresses.size() > 1)
        return report.Fail(QStringLiteral("batch writes into one PCS; %1 were given").arg(list.addresses.size()),
                           kExitUsage);
    const QString address = list.addresses.empty() ? QString() : AddressText(list.addresses.front());

    // The whole file is read and judged before any connection: what is written is what was judged.
    const QString path = QDir::toNativeSeparators(parser.value(file)); // named as the system writes paths
    std::optional<std::vector<std::string>> lines;
    {
        link::ParameterFile opened;
        if (opened.Open(FilePath(path)))
            lines = link::ReadAllLines(opened.Lines());
    }
    if (!lines) {
        const QString text = QString::fromUtf8(link::texts::kNoDatabaseAdded);
        if (!address.isEmpty())
            session::LogBatchEnded(Log(), address, QLatin1String(link::BatchResultName(link::BatchResult::NoDatabase)),
                                   0, text);
        return report.Fail(QStringLiteral("%1: %2").arg(path, text), kExitUsage);
    }
    const bool windowReading = parser.isSet(asWindow);
    // A byte-order mark says how the file is encoded; it is no part of the first register. The strict
    // reading skips it; the window's reading keeps it, as the window does (the first register reads as 0).
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (!lines->empty() && lines->front().starts_with(kByteOrderMark)) {
        if (windowReading) {
            report.Warning(QStringLiteral("%1:1: the file begins with a UTF-8 byte-order mark, which the window's "
                                          "reading takes as part of the line: its register reads as %2")
                               .arg(path)
                               .arg(link::LeadingInteger(lines->front())));
        } else {
            lines->front().erase(0, kByteOrderMark.size());
            report.Warning(QStringLiteral("%1:1: the UTF-8 byte-order mark at the start of the file is skipped (the "
                                          "window's batch setting would read that register as 0)")
                               .arg(path));
        }
    }
    if (!windowReading) {
        const link::StrictParameters strict = link::ReadStrictParameters(*lines);
        if (strict.fault)
            return report.Fail(
                QStringLiteral("%1:%2: %3; nothing written (--as-window reads the file as the window does)")
                    .arg(path)
                    .arg(strict.fault->line)
                    .arg(FileText(strict.fault->reason)),
                kExitUsage);
    }
    const std::vector<Pair> pairs = PairsOf(*lines, windowReading);
    // The window says "Parameter setting complete" for a file without a pair; nothing would be written.
    if (pairs.empty())
        return report.Fail(QStringLiteral("%1: %2; nothing written")
                               .arg(path, lines->empty() ? QStringLiteral("the file is empty")
                                                         : QStringLiteral("the file holds no register/value pair "
                                                                          "(one line, no value line)")),
                           kExitUsage);
    if (parser.isSet(dryRun))
        return DryRun(pairs, *lines, address, report);
    // The window's reading leaves a last register without its value unwritten and says nothing of it.
    if (lines->size() % 2 == 1)
        report.Warning(QStringLiteral("%1: %2: a register without a value line is not written")
                           .arg(path, LineQuote(static_cast<int>(lines->size()), lines->back())));
    if (address.isEmpty())
        return report.Fail(QStringLiteral("no PCS given (--pcs or --pcs-file)"), kExitUsage);

    UnitReport unit;
    link::ConnectResult connected = ConnectToPcs(list.addresses.front());
    if (connected.failure == link::ConnectFailure::None) {
        // As the window's Connect leaves it: blocking, each reply within the limit.
        connected.socket.SetBlocking(true);
        connected.socket.SetReceiveTimeout(link::kReplyTimeLimit);
    }
    if (const char* failure = link::ConnectFailureText(connected.failure, link::kBatchConnectTexts)) {
        const QString text = QString::fromUtf8(failure);
        session::LogBatchEnded(Log(), address, QLatin1String(link::kBatchRefusedName), 0, text);
        report.Result(QStringLiteral("%1  %2").arg(address, text));
        unit.outcome = QStringLiteral("pcs failed");
        unit.detail = text;
        return EndRun(address, unit, report);
    }

    if (!parser.isSet(noIdentityCheck)) {
        const link::IdentityReading reading = link::ReadIdentity(connected.socket, [] { return Interrupted(); });
        const QString outcome = QLatin1String(link::IdentityResultName(reading.result));
        const qint64 ms = reading.took.count();
        unit.identity = IdentityText(reading.text);
        session::LogIdentity(Log(), address, outcome, ms, unit.identity);
        report.Object({{QStringLiteral("type"), QStringLiteral("identity")},
                       {QStringLiteral("pcs"), address},
                       {QStringLiteral("outcome"), outcome},
                       {QStringLiteral("identity"), unit.identity},
                       {QStringLiteral("ms"), ms}});
        const QString failure = QString::fromStdString(link::IdentityFailureText(reading));
        switch (reading.result) {
        case link::IdentityResult::Confirmed:
            break;
        case link::IdentityResult::GaveUp:
            unit.outcome = QStringLiteral("interrupted");
            unit.detail = QStringLiteral("stopped during the identity read; nothing written");
            break;
        case link::IdentityResult::OtherDevice:
            unit.outcome = QStringLiteral("pcs failed");
            unit.detail = failure + QStringLiteral("; nothing written");
            break;
        case link::IdentityResult::NoAnswer:
            unit.outcome = QStringLiteral("pcs failed");
            unit.detail =
                failure + QStringLiteral(" within %1 s; nothing written").arg(link::kReplyTimeLimit.count() / 1000);
            break;
        }
        if (!unit.outcome.isEmpty()) {
            report.Error(QStringLiteral("%1: %2").arg(address, unit.detail));
            session::LogBatchEnded(Log(), address,
                                   QLatin1String(reading.result == link::IdentityResult::GaveUp
                                                     ? link::BatchResultName(link::BatchResult::Stopped)
                                                     : link::kBatchRefusedName),
                                   0, unit.detail);
            return EndRun(address, unit, report);
        }
    }

    // Each acknowledged write is reported as it comes; the pairs are written in order, so the count of
    // acknowledged ones is the index of the next.
    std::vector<link::WrittenRegister> written;
    std::map<std::uint16_t, int> registerLines; // register -> the line of its last write
    const std::string content = WrittenContent(*lines, pairs, windowReading);
    link::LineReader contentLines = link::LinesOf(content);
    link::ParameterReader reader(contentLines);
    const link::BatchOutcome outcome = link::RunBatch(
        reader, connected.socket, {}, link::kReplyTimeLimit, link::kBatchPause, [&](const link::ParameterPair&) {
            const Pair& pair = pairs[written.size()];
            report.Object(WriteObject(address, "write", pair, QStringLiteral("acknowledged")));
            written.push_back({pair.reg, pair.value});
            registerLines[pair.reg] = pair.line;
            return !Interrupted();
        });
    const link::BatchSummary summary = link::SummarizeBatch(outcome);
    // The register line is text of the file, in the machine's own encoding.
    const QString text = QString::fromLocal8Bit(summary.text);
    session::LogBatchEnded(Log(), address, QLatin1String(link::BatchResultName(summary.result)), summary.confirmed,
                           text);
    // The log keeps the window's message as it is; the terminal gets it shown escaped.
    report.Result(QStringLiteral("%1  %2").arg(address, Printable(text)));
    unit.written = summary.confirmed;

    switch (summary.result) {
    case link::BatchResult::Complete:
        unit.outcome = QStringLiteral("written");
        break;
    case link::BatchResult::Stopped:
        unit.outcome = QStringLiteral("interrupted");
        unit.detail = QStringLiteral("stopped after %1 confirmed writes").arg(summary.confirmed);
        report.Error(unit.detail);
        return EndRun(address, unit, report);
    case link::BatchResult::NoDatabase:
    case link::BatchResult::Failed:
    case link::BatchResult::NotInRemoteMode:
    case link::BatchResult::WrongRegister:
    case link::BatchResult::ExceedingRange: {
        const Pair& pair = pairs[static_cast<std::size_t>(summary.confirmed)];
        const char* reason = RefusalName(outcome);
        report.Object(WriteObject(address, "write", pair, QLatin1String(reason)));
        const bool silent = summary.result == link::BatchResult::Failed && outcome.replyBytes == 0;
        unit.outcome = silent ? QStringLiteral("pcs failed") : QStringLiteral("write refused");
        unit.detail =
            QStringLiteral("line %1: register %2, value %3: %4; %5 of %6 pairs were written before it")
                .arg(pair.line)
                .arg(pair.reg)
                .arg(pair.value)
                .arg(silent ? QStringLiteral("no answer within %1 s").arg(link::kReplyTimeLimit.count() / 1000)
                            : QLatin1String(reason))
                .arg(summary.confirmed)
                .arg(pairs.size());
        report.Error(QStringLiteral("%1: %2").arg(path, unit.detail));
        return EndRun(address, unit, report);
    }
    }
    if (parser.isSet(verify)) {
        unit.verify = Verify(connected.socket, written, registerLines, address, report);
        if (unit.verify->stopped) {
            unit.outcome = QStringLiteral("interrupted");
            unit.detail = QStringLiteral("stopped while reading back");
        } else if (!unit.verify->differences.empty()) {
            unit.outcome = QStringLiteral("verify failed");
            unit.detail = QStringLiteral("%1 of %2 registers differ")
                              .arg(unit.verify->differences.size())
                              .arg(unit.verify->checked);
        }
    }
    return EndRun(address, unit, report);
}

} // namespace tarnel::cli
