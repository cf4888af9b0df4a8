/*
 * Holds what the sub-commands share: reading arguments and PCS addresses, printing, the session
 * log, the stop flag and the identity check. Addresses from options and from a file pass through
 * the same checks into one list without repeats. Report's output functions share one mutex, and a
 * text or error line first wipes a progress bar that is still showing. Signals only set a flag, so
 * long work has to ask Interrupted() itself, and CatchInterrupt must have run before that flag can
 * change.
 */
#include "cli_common.h"

#include "auth/identity_read.h"
#include "link/timed_connect.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonDocument>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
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

extern "C" void OnInterrupt(int /*signal*/)
{
    g_interrupted.store(true);
}

// Flushes every time, so that a bar without a newline shows at once and a reader on a pipe gets
// each line as it is written.
void Write(std::FILE* stream, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Adds the addresses of one --pcs value or one line of the file; the error names `where`.
QString AddAddresses(const QString& text, const QString& where, std::vector<net::Ipv4>& addresses)
{
    // Empty parts are skipped, so "a,,b" yields two items and a blank line none. The first bad
    // item ends the work, with the addresses before it already added.
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = part.trimmed();
        if (item.isEmpty())
            continue;
        net::Ipv4 address{};
        if (!ParseAddress(item, address))
            return QStringLiteral("%1: \"%2\" is not an IPv4 address").arg(where, item);
        if (!link::IsDeviceAddress(net::PackAddress(address)))
            return QStringLiteral("%1: \"%2\" cannot be a PCS address").arg(where, item);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    return {};
}

} // namespace

QString ExitCodeHelp()
{
    return QStringLiteral("Exit codes:\n"
                          "  0    all done\n"
                          "  1    anything else went wrong (a batch write refused, --verify found a difference, ...)\n"
                          "  2    a bad option, address or file (--pcs-file, parameter file, firmware file)\n"
                          "  3    a PCS refused the connection, did not answer, or is another device\n"
                          "  4    no panel joined within --timeout\n"
                          "  5    a panel was lost during the transfer (stalled, reset, closed)\n"
                          "  6    a unit did not answer the identity read again within --settle\n"
                          "  130  stopped by Ctrl-C or SIGTERM\n");
}

// On failure the address is left as it was.
bool ParseAddress(const QString& text, net::Ipv4& address)
{
    // inet_pton takes only the four-part dotted-decimal form (no octal, no short forms).
    in_addr a{};
    if (::inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1)
        return false;
    std::memcpy(address.data(), &a.s_addr, 4);
    return true;
}

QString AddressText(const net::Ipv4& address)
{
    return QString::fromStdString(net::FormatDottedQuad(address));
}

// Options come first, then the file, and the first error stops the reading. Callers must look at
// error before addresses, which may be partly filled by then.
PcsList CollectPcs(const QStringList& pcsValues, const QString& pcsFile)
{
    PcsList list;
    for (const QString& value : pcsValues) {
        list.error = AddAddresses(value, QStringLiteral("--pcs"), list.addresses);
        if (!list.error.isEmpty())
            return list;
    }
    if (pcsFile.isEmpty())
        return list;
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
        list.error = AddAddresses(line, QStringLiteral("%1:%2").arg(pcsFile).arg(lineNumber), list.addresses);
        if (!list.error.isEmpty())
            return list;
    }
    if (file.error() != QFileDevice::NoError)
        list.error = QStringLiteral("%1: %2").arg(pcsFile, file.errorString());
    return list;
}

// Looks at stderr because the bar is drawn there; it still shows when stdout goes into a pipe.
Report::Report(bool json) : m_json(json), m_terminal(::isatty(STDERR_FILENO) == 1) {}

// The caller must hold g_outputMutex. Locking it here again would hang, as std::mutex is not
// recursive.
void Report::ClearProgress()
{
    if (!m_progressShown)
        return;
    Write(stderr, "\r\033[K");
    m_progressShown = false;
}

void Report::Line(const QString& text)
{
    if (m_json)
        return;
    const std::lock_guard lock(g_outputMutex);
    ClearProgress();
    Write(stdout, (text + QLatin1Char('\n')).toLocal8Bit());
}

// No bar to wipe here, since Progress draws nothing in JSON mode.
void Report::Object(const QJsonObject& object)
{
    if (!m_json)
        return;
    const std::lock_guard lock(g_outputMutex);
    Write(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

// Printed in both modes, and to stderr, so that stdout holds nothing but objects when JSON was
// asked for.
void Report::Error(const QString& text)
{
    const std::lock_guard lock(g_outputMutex);
    ClearProgress();
    Write(stderr, (QStringLiteral("tarnel-cli: ") + text + QLatin1Char('\n')).toLocal8Bit());
}

void Report::Progress(const QString& label, std::uint64_t done, std::uint64_t total)
{
    if (m_json || !m_terminal)
        return;
    constexpr int kWidth = 30;
    // A total of 0 counts as finished, which avoids a division by zero; the cap keeps the count of
    // dashes from going negative. With 50 of 200 the part is 0.25: 7 marks, 23 dashes, 25%.
    const double part = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    const int filled = static_cast<int>(part * kWidth);
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kWidth - filled, QLatin1Char('-'));
    const std::lock_guard lock(g_outputMutex);
    Write(stderr,
          QStringLiteral("\r\033[K%1 [%2] %3%").arg(label, bar).arg(static_cast<int>(part * 100)).toLocal8Bit());
    m_progressShown = true;
}

void CatchInterrupt()
{
    struct sigaction action
    {
    };
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarts calls such as a blocked read instead of failing them with EINTR, so a stop takes
    // effect only where Interrupted() is asked.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted()
{
    return g_interrupted.load();
}

session::SessionLog& Log()
{
    static session::SessionLog log;
    // A static's initializer runs once even with several threads, so the warning is set a single
    // time, before any caller gets the log. The returned true only gives the static a value.
    static const bool warned = [] {
        log.SetWarning([](const QString& reason) {
            Report(false).Error(
                QStringLiteral("the session log cannot be written (%1); going on without it").arg(reason));
        });
        return true;
    }();
    Q_UNUSED(warned);
    return log;
}

std::optional<int> ParseArguments(QCommandLineParser& parser, const QString& command, const QStringList& args,
                                  const QString& usage, const QString& examples)
{
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help and exits."));
    parser.addOption(help);
    const QString program = QStringLiteral("tarnel-cli ") + command;
    const QString tryHelp = QStringLiteral("Try '%1 --help' for more information.").arg(program);
    // The parser takes the first entry for the program's name and skips it, hence the one put in
    // front. parse() reports failure instead of ending the process, which leaves the exit code to
    // us.
    if (!parser.parse(QStringList{program} + args)) {
        Report(false).Error(parser.errorText() + QLatin1Char('\n') + tryHelp);
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        // The parser's own first line names the program without the sub-command.
        QString text = parser.helpText();
        text.replace(0, text.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: %1 %2").arg(program, usage));
        text += QStringLiteral("\nExamples:\n") + examples + QLatin1Char('\n') + ExitCodeHelp();
        Write(stdout, text.toLocal8Bit());
        return kExitOk;
    }
    if (!parser.positionalArguments().isEmpty()) {
        Report(false).Error(
            QStringLiteral("unexpected argument \"%1\"\n%2").arg(parser.positionalArguments().first(), tryHelp));
        return kExitUsage;
    }
    return std::nullopt;
}

// An empty result means the error is already printed; a returned list has at least one address.
std::optional<std::vector<net::Ipv4>> RequirePcs(const QStringList& pcsValues, const QString& pcsFile, Report& report)
{
    PcsList list = CollectPcs(pcsValues, pcsFile);
    if (!list.error.isEmpty()) {
        report.Error(list.error);
        return std::nullopt;
    }
    if (list.addresses.empty()) {
        report.Error(QStringLiteral("no PCS given (--pcs or --pcs-file)"));
        return std::nullopt;
    }
    return std::move(list.addresses);
}

std::optional<int> NumberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max,
                                Report& report)
{
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    // toInt also clears ok for empty text and for numbers too big for an int. Both limits are
    // allowed values.
    if (!ok || value < min || value > max) {
        report.Error(QStringLiteral("--%1: \"%2\" is not a number from %3 to %4")
                         .arg(option.names().constFirst(), parser.value(option))
                         .arg(min)
                         .arg(max));
        return std::nullopt;
    }
    return value;
}

// Any failure to connect is named "refused", a timeout included. The flag is true only for a
// confirmed identity, so an interrupted or unanswered read does not pass.
IdentityCheck CheckIdentity(const net::Ipv4& pcs)
{
    link::ConnectResult connected = link::TimedConnect(net::PackAddress(pcs), kConnectWait);
    if (connected.failure != link::ConnectFailure::None)
        return {QStringLiteral("refused"), false};
    const auth::IdentityResult result = auth::ReadIdentity(connected.socket, [] { return Interrupted(); });
    return {QLatin1String(auth::IdentityResultName(result)), result == auth::IdentityResult::Confirmed};
}

} // namespace tarnel::cli
