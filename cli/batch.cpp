#include "cli_common.h"
#include "commands.h"
#include "event_writer.h"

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
#include <QJsonObject>

#include <array>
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

// The pairs as the batch writes them: under the window's reading the file's own lines and numbers, else
// each pair as the 16-bit numbers it stands for.
std::vector<link::ParameterPair> PairsToWrite(const std::vector<std::string>& lines, const std::vector<Pair>& pairs,
                                              bool asWindow)
{
    std::vector<link::ParameterPair> written;
    written.reserve(pairs.size());
    for (const Pair& pair : pairs) {
        if (!asWindow) {
            written.push_back({std::to_string(pair.reg), pair.reg, pair.value});
            continue;
        }
        // A CR left at the end of a register line (a CR CR LF line end) is no part of the text a refusal quotes.
        std::string line = lines[static_cast<std::size_t>(pair.line) - 1];
        if (line.ends_with('\r'))
            line.pop_back();
        written.push_back({std::move(line), pair.fileReg, pair.fileValue});
    }
    return written;
}

BatchWriteEvent WriteEvent(const QString& pcs, BatchStep step, const Pair& pair, const QString& outcome)
{
    return {.pcs = pcs, .step = step, .line = pair.line, .reg = pair.reg, .value = pair.value, .outcome = outcome};
}

// Lists the pairs as the batch would send them, and sends nothing.
int DryRun(const std::vector<Pair>& pairs, const std::vector<std::string>& lines, const QString& pcs, Report& report,
           EventWriter& events)
{
    for (const Pair& pair : pairs) {
        BatchWriteEvent event = WriteEvent(pcs, BatchStep::DryRun, pair, QStringLiteral("not sent"));
        event.fileReg = pair.fileReg;
        event.fileValue = pair.fileValue;
        event.notes = pair.notes;
        events.BatchWrite(event);
    }
    if (lines.size() % 2 == 1)
        report.Result(QStringLiteral("%1: a register without a value line is not written")
                          .arg(LineQuote(static_cast<int>(lines.size()), lines.back())));
    events.Summary({.text = QStringLiteral("%1 pairs; nothing sent").arg(pairs.size()),
                    .runEnded = false,
                    .fields = {{QStringLiteral("units"), 0},
                               {QStringLiteral("pairs"), static_cast<int>(pairs.size())},
                               {QStringLiteral("written"), 0}},
                    .exitCode = kExitOk});
    return kExitOk;
}

// The read value is optional: a register that gave no answer counts as a difference too, and must
// be tested before it is dereferenced.
QString DifferenceText(const link::RegisterDifference& difference)
{
    return difference.read
               ? QStringLiteral("register %1: written %2, read %3")
                     .arg(difference.reg)
                     .arg(difference.written)
                     .arg(*difference.read)
               : QStringLiteral("register %1: written %2, read: no answer").arg(difference.reg).arg(difference.written);
}

// The name of a write the PCS did not confirm: its refusal, or "no answer" when no reply came.
QString RefusalName(const link::BatchOutcome& outcome)
{
    return outcome.result == link::BatchResult::Failed && outcome.replyBytes == 0
               ? QStringLiteral("no answer")
               : QLatin1String(link::BatchResultName(outcome.result));
}

// What became of the PCS in a batch, in its `unit` object, the log and the exit code.
enum class UnitOutcome
{
    Written,
    WriteRefused,
    VerifyFailed,
    PcsFailed,
    Interrupted, // the last: kOutcomes holds each
};

// Each outcome with its one name (in the `unit` object and the log) and the exit code it makes.
struct OutcomeEntry
{
    UnitOutcome outcome;
    const char* name;
    int exitCode;
};
constexpr std::array kOutcomes{
    OutcomeEntry{UnitOutcome::Written, "written", kExitOk},
    OutcomeEntry{UnitOutcome::WriteRefused, "write refused", kExitFailure},
    OutcomeEntry{UnitOutcome::VerifyFailed, "verify failed", kExitFailure},
    OutcomeEntry{UnitOutcome::PcsFailed, "pcs failed", kExitPcsFailed},
    OutcomeEntry{UnitOutcome::Interrupted, "interrupted", kExitInterrupted},
};

// The table holds every outcome, in the enum's order, so that an outcome is its own index.
constexpr bool InEnumOrder()
{
    for (std::size_t i = 0; i < kOutcomes.size(); ++i)
        if (static_cast<std::size_t>(kOutcomes[i].outcome) != i)
            return false;
    return kOutcomes.size() == static_cast<std::size_t>(UnitOutcome::Interrupted) + 1;
}
static_assert(InEnumOrder());

const OutcomeEntry& EntryOf(UnitOutcome outcome)
{
    return kOutcomes.at(static_cast<std::size_t>(outcome));
}

struct UnitReport
{
    UnitOutcome outcome = UnitOutcome::Written;
    QString detail;
    QString identity;
    int written = 0;
    std::optional<link::VerifyOutcome> verify;
};

// The `unit` object, the run's end in the log, and the summary; returns the exit code.
int EndRun(const QString& pcs, const UnitReport& unit, EventWriter& events)
{
    const int exitCode = EntryOf(unit.outcome).exitCode;
    const QString outcome = QLatin1String(EntryOf(unit.outcome).name);
    UnitEvent event{.pcs = pcs, .outcome = outcome, .detail = unit.detail, .identity = unit.identity};
    event.fields.insert(QStringLiteral("written"), unit.written);
    if (unit.verify) {
        event.fields.insert(QStringLiteral("verified"), unit.verify->checked);
        event.fields.insert(QStringLiteral("differences"), static_cast<int>(unit.verify->differences.size()));
    }
    events.Unit(event);
    events.Summary({.units = {{.pcs = pcs, .outcome = outcome, .detail = unit.detail}},
                    .fields = {{QStringLiteral("units"), 1}, {QStringLiteral("written"), unit.written}},
                    .exitCode = exitCode});
    return exitCode;
}

// Reads every written register back; each read is reported as it comes.
link::VerifyOutcome Verify(net::Socket& socket, const std::vector<link::WrittenRegister>& written,
                           const std::map<std::uint16_t, int>& lines, const QString& pcs, EventWriter& events)
{
    link::VerifyOutcome outcome = link::VerifyWrites(
        socket, written, [] { return Interrupted(); },
        [&](const link::WrittenRegister& write, std::optional<std::uint16_t> read) {
            const Pair pair{.line = lines.at(write.reg), .reg = write.reg, .value = write.value};
            BatchWriteEvent event = WriteEvent(pcs, BatchStep::Verify, pair,
                                               !read                  ? QStringLiteral("no answer")
                                               : *read == write.value ? QStringLiteral("verified")
                                                                      : QStringLiteral("differs"));
            event.read = read;
            events.BatchWrite(event);
        });
    for (const link::RegisterDifference& difference : outcome.differences) {
        events.Status(DifferenceText(difference), pcs);
    }
    if (outcome.stopped) {
        events.Error(QStringLiteral("stopped while reading back: %1 of %2 registers read back")
                         .arg(outcome.checked)
                         .arg(lines.size()));
        return outcome;
    }
    const QString summary = QStringLiteral("verify: %1 %2 read back, %3 differ")
                                .arg(outcome.checked)
                                .arg(outcome.checked == 1 ? QStringLiteral("register") : QStringLiteral("registers"))
                                .arg(outcome.differences.size());
    events.Status(summary, pcs);
    return outcome;
}

// The options of batch, declared once.
struct BatchOptions
{
    QCommandLineOption noIdentityCheck{QStringLiteral("no-identity-check"),
                                       QStringLiteral("Write without reading the PCS's identity first.")};
    QCommandLineOption asWindow{
        QStringLiteral("as-window"),
        QStringLiteral("Read the file as the window's batch setting does: each line's leading decimal number, 0 "
                       "for anything else, a blank line shifting the pairs. With --dry-run each line this reading "
                       "changes is marked.")};
    QCommandLineOption dryRun{QStringLiteral("dry-run"),
                              QStringLiteral("Print the pairs the file yields, as they would be sent; connect to "
                                             "nothing.")};
    QCommandLineOption verify{QStringLiteral("verify"),
                              QStringLiteral("After a complete batch, read each written register back (function 3) "
                                             "and report every difference.")};
    QCommandLineOption file{QStringLiteral("file"), QStringLiteral("The parameter file (for example default.ini)."),
                            QStringLiteral("file")};
    PcsOptions pcs;
    CommonOptions common;

    void AddTo(QCommandLineParser& parser) const
    {
        pcs.AddTo(parser);
        parser.addOptions({file, verify, dryRun, asWindow, noIdentityCheck});
        common.AddTo(parser);
    }
};

// The parameter file, read whole and judged before any connection: what is written is what was judged.
struct JudgedFile
{
    QString path; // named as the system writes paths
    std::vector<std::string> lines{};
    std::vector<Pair> pairs{};
};

// The file at `given` under the chosen reading; nothing, with the reason reported (exit 2), when it cannot be
// read, is not as the strict reading wants, or holds no pair.
std::optional<JudgedFile> JudgeFile(const QString& given, bool windowReading, const QString& address, Report& report,
                                    EventWriter& events)
{
    JudgedFile judged{.path = QDir::toNativeSeparators(given)};
    const QString& path = judged.path;
    std::optional<std::vector<std::string>> lines;
    {
        link::ParameterFile opened;
        if (opened.Open(FilePath(path)))
            lines = link::ReadAllLines(opened.Lines());
    }
    if (!lines) {
        const QString text = QString::fromUtf8(link::texts::kNoDatabaseAdded);
        if (!address.isEmpty())
            events.BatchEnded({.pcs = address,
                               .result = QLatin1String(link::BatchResultName(link::BatchResult::NoDatabase)),
                               .text = text,
                               .shown = false});
        report.Fail(QStringLiteral("%1: %2").arg(path, text), kExitUsage);
        return std::nullopt;
    }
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
        if (strict.fault) {
            report.Fail(QStringLiteral("%1:%2: %3; nothing written (--as-window reads the file as the window does)")
                            .arg(path)
                            .arg(strict.fault->line)
                            .arg(FileText(strict.fault->reason)),
                        kExitUsage);
            return std::nullopt;
        }
    }
    judged.pairs = PairsOf(*lines, windowReading);
    // The window says "Parameter setting complete" for a file without a pair; nothing would be written.
    if (judged.pairs.empty()) {
        report.Fail(QStringLiteral("%1: %2; nothing written")
                        .arg(path, lines->empty() ? QStringLiteral("the file is empty")
                                                  : QStringLiteral("the file holds no register/value pair "
                                                                   "(one line, no value line)")),
                    kExitUsage);
        return std::nullopt;
    }
    judged.lines = std::move(*lines);
    return judged;
}

// The PCS's identity, read before the first write; false, with `unit` saying why, when it is not confirmed.
bool IdentityConfirmed(net::Socket& socket, const QString& address, UnitReport& unit, EventWriter& events)
{
    const link::IdentityReading reading = link::ReadIdentity(socket, [] { return Interrupted(); });
    unit.identity = IdentityText(reading.text);
    events.Identity({.pcs = address,
                     .outcome = QLatin1String(link::IdentityResultName(reading.result)),
                     .identity = unit.identity,
                     .ms = reading.took.count(),
                     .confirmed = reading.result == link::IdentityResult::Confirmed});
    const QString failure = QString::fromStdString(link::IdentityFailureText(reading));
    switch (reading.result) {
    case link::IdentityResult::Confirmed:
        return true;
    case link::IdentityResult::GaveUp:
        unit.outcome = UnitOutcome::Interrupted;
        unit.detail = QStringLiteral("stopped during the identity read; nothing written");
        break;
    case link::IdentityResult::OtherDevice:
        unit.outcome = UnitOutcome::PcsFailed;
        unit.detail = failure + QStringLiteral("; nothing written");
        break;
    case link::IdentityResult::NoAnswer:
        unit.outcome = UnitOutcome::PcsFailed;
        unit.detail =
            failure + QStringLiteral(" within %1 s; nothing written").arg(link::kReplyTimeLimit.count() / 1000);
        break;
    }
    events.Error(QStringLiteral("%1: %2").arg(address, unit.detail));
    events.BatchEnded({.pcs = address,
                       .result = QLatin1String(reading.result == link::IdentityResult::GaveUp
                                                   ? link::BatchResultName(link::BatchResult::Stopped)
                                                   : link::kBatchRefusedName),
                       .text = unit.detail,
                       .shown = false});
    return false;
}

// The writes the PCS confirmed, in order, and the line of each register's last write.
struct Written
{
    std::vector<link::WrittenRegister> registers;
    std::map<std::uint16_t, int> lines;
};

// Writes the judged pairs in order; false, with `unit` saying why, when the batch did not complete.
bool WritePairs(net::Socket& socket, const QString& address, const JudgedFile& judged, bool windowReading,
                UnitReport& unit, Written& written, EventWriter& events)
{
    // Each acknowledged write is reported as it comes; the pairs are written in order, so the count of
    // acknowledged ones is the index of the next.
    link::PairList pairs(PairsToWrite(judged.lines, judged.pairs, windowReading));
    const link::BatchOutcome outcome =
        link::RunBatch(pairs, socket, {}, link::kReplyTimeLimit, link::kBatchPause, [&](const link::ParameterPair&) {
            const Pair& pair = judged.pairs[written.registers.size()];
            events.BatchWrite(WriteEvent(address, BatchStep::Write, pair, QStringLiteral("acknowledged")));
            written.registers.push_back({pair.reg, pair.value});
            written.lines[pair.reg] = pair.line;
            return !Interrupted();
        });
    const link::BatchSummary summary = link::SummarizeBatch(outcome);
    // The register line is text of the file, in the machine's own encoding.
    events.BatchEnded({.pcs = address,
                       .result = QLatin1String(link::BatchResultName(summary.result)),
                       .confirmed = summary.confirmed,
                       .text = QString::fromLocal8Bit(summary.text)});
    unit.written = summary.confirmed;
    if (summary.result == link::BatchResult::Complete)
        return true;
    if (summary.result == link::BatchResult::Stopped) {
        unit.outcome = UnitOutcome::Interrupted;
        unit.detail = QStringLiteral("stopped after %1 confirmed writes").arg(summary.confirmed);
        events.Error(unit.detail);
        return false;
    }
    const Pair& pair = judged.pairs[static_cast<std::size_t>(summary.confirmed)];
    const QString reason = RefusalName(outcome);
    events.BatchWrite(WriteEvent(address, BatchStep::Write, pair, reason));
    const bool silent = summary.result == link::BatchResult::Failed && outcome.replyBytes == 0;
    unit.outcome = silent ? UnitOutcome::PcsFailed : UnitOutcome::WriteRefused;
    unit.detail =
        QStringLiteral("line %1: register %2, value %3: %4; %5 of %6 pairs were written before it")
            .arg(pair.line)
            .arg(pair.reg)
            .arg(pair.value)
            .arg(silent ? QStringLiteral("no answer within %1 s").arg(link::kReplyTimeLimit.count() / 1000) : reason)
            .arg(summary.confirmed)
            .arg(judged.pairs.size());
    events.Error(QStringLiteral("%1: %2").arg(judged.path, unit.detail));
    return false;
}

struct WritePlan
{
    bool windowReading = false;
    bool identityCheck = true;
    bool verify = false;
};

// Connects to the PCS, reads its identity, writes the pairs and (with --verify) reads them back.
int WriteInto(const net::Ipv4& pcs, const JudgedFile& judged, const WritePlan& plan, EventWriter& events)
{
    const QString address = AddressText(pcs);
    UnitReport unit;
    link::ConnectResult connected = ConnectToPcs(pcs);
    if (connected.failure == link::ConnectFailure::None) {
        // As the window's Connect leaves it: blocking, each reply within the limit.
        connected.socket.SetBlocking(true);
        connected.socket.SetReceiveTimeout(link::kReplyTimeLimit);
    }
    if (const char* failure = link::ConnectFailureText(connected.failure, link::kBatchConnectTexts)) {
        const QString text = QString::fromUtf8(failure);
        events.BatchEnded({.pcs = address, .result = QLatin1String(link::kBatchRefusedName), .text = text});
        unit.outcome = UnitOutcome::PcsFailed;
        unit.detail = text;
        return EndRun(address, unit, events);
    }
    if (plan.identityCheck && !IdentityConfirmed(connected.socket, address, unit, events))
        return EndRun(address, unit, events);
    Written written;
    if (!WritePairs(connected.socket, address, judged, plan.windowReading, unit, written, events))
        return EndRun(address, unit, events);
    if (plan.verify) {
        unit.verify = Verify(connected.socket, written.registers, written.lines, address, events);
        if (unit.verify->stopped) {
            unit.outcome = UnitOutcome::Interrupted;
            unit.detail = QStringLiteral("stopped while reading back");
        } else if (!unit.verify->differences.empty()) {
            unit.outcome = UnitOutcome::VerifyFailed;
            unit.detail = QStringLiteral("%1 of %2 registers differ")
                              .arg(unit.verify->differences.size())
                              .arg(unit.verify->checked);
        }
    }
    return EndRun(address, unit, events);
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
    const BatchOptions options;
    options.AddTo(parser);
    if (const std::optional<int> leave = ParseArguments(
            parser, QStringLiteral("batch"), args, QStringLiteral("--pcs <address> --file <file> [options]"),
            QStringLiteral("  tarnel-cli batch --pcs 192.168.1.11 --file default.ini\n"
                           "  tarnel-cli batch --pcs 192.168.1.11 --file default.ini --verify --json\n"
                           "  tarnel-cli batch --file default.ini --as-window --dry-run\n\n") +
                PcsConnectRule() + QLatin1Char('\n'),
            {&options.pcs.file, &options.file}))
        return *leave;

    Report report(QStringLiteral("batch"), options.common.Read(parser));
    EventWriter events(report, Log());
    session::LogRunStarted(Log(), report.Command(), QCoreApplication::applicationVersion());
    if (!parser.isSet(options.file) || parser.value(options.file).isEmpty())
        return report.Fail(QStringLiteral("no parameter file given (--file)"), kExitUsage);
    if (parser.isSet(options.dryRun) && parser.isSet(options.verify))
        return report.Fail(QStringLiteral("give --dry-run or --verify, not both"), kExitUsage);
    const PcsList list = CollectPcs(options.pcs.Values(parser), options.pcs.File(parser));
    if (!list.error.isEmpty())
        return report.Fail(list.error, kExitUsage);
    for (const QString& warning : list.warnings)
        report.Warning(warning);
    if (list.addresses.size() > 1)
        return report.Fail(QStringLiteral("batch writes into one PCS; %1 were given").arg(list.addresses.size()),
                           kExitUsage);
    const QString address = list.addresses.empty() ? QString() : AddressText(list.addresses.front());
    const bool windowReading = parser.isSet(options.asWindow);
    const std::optional<JudgedFile> judged =
        JudgeFile(parser.value(options.file), windowReading, address, report, events);
    if (!judged)
        return kExitUsage;
    if (parser.isSet(options.dryRun))
        return DryRun(judged->pairs, judged->lines, address, report, events);
    // The window's reading leaves a last register without its value unwritten and says nothing of it.
    if (judged->lines.size() % 2 == 1)
        report.Warning(QStringLiteral("%1: %2: a register without a value line is not written")
                           .arg(judged->path, LineQuote(static_cast<int>(judged->lines.size()), judged->lines.back())));
    if (address.isEmpty())
        return report.Fail(QStringLiteral("no PCS given (--pcs or --pcs-file)"), kExitUsage);
    return WriteInto(list.addresses.front(), *judged,
                     {.windowReading = windowReading,
                      .identityCheck = !parser.isSet(options.noIdentityCheck),
                      .verify = parser.isSet(options.verify)},
                     events);
}

} // namespace tarnel::cli
