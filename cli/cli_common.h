#pragma once

#include "link/batch_connection.h"
#include "link/identity_probe.h"
#include "net/ipv4.h"
#include "session/session_log.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnel::cli {

// Exit codes, documented in --help and the README.
enum ExitCode : int
{
    kExitOk = 0,
    kExitFailure = 1,       // anything else that went wrong (a batch write refused, verify found a difference, ...)
    kExitUsage = 2,         // a bad option, address, or file (pcs-file, parameter file, firmware file, settings)
    kExitPcsFailed = 3,     // a PCS refused the connection, did not answer, or is another device; login not sent
    kExitNoPanel = 4,       // no panel joined within --timeout
    kExitPanelLost = 5,     // a panel was lost during the transfer (stalled, reset, closed)
    kExitNotBack = 6,       // a unit did not answer the identity read again within --settle
    kExitImageRefused = 7,  // the firmware is not approved: signature, key, identity or version (trusted keys set)
    kExitInterrupted = 130, // Ctrl-C / SIGTERM: stopped cleanly
};

// The exit-code table as --help shows it: of `command` ("identify", "update", ...), or every code.
QString ExitCodeHelp(const QString& command = {});

// Text from a file or a peer as a message shows it: control characters (escape sequences among them)
// as \xNN, so that nothing of it acts on the terminal.
QString Printable(const QString& text);

// A message made of parts as one line: a line break inside it, and a full stop before a "; ...", go.
QString OneLine(const QString& text);

// --pcs values (repeatable, comma-separated lists allowed) and --pcs-file (one address per line,
// '#' starts a comment, blank lines ignored); an address may be followed by "panel=ADDRESS", where its
// operator panel connects from. Order kept; an address given again is used once, with a warning naming
// both places. `error` non-empty on failure (names the file and line), also when two units name the
// same panel, a panel is another unit's PCS, or a panel is one of this PC's own addresses.
struct PcsList
{
    std::vector<net::Ipv4> addresses;
    std::vector<std::optional<net::Ipv4>> panels; // beside each address: its panel's, when given
    std::vector<QString> panelPlaces;             // beside each address: where its panel= was given
    QString error;
    QStringList warnings;
};
PcsList CollectPcs(const QStringList& pcsValues, const QString& pcsFile);

// One address in dotted-decimal form ("a.b.c.d", each field 0-255); false when it is not one.
bool ParseAddress(const QString& text, net::Ipv4& address);
QString AddressText(const net::Ipv4& address);

// Where a Report writes: the process's own streams, unless a test gives others.
struct ReportStreams
{
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

struct ReportOptions
{
    bool json = false;  // --json: one JSON object per line on stdout instead of text lines
    bool quiet = false; // --quiet: only the summary and errors
};

// One panel being fed, for the progress display.
struct ProgressRow
{
    QString pcs;             // the unit, "a.b.c.d"
    QString panel;           // its panel, "a.b.c.d:port"
    std::uint64_t bytes = 0; // acknowledged so far
    std::uint64_t size = 0;  // of the firmware
    double mbps = 0;         // rate so far, MB/s (10^6 bytes a second)
    // Since the panel last took or acknowledged a byte, and the limit at which it is given up (both in
    // seconds; a limit of 0: not known). Long enough, the display says so instead of an ETA.
    double quietSeconds = 0;
    double stallLimit = 0;
};

// From this long without a byte taken or acknowledged, a panel's progress names its stall limit.
inline constexpr double kQuietShownSeconds = 3.0;

// The output of one run of a command.
//
// Text (without --json): event lines (Line) and result lines (Result) on stdout, errors and warnings on
// stderr, and, only when stderr is a terminal, a progress display there: one line per panel redrawn in
// place, cut to the terminal's width. --quiet leaves only result lines and errors.
//
// JSON (--json): one object per line on stdout, written and flushed as each event happens; each carries
// the run id as `run`. The first is {"type":"run", ...}; a run ends with a `summary` object, or an `error`
// object with `exit` when it stopped before it began. With --quiet only `summary` and `error` objects.
// Errors go to stderr as text as well. The schema is in the README.
class Report
{
public:
    // Writes the `run` object (with --json).
    Report(QString command, ReportOptions options, ReportStreams streams = {});
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    const QString& Command() const { return m_command; }
    static const QString& Run(); // the run id, also on every line of the session log
    bool Json() const { return m_options.json; }
    bool Quiet() const { return m_options.quiet; }

    void Line(const QString& text);   // an event line: not with --json or --quiet
    void Result(const QString& text); // a result line: not with --json
    // One JSON object (with --json); `run` is added. `type` must be set. `evenQuiet`: also with --quiet (a
    // failed unit's, which --quiet keeps as it keeps errors).
    void Object(const QJsonObject& object, bool evenQuiet = false);
    // "tarnel-cli: warning: TEXT" on stderr; with --json also {"type":"error","level":"warning","message"}.
    void Warning(const QString& text);
    // "tarnel-cli: TEXT" on stderr; with --json also {"type":"error","level":"error","message"}.
    void Error(const QString& text);
    // An error that ends the run before it began (a bad option or file): as Error, with "exit" in the
    // object. Returns `exitCode`.
    int Fail(const QString& text, int exitCode);
    // The same with more fields in the `error` object.
    int Fail(const QString& text, int exitCode, const QJsonObject& fields);
    // The last object of a run: {"type":"summary","run","command", ...fields, "exit"}.
    void Summary(QJsonObject fields, int exitCode);

    // The panels being fed now. On a terminal (and neither --json nor --quiet): the display is redrawn.
    // With --json: a `progress` object per row, at most one a second per panel.
    void Progress(std::span<const ProgressRow> rows);
    // Takes the progress display off the terminal (also done by every line written).
    void EndProgress();

private:
    void WriteObject(const QJsonObject& object, bool evenQuiet = false);
    // On the output stream; once it cannot be written (its reader went away), nothing more goes there and
    // standard error and the session log say so once. With the output lock held.
    void WriteOut(const QString& shown);
    void LogOutLost();    // the session log's record of that, without the output lock
    void ClearProgress(); // with the output lock held
    void WriteError(const QString& text, const char* level, std::optional<int> exitCode,
                    const QJsonObject& fields = {});

    QString m_command;
    ReportOptions m_options;
    ReportStreams m_streams;
    bool m_terminal;
    bool m_outLost = false;
    QString m_outLostText;                                                   // to go to the session log
    int m_progressLines = 0;                                                 // lines of the display now on the terminal
    std::map<QString, std::chrono::steady_clock::time_point> m_lastProgress; // per panel, for --json
};

// One line of the progress display, cut to `width` columns: "ADDRESS  PERCENT%  RATE MB/s  ETA M:SS", or,
// once the panel has been quiet for kQuietShownSeconds, "ADDRESS  PERCENT%  no acknowledgement for 20 s;
// given up at 120 s".
QString ProgressText(const ProgressRow& row, int width);

// How long a command waits for a PCS to take the connection: as long as the window's Connect, and
// tried again after a time-out (a lossy link loses a handshake now and then): kPcsConnectTries tries,
// half a second apart, so at most 7 s in all. A refusal is the PCS's answer and is not tried again.
inline constexpr std::chrono::seconds kPcsConnectWait = link::kBatchConnectWait;
inline constexpr int kPcsConnectTries = 3;
// The rule as --help and the README state it.
QString PcsConnectRule();
// How a command reaches a PCS for the identity probe: by that rule, stopped by Ctrl-C.
link::ProbeOptions PcsProbing();
// A connection to a PCS by that rule, stopped by Ctrl-C.
link::ConnectResult ConnectToPcs(const net::Ipv4& pcs);

// A fresh connection to the PCS and one identity read (stopped by Ctrl-C): `outcome` "refused" when the
// connection failed or timed out, else the name of the read's result; `identity` the text the PCS gave;
// `ms` from the first connect attempt to the read's end.
struct IdentityCheck
{
    QString outcome;
    QString identity;
    bool confirmed = false;
    qint64 ms = 0;
};
IdentityCheck CheckIdentity(const net::Ipv4& pcs);

// The identity text of a reply as a report shows it (empty when no well-formed reply came).
QString IdentityText(const std::string& text);

// The PCS of --pcs and --pcs-file, at least one; nothing, with the reason reported (exit 2 in the JSON),
// when the list is bad or empty. An address given twice is a warning.
std::optional<std::vector<net::Ipv4>> RequirePcs(const QStringList& pcsValues, const QString& pcsFile, Report& report);

// A whole number from `min` to `max` given for `option`; nothing, with the reason reported (exit 2), otherwise.
std::optional<int> NumberOption(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max,
                                Report& report);

// The access code the window uses (its settings file, or the default when none is stored). A stored code
// that is not well formed: nothing, and the run fails with exit 2 naming the settings file.
std::optional<std::string> StoredAccessCode(Report& report);

// Ctrl-C (SIGINT), SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and a closed console) set a
// flag instead of ending the process; commands poll it.
void CatchInterrupt();
bool Interrupted();

// The session log of this run (the same file as the window's, see session/), opened once. Its lines carry
// the same run id as the JSON output.
session::SessionLog& Log();

// Adds -h/--help to `parser` and parses `args` (the arguments after the sub-command `command`). --help prints
// the parser's help with `usage`, `examples` and the exit codes on stdout; a bad option, a stray argument (an
// argument that is no option, unless `positional`) or a repeated option of `singleValue` is reported (on
// stderr, and as an `error` object when --json is among `args`). Returns the exit code when the command ends
// here, nullopt when it goes on.
std::optional<int> ParseArguments(QCommandLineParser& parser, const QString& command, const QStringList& args,
                                  const QString& usage, const QString& examples,
                                  const std::vector<const QCommandLineOption*>& singleValue = {},
                                  bool positional = false);

// The options every command has: --json and --quiet.
struct CommonOptions
{
    QCommandLineOption json{QStringLiteral("json"),
                            QStringLiteral("One JSON object per line on stdout, as each event happens (see the "
                                           "README for the schema).")};
    QCommandLineOption quiet{QStringLiteral("quiet"),
                             QStringLiteral("Print only the summary, errors and each failed unit's line.")};
    void AddTo(QCommandLineParser& parser) const { parser.addOptions({json, quiet}); }
    ReportOptions Read(const QCommandLineParser& parser) const { return {parser.isSet(json), parser.isSet(quiet)}; }
};

// The PCS options of every command: --pcs and --pcs-file, declared once. batch takes one address of either.
struct PcsOptions
{
    QCommandLineOption pcs{QStringLiteral("pcs"),
                           QStringLiteral("A PCS address; repeatable, or a comma-separated list (batch: one)."),
                           QStringLiteral("address")};
    QCommandLineOption file{QStringLiteral("pcs-file"),
                            QStringLiteral("PCS addresses, one per line, each optionally followed by panel=ADDRESS "
                                           "(where its panel connects from, for update); '#' starts a comment."),
                            QStringLiteral("file")};
    void AddTo(QCommandLineParser& parser) const { parser.addOptions({pcs, file}); }
    QStringList Values(const QCommandLineParser& parser) const { return parser.values(pcs); }
    QString File(const QCommandLineParser& parser) const { return parser.value(file); }
};

} // namespace tarnel::cli
