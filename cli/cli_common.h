#pragma once

#include "net/ipv4.h"
#include "session/session_log.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel::cli {

// Exit codes, documented in --help and the README.
enum ExitCode : int
{
    kExitOk = 0,
    kExitFailure = 1,       // anything else that went wrong (a batch write refused, verify found a difference, ...)
    kExitUsage = 2,         // a bad option, address, or file (pcs-file, parameter file, firmware file)
    kExitPcsFailed = 3,     // a PCS refused the connection, did not answer, or is another device; login not sent
    kExitNoPanel = 4,       // no panel joined within --timeout
    kExitPanelLost = 5,     // a panel was lost during the transfer (stalled, reset, closed)
    kExitNotBack = 6,       // a unit did not answer the identity read again within --settle
    kExitInterrupted = 130, // Ctrl-C / SIGTERM: stopped cleanly
};

// The exit-code table as --help shows it.
QString ExitCodeHelp();

// --pcs values (repeatable, comma-separated lists allowed) and --pcs-file (one address per line,
// '#' starts a comment, blank lines ignored). Order kept, duplicates dropped. `error` non-empty on failure
// (names the file and line).
struct PcsList
{
    std::vector<net::Ipv4> addresses;
    QString error;
};
PcsList CollectPcs(const QStringList& pcsValues, const QString& pcsFile);

// One address in dotted-decimal form ("a.b.c.d", each field 0-255); false when it is not one.
bool ParseAddress(const QString& text, net::Ipv4& address);
QString AddressText(const net::Ipv4& address);

// Output of one run: plain lines on stdout (also when stdout is not a terminal), one JSON object per line with
// --json, and a progress bar on stderr only when stderr is a terminal and --json is off.
class Report
{
public:
    explicit Report(bool json);
    bool Json() const { return m_json; }
    void Line(const QString& text);         // a result line (ignored with --json)
    void Object(const QJsonObject& object); // one JSON line (ignored without --json)
    void Error(const QString& text);        // always to stderr, "tarnel-cli: " prefix
    void Progress(const QString& label, std::uint64_t done, std::uint64_t total); // terminal only; cleared by Line

private:
    void ClearProgress();

    bool m_json;
    bool m_terminal;
    bool m_progressShown = false;
};

// How long a command waits for a PCS to take the connection.
inline constexpr std::chrono::seconds kConnectWait{2};

// A fresh connection to the PCS and one identity read (stopped by Ctrl-C): "refused" when the
// connection failed or timed out, else the name of the read's result.
struct IdentityCheck
{
    QString result;
    bool confirmed = false;
};
IdentityCheck CheckIdentity(const net::Ipv4& pcs);

// The PCS of --pcs and --pcs-file, at least one; nothing, with the reason on stderr, when the list is
// bad or empty.
std::optional<std::vector<net::Ipv4>> RequirePcs(const QStringList& pcsValues, const QString& pcsFile, Report& report);

// A whole number from `min` to `max` given for `option`; nothing, with the reason on stderr, otherwise.
std::optional<int> NumberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max,
                                Report& report);

// Ctrl-C (SIGINT) and SIGTERM set a flag instead of ending the process; commands poll it.
void CatchInterrupt();
bool Interrupted();

// The session log of this run (the same file as the window's, see session/), opened once.
session::SessionLog& Log();

// Adds -h/--help to `parser` and parses `args` (the arguments after the sub-command `command`). --help prints
// the parser's help with `usage`, `examples` and the exit codes on stdout; a bad option or a stray argument is
// reported on stderr. Returns the exit code when the command ends here, nullopt when it goes on.
std::optional<int> ParseArguments(QCommandLineParser& parser, const QString& command, const QStringList& args,
                                  const QString& usage, const QString& examples);

} // namespace tarnel::cli
