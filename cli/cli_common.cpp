#include "cli_common.h"

#include "auth/access_code.h"
#include "link/timed_connect.h"
#include "session/events.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>

#include "net/host.h"
#include "net/termination.h"
#include "terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tarnel::cli {

namespace {

// Set once and not cleared again: after a signal every later Interrupted() call is true, also in
// work that starts afterwards.
std::atomic<bool> g_interrupted{false};
// A handler that had to wait for a lock held by the very thread it interrupted would hang.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Lines from several threads never interleave.
std::mutex g_outputMutex;

// The run's report, where the session log's warning goes (also as a JSON `error` object).
std::atomic<Report*> g_logReport{nullptr};

void OnInterrupt()
{
    g_interrupted.store(true);
}

// False when the stream took not all of it (its reader went away, a full disk, ...); errno says why.
bool Write(std::FILE* stream, const QString& text)
{
    errno = 0;
    return WriteText(stream, text);
}

// A JSON value in compact form, as one line holds it.
QByteArray Compact(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact); // [...]
    return array.mid(1, array.size() - 2);
}

// {"type":...,"run":...,...}: type and run lead each line, for a reader of the stream; the rest follow as
// QJsonObject orders them.
QByteArray JsonLine(const QJsonObject& object)
{
    QByteArray line = "{";
    for (const char* key : {"type", "run"})
        if (object.contains(QLatin1String(key)))
            line += (line.size() > 1 ? "," : "") + Compact(QLatin1String(key)) + ":" +
                    Compact(object.value(QLatin1String(key)));
    QJsonObject rest = object;
    rest.remove(QStringLiteral("type"));
    rest.remove(QStringLiteral("run"));
    if (!rest.isEmpty()) {
        const QByteArray tail = QJsonDocument(rest).toJson(QJsonDocument::Compact);
        line += (line.size() > 1 ? "," : "") + tail.mid(1, tail.size() - 2);
    }
    return line + "}\n";
}

// Adds the addresses of one --pcs value or one line of the file; the error names `where`. An entry
// may name its panel's address after it: "192.168.1.11 panel=192.168.1.21". An address given before is
// used once, with a warning naming both places.
QString AddAddresses(const QString& text, const QString& where, PcsList& list, std::vector<QString>& places)
{
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList words = part.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        net::Ipv4 address{};
        if (!ParseAddress(words.first(), address))
            return QStringLiteral("%1: \"%2\" is not an IPv4 address").arg(where, Printable(words.first()));
        if (!link::IsDeviceAddress(net::PackAddress(address)))
            return QStringLiteral("%1: \"%2\" cannot be a PCS address").arg(where, Printable(words.first()));
        std::optional<net::Ipv4> panel;
        for (const QString& word : words.mid(1)) {
            const QString prefix = QStringLiteral("panel=");
            net::Ipv4 panelAddress{};
            if (!word.startsWith(prefix))
                return QStringLiteral("%1: \"%2\" is neither an address nor panel=ADDRESS").arg(where, Printable(word));
            if (!ParseAddress(word.mid(prefix.size()), panelAddress) ||
                !link::IsDeviceAddress(net::PackAddress(panelAddress)))
                return QStringLiteral("%1: \"%2\" is not a panel's IPv4 address")
                    .arg(where, Printable(word.mid(prefix.size())));
            if (panel && *panel != panelAddress)
                return QStringLiteral("%1: %2 is given two panel addresses").arg(where, words.first());
            panel = panelAddress;
        }
        const auto known = std::find(list.addresses.begin(), list.addresses.end(), address);
        if (known == list.addresses.end()) {
            list.addresses.push_back(address);
            list.panels.push_back(panel);
            list.panelPlaces.push_back(panel ? where : QString());
            places.push_back(where);
            continue;
        }
        const auto index = static_cast<std::size_t>(known - list.addresses.begin());
        if (panel) {
            auto& kept = list.panels[index];
            if (kept && *kept != *panel)
                return QStringLiteral("%1: %2 is given two panel addresses").arg(where, words.first());
            if (!kept)
                list.panelPlaces[index] = where;
            kept = panel;
        }
        list.warnings << QStringLiteral("%1: %2 was given before (%3); it is used once")
                             .arg(where, AddressText(address), places[index]);
    }
    return {};
}

// A panel belongs to one unit by its address alone: it may be no other unit's panel or PCS, and not
// this PC itself.
QString CheckPanels(const PcsList& list)
{
    const std::optional<std::vector<net::Ipv4>> own = net::AssignedAddresses();
    for (std::size_t i = 0; i < list.panels.size(); ++i) {
        if (!list.panels[i])
            continue;
        const net::Ipv4& panel = *list.panels[i];
        const QString& where = list.panelPlaces[i];
        for (std::size_t j = 0; j < list.addresses.size(); ++j) {
            if (j < i && list.panels[j] == panel)
                return QStringLiteral("%1: panel=%2 is also the panel of %3 (%4); a panel belongs to one unit")
                    .arg(where, AddressText(panel), AddressText(list.addresses[j]), list.panelPlaces[j]);
            if (list.addresses[j] == panel && j != i)
                return QStringLiteral("%1: panel=%2 is the address of another unit's PCS")
                    .arg(where, AddressText(panel));
        }
        if (own && std::find(own->begin(), own->end(), panel) != own->end())
            return QStringLiteral("%1: panel=%2 is an address of this PC, not of a panel")
                .arg(where, AddressText(panel));
    }
    return {};
}

QString DurationText(double seconds)
{
    const auto whole = static_cast<qint64>(std::ceil(seconds));
    const qint64 hours = whole / 3600;
    const qint64 minutes = whole / 60 % 60;
    const QString tail = QStringLiteral("%1").arg(whole % 60, 2, 10, QLatin1Char('0'));
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(tail);
    return QStringLiteral("%1:%2").arg(minutes).arg(tail);
}

} // namespace

QString ExitCodeHelp(const QString& command)
{
    // Each code with the commands that end with it and what it means for each ("" for every one).
    struct Row
    {
        const char* code;
        const char* commands; // "" for every command
        const char* text;
    };
    static const Row rows[] = {
        {"0", "", "all done"},
        {"0", "identify", "every PCS confirmed its identity"},
        {"0", "update", "every unit updated"},
        {"0", "batch", "every pair written (and read back unchanged with --verify), or the dry run listed"},
        {"0", "report", "the rows written (--verify: every chain holds)"},
        {"1", "", "anything else went wrong (a batch write refused, --verify found a difference, ...)"},
        {"1", "update",
         "anything else went wrong (the firmware file changed or failed while it went out, the "
         "update server could not listen)"},
        {"1", "batch", "a write refused, or --verify found a difference"},
        {"1", "report", "--verify: a chain is broken, or no log holds the --head record"},
        {"2", "",
         "a bad option, address or file (--pcs-file, parameter file, firmware file, the stored access "
         "code)"},
        {"2", "identify", "a bad option or address (--pcs, --pcs-file)"},
        {"2", "update",
         "a bad option, address or file (--pcs-file, the firmware file, --sha256, the stored "
         "access code); nothing was sent"},
        {"2", "batch",
         "a bad option, address or file (--pcs-file, a parameter file that cannot be read or holds "
         "no pair); nothing was written"},
        {"2", "report", "a bad option, or a log that cannot be read"},
        {"3", "", "a PCS refused the connection, did not answer, or is another device"},
        {"3", "identify", "a PCS refused the connection, did not answer, or is another device"},
        {"3", "update", "a PCS refused the connection, did not answer, is another device, or refused the login"},
        {"3", "batch", "the PCS refused the connection, did not answer, or is another device"},
        {"4", "", "no panel joined within --timeout"},
        {"4", "update", "no panel joined within --timeout"},
        {"5", "", "a panel was lost during the transfer (stalled, reset, closed)"},
        {"5", "update", "a panel was lost during the transfer (stalled, reset, closed)"},
        {"6", "", "a unit did not answer the identity read again within --settle"},
        {"6", "update", "a unit did not answer the identity read again within --settle"},
        {"7", "",
         "the firmware is not approved (trusted keys configured): its signature or key, or for a unit "
         "its identity (wrong device) or version (downgrade refused)"},
        {"7", "update",
         "the firmware is not approved (trusted keys configured): its signature or key (nothing was sent), or "
         "for a unit its identity (wrong device) or version (downgrade refused); no login went to that unit"},
        {"130", "", "stopped by Ctrl-C, SIGTERM or SIGHUP"},
        {"130", "identify", "stopped by Ctrl-C, SIGTERM or SIGHUP"},
        {"130", "update", "stopped by Ctrl-C, SIGTERM or SIGHUP"},
        {"130", "batch", "stopped by Ctrl-C, SIGTERM or SIGHUP"},
    };
    const QString own = command == QLatin1String("identify") || command == QLatin1String("update") ||
                                command == QLatin1String("batch") || command == QLatin1String("report")
                            ? command
                            : QString();
    QString text = QStringLiteral("Exit codes:\n");
    for (const Row& row : rows) {
        if (QLatin1String(row.commands) != own)
            continue;
        // Wrapped at 100 columns, continued under the text.
        const QStringList words = QString::fromUtf8(row.text).split(QLatin1Char(' '));
        QString line = QStringLiteral("  %1").arg(QLatin1String(row.code), -5);
        const qsizetype indent = line.size();
        bool first = true;
        for (const QString& word : words) {
            if (!first && line.size() + 1 + word.size() > 100) {
                text += line + QLatin1Char('\n');
                line = QString(indent, QLatin1Char(' '));
                first = true;
            }
            line += (first ? QString() : QStringLiteral(" ")) + word;
            first = false;
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString Printable(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            shown += QStringLiteral("\\x") + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

QString OneLine(const QString& text)
{
    QString line = text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    line.replace(QRegularExpression(QStringLiteral(":\\s*\\n\\s*")), QStringLiteral(": "));
    line.replace(QRegularExpression(QStringLiteral("\\s*\\n\\s*")), QStringLiteral("; "));
    line.replace(QStringLiteral(".;"), QStringLiteral(";"));
    return line.trimmed();
}

bool ParseAddress(const QString& text, net::Ipv4& address)
{
    // Only the four-part dotted-decimal form (no octal, no short forms).
    return net::ParseAddressText(text.toLatin1().toStdString(), address);
}

QString AddressText(const net::Ipv4& address)
{
    return QString::fromStdString(net::FormatDottedQuad(address));
}

PcsList CollectPcs(const QStringList& pcsValues, const QString& pcsFile)
{
    PcsList list;
    std::vector<QString> places; // where each address of the list was given
    for (const QString& value : pcsValues) {
        list.error = AddAddresses(value, QStringLiteral("--pcs"), list, places);
        if (!list.error.isEmpty())
            return list;
    }
    if (pcsFile.isEmpty()) {
        list.error = CheckPanels(list);
        return list;
    }
    QFile file(pcsFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        list.error = QStringLiteral("%1: %2").arg(pcsFile, file.errorString());
        return list;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        QString line = QString::fromLocal8Bit(file.readLine());
        const qsizetype comment = line.indexOf(QLatin1Char('#'));
        if (comment >= 0)
            line.truncate(comment);
        list.error = AddAddresses(line, QStringLiteral("%1:%2").arg(pcsFile).arg(lineNumber), list, places);
        if (!list.error.isEmpty())
            return list;
    }
    if (file.error() != QFileDevice::NoError)
        list.error = QStringLiteral("%1: %2").arg(pcsFile, file.errorString());
    if (list.error.isEmpty())
        list.error = CheckPanels(list);
    return list;
}

Report::Report(QString command, ReportOptions options, ReportStreams streams)
    : m_command(std::move(command)), m_options(options), m_streams(streams), m_terminal(IsTerminal(streams.err))
{
    WriteObject({{QStringLiteral("type"), QStringLiteral("run")},
                 {QStringLiteral("command"), m_command},
                 {QStringLiteral("version"), QCoreApplication::applicationVersion()},
                 {QStringLiteral("host"), session::HostName()},
                 {QStringLiteral("start"), session::TimeText(QDateTime::currentDateTime())}});
    Report* none = nullptr;
    g_logReport.compare_exchange_strong(none, this);
}

Report::~Report()
{
    Report* self = this;
    g_logReport.compare_exchange_strong(self, nullptr);
    EndProgress();
}

const QString& Report::Run()
{
    return session::RunId();
}

void Report::ClearProgress()
{
    if (m_progressLines == 0)
        return;
    // Up to the display's first line, then everything below it goes.
    Write(m_streams.err, QStringLiteral("\r\033[%1A\033[J").arg(m_progressLines));
    m_progressLines = 0;
}

void Report::EndProgress()
{
    const std::lock_guard lock(g_outputMutex);
    ClearProgress();
}

void Report::Line(const QString& text)
{
    if (m_options.quiet)
        return;
    Result(text);
}

void Report::Result(const QString& text)
{
    if (m_options.json)
        return;
    {
        const std::lock_guard lock(g_outputMutex);
        ClearProgress();
        WriteOut(text + QLatin1Char('\n'));
    }
    LogOutLost();
}

void Report::WriteOut(const QString& shown)
{
    if (m_outLost || Write(m_streams.out, shown))
        return;
    const int error = errno;
    m_outLost = true;
    const QString reason = QString::fromLocal8Bit(std::strerror(error != 0 ? error : EPIPE));
    const QString text = QStringLiteral("the standard output cannot be written (%1): nothing more is shown there; the "
                                        "run goes on, and the session log keeps every record")
                             .arg(reason);
    Write(m_streams.err, QStringLiteral("tarnel-cli: warning: ") + text + QLatin1Char('\n'));
    m_outLostText = text;
}

void Report::LogOutLost()
{
    // Without the output lock: the session log's own warning takes it.
    if (m_outLostText.isEmpty())
        return;
    session::LogStatus(Log(), m_outLostText);
    m_outLostText.clear();
}

void Report::WriteObject(const QJsonObject& object, bool evenQuiet)
{
    if (!m_options.json)
        return;
    const QString type = object.value(QStringLiteral("type")).toString();
    if (m_options.quiet && !evenQuiet && type != QLatin1String("summary") && type != QLatin1String("error"))
        return;
    QJsonObject line = object;
    line.insert(QStringLiteral("run"), Run());
    {
        const std::lock_guard lock(g_outputMutex);
        WriteOut(QString::fromUtf8(JsonLine(line)));
    }
    LogOutLost();
}

void Report::Object(const QJsonObject& object, bool evenQuiet)
{
    WriteObject(object, evenQuiet);
}

void Report::WriteError(const QString& text, const char* level, std::optional<int> exitCode, const QJsonObject& fields)
{
    {
        const std::lock_guard lock(g_outputMutex);
        ClearProgress();
        const QString prefix = QLatin1String(level) == QLatin1String("warning")
                                   ? QStringLiteral("tarnel-cli: warning: ")
                                   : QStringLiteral("tarnel-cli: ");
        Write(m_streams.err, prefix + text + QLatin1Char('\n'));
    }
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("level"), QLatin1String(level)},
                       {QStringLiteral("message"), text}};
    if (exitCode)
        object.insert(QStringLiteral("exit"), *exitCode);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    WriteObject(object);
}

void Report::Warning(const QString& text)
{
    WriteError(text, "warning", std::nullopt);
}

void Report::Error(const QString& text)
{
    WriteError(text, "error", std::nullopt);
}

int Report::Fail(const QString& text, int exitCode)
{
    WriteError(text, "error", exitCode);
    return exitCode;
}

int Report::Fail(const QString& text, int exitCode, const QJsonObject& fields)
{
    WriteError(text, "error", exitCode, fields);
    return exitCode;
}

void Report::Summary(QJsonObject fields, int exitCode)
{
    fields.insert(QStringLiteral("type"), QStringLiteral("summary"));
    fields.insert(QStringLiteral("command"), m_command);
    fields.insert(QStringLiteral("exit"), exitCode);
    WriteObject(fields);
}

QString ProgressText(const ProgressRow& row, int width)
{
    const QString address = row.pcs.isEmpty() ? row.panel : row.pcs;
    const bool done = row.bytes >= row.size;
    const int percent =
        done ? 100 : static_cast<int>(static_cast<double>(row.bytes) * 100.0 / static_cast<double>(row.size));
    const QString eta = done           ? QStringLiteral("0:00")
                        : row.mbps > 0 ? DurationText(static_cast<double>(row.size - row.bytes) / (row.mbps * 1e6))
                                       : QStringLiteral("--:--");
    QString text =
        QStringLiteral("%1  %2%  %3 MB/s  ETA %4").arg(address).arg(percent, 3).arg(row.mbps, 0, 'f', 1).arg(eta);
    // A panel that takes nothing: how long so, and when it is given up, rather than an ETA that only grows.
    if (!done && row.quietSeconds >= kQuietShownSeconds) {
        text = QStringLiteral("%1  %2%  no acknowledgement for %3 s")
                   .arg(address)
                   .arg(percent, 3)
                   .arg(static_cast<qint64>(row.quietSeconds));
        if (row.stallLimit > 0)
            text += QStringLiteral("; given up at %1 s").arg(static_cast<qint64>(std::llround(row.stallLimit)));
    }
    // One column stays free: a line that fills the last column would wrap on some terminals.
    return text.left(std::max(0, width - 1));
}

void Report::Progress(std::span<const ProgressRow> rows)
{
    if (m_options.json) {
        const auto now = std::chrono::steady_clock::now();
        for (const ProgressRow& row : rows) {
            const QString key = row.panel.isEmpty() ? row.pcs : row.panel;
            const auto last = m_lastProgress.find(key);
            if (last != m_lastProgress.end() && now - last->second < std::chrono::seconds(1))
                continue;
            m_lastProgress[key] = now;
            QJsonObject object{{QStringLiteral("type"), QStringLiteral("progress")},
                               {QStringLiteral("pcs"), row.pcs},
                               {QStringLiteral("panel"), row.panel},
                               {QStringLiteral("bytes"), static_cast<qint64>(row.bytes)},
                               {QStringLiteral("size"), static_cast<qint64>(row.size)},
                               {QStringLiteral("mbps"), row.mbps}};
            if (row.bytes < row.size && row.quietSeconds >= kQuietShownSeconds) {
                object.insert(QStringLiteral("quiet_seconds"), static_cast<qint64>(row.quietSeconds));
                if (row.stallLimit > 0)
                    object.insert(QStringLiteral("stall_limit"), static_cast<qint64>(std::llround(row.stallLimit)));
            }
            WriteObject(object);
        }
        return;
    }
    if (!m_terminal || m_options.quiet)
        return;
    const TerminalSize size = SizeOf(m_streams.err);
    // As many rows as the terminal holds below the cursor's line; the rest are counted on the last one.
    std::size_t shown = rows.size();
    bool cut = false;
    if (size.rows > 1 && rows.size() > static_cast<std::size_t>(size.rows - 1)) {
        shown = static_cast<std::size_t>(std::max(0, size.rows - 2));
        cut = true;
    }
    QString text;
    for (std::size_t i = 0; i < shown; ++i)
        text += QLatin1Char('\r') + ProgressText(rows[i], size.columns) + QStringLiteral("\033[K\n");
    if (cut)
        text += QLatin1Char('\r') +
                QStringLiteral("+%1 more panels").arg(rows.size() - shown).left(std::max(0, size.columns - 1)) +
                QStringLiteral("\033[K\n");
    const std::lock_guard lock(g_outputMutex);
    ClearProgress();
    Write(m_streams.err, text);
    m_progressLines = static_cast<int>(shown) + (cut ? 1 : 0);
}

void CatchInterrupt()
{
    // Also SIGHUP: an SSH session that drops ends the run as Ctrl-C does. On Windows: Ctrl-C,
    // Ctrl-Break and a closed console.
    net::CatchStopRequests(OnInterrupt);
}

bool Interrupted()
{
    return g_interrupted.load();
}

session::SessionLog& Log()
{
    static session::SessionLog log;
    static const bool warned = [] {
        log.SetWarning([](const QString& reason) {
            const QString text = QStringLiteral("the session log cannot be written (%1): its records are lost "
                                                "until it can be, and then a log-gap record in %2 says how many")
                                     .arg(reason, log.Path());
            if (Report* report = g_logReport.load()) {
                report->Warning(text);
                return;
            }
            const std::lock_guard lock(g_outputMutex);
            Write(stderr, (QStringLiteral("tarnel-cli: warning: ") + text + QLatin1Char('\n')).toLocal8Bit());
        });
        return true;
    }();
    Q_UNUSED(warned);
    return log;
}

std::optional<int> ParseArguments(QCommandLineParser& parser, const QString& command, const QStringList& args,
                                  const QString& usage, const QString& examples,
                                  const std::vector<const QCommandLineOption*>& singleValue, bool positional)
{
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help and exits."));
    parser.addOption(help);
    const QString program = QStringLiteral("tarnel-cli ") + command;
    const QString tryHelp = QStringLiteral("Try '%1 --help' for more information.").arg(program);
    // A run that ends here reports in JSON when --json was asked for, wherever it stood.
    const auto fail = [&](const QString& text) {
        Report report(command, {args.contains(QStringLiteral("--json")), false});
        return report.Fail(text + QLatin1Char('\n') + tryHelp, kExitUsage);
    };
    if (!parser.parse(QStringList{program} + args))
        return fail(parser.errorText());
    if (parser.isSet(help)) {
        // The parser's own first line names the program without the sub-command.
        QString text = parser.helpText();
        text.replace(0, text.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: %1 %2").arg(program, usage));
        text += QStringLiteral("\nExamples:\n") + examples + QLatin1Char('\n') + ExitCodeHelp(command);
        Write(stdout, text);
        return kExitOk;
    }
    if (!positional && !parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    for (const QCommandLineOption* option : singleValue) {
        const QStringList values = parser.values(*option);
        if (parser.isSet(*option) && values.size() > 1) {
            QStringList quoted;
            for (const QString& value : values)
                quoted << QLatin1Char('"') + value + QLatin1Char('"');
            return fail(QStringLiteral("--%1 is given %2 times (%3); give it once")
                            .arg(option->names().constFirst())
                            .arg(values.size())
                            .arg(quoted.join(QStringLiteral(", "))));
        }
    }
    return std::nullopt;
}

std::optional<std::vector<net::Ipv4>> RequirePcs(const QStringList& pcsValues, const QString& pcsFile, Report& report)
{
    PcsList list = CollectPcs(pcsValues, pcsFile);
    if (!list.error.isEmpty()) {
        report.Fail(list.error, kExitUsage);
        return std::nullopt;
    }
    for (const QString& warning : list.warnings)
        report.Warning(warning);
    if (list.addresses.empty()) {
        report.Fail(QStringLiteral("no PCS given (--pcs or --pcs-file)"), kExitUsage);
        return std::nullopt;
    }
    return std::move(list.addresses);
}

std::optional<int> NumberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max,
                                Report& report)
{
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < min || value > max) {
        report.Fail(QStringLiteral("--%1: \"%2\" is not a number from %3 to %4")
                        .arg(option.names().constFirst(), parser.value(option))
                        .arg(min)
                        .arg(max),
                    kExitUsage);
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> StoredAccessCode(Report& report)
{
    const QSettings settings;
    const auth::AccessCode accessCode = auth::ReadAccessCode(settings);
    if (accessCode.code && !accessCode.refused)
        return accessCode.code;
    // The stored value is never repeated: it may be close to the real code.
    report.Fail(QStringLiteral("%1: the stored access code (%2) is not well formed: it must be three capital letters "
                               "and six digits. Correct it there, or remove the line to use the default.")
                    .arg(settings.fileName(), QLatin1String(auth::kAccessCodeKey)),
                kExitUsage);
    return std::nullopt;
}

QString IdentityText(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString PcsConnectRule()
{
    return QStringLiteral("A connection to a PCS that gets no answer within %1 s is tried again half a second later,\n"
                          "up to %2 tries in all (at most 7 s); a refused connection is the PCS's answer and is not\n"
                          "tried again. Only after the last try is a PCS \"unreachable\".")
        .arg(kPcsConnectWait.count())
        .arg(kPcsConnectTries);
}

link::ProbeOptions PcsProbing()
{
    return {.wait = kPcsConnectWait, .tries = kPcsConnectTries, .giveUp = [] { return Interrupted(); }};
}

link::ConnectResult ConnectToPcs(const net::Ipv4& pcs)
{
    return link::ProbeConnect(net::PackAddress(pcs), PcsProbing());
}

IdentityCheck CheckIdentity(const net::Ipv4& pcs)
{
    const link::IdentityProbe probe = link::ProbeIdentity(net::PackAddress(pcs), PcsProbing());
    return {QLatin1String(link::ProbeResultName(probe)), IdentityText(probe.reading.text), probe.Confirmed(),
            probe.Took().count()};
}

} // namespace tarnel::cli
