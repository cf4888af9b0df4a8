#include "approval/image_approval.h"
#include "cli_common.h"
#include "commands.h"
#include "delivery/file_sha256.h"
#include "delivery/firmware_transfer.h"
#include "delivery/image.h"
#include "delivery/panel_report.h"
#include "delivery/panel_settings.h"
#include "event_writer.h"
#include "fleet/rollout.h"
#include "net/file.h"
#include "session/events.h"
#include "session/fleet_report.h"
#include "session/log_chain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace tarnel::cli {

namespace {

const char* const kUsage = "--pcs ADDR... [--pcs-file F] --firmware FILE [--sha256 HEX] [--timeout S] [--settle S] "
                           "[--settle-no-restart] [--stall S] [--first ADDR] [--parallel N] [--panel-from-pcs] "
                           "[--max-failures N|P%] [--skip-updated [--log FILE...]] [--trusted-key KEY|FILE]... "
                           "[--signature FILE] [--allow-downgrade] [--check-image] [--json] [--quiet]";
const char* const kExamples =
    "  tarnel-cli update --pcs 192.168.1.11 --firmware pcs.bin\n"
    "  tarnel-cli update --pcs-file site.txt --first 192.168.1.20 --firmware pcs.bin\n"
    "  tarnel-cli update --pcs-file site.txt --parallel 4 --firmware pcs.bin --json\n"
    "  tarnel-cli update --pcs-file site.txt --firmware pcs.bin --sha256 afad1382...c48389 --stall 300\n"
    "  tarnel-cli update --pcs-file site.txt --firmware pcs.bin --skip-updated\n"
    "\n"
    "Units go one at a time (or --parallel N at once): log in, wait for the panel, send the file until the\n"
    "panel has acknowledged its last byte, then wait until the PCS has restarted and answers again. A\n"
    "restart is seen, never inferred from silence: the PCS resets or closes the Modbus connection the tool\n"
    "holds from before the panel's acknowledgement, or refuses a new one; a time-out alone proves nothing.\n"
    "A panel belongs to a unit only by evidence: the address given with panel=ADDRESS in the PCS file (or\n"
    "its PCS's own address with --panel-from-pcs), its PCS's own address, or else the one connection that\n"
    "came after that unit's login while no other login was open; an address that joined for one unit is\n"
    "never another's. Logins of a group go out back to back while each panel is known by its address, one\n"
    "at a time otherwise. The first failure stops the rollout (--max-failures lets it go on past that\n"
    "many); units not started then are left untouched.\n"
    "\n"
    "A panel that takes and acknowledges no byte for the stall limit is given up; the progress says so\n"
    "while it waits. The limit is the setting PanelStallSeconds (1-86400, default 120) in the window's\n"
    "settings file, or --stall for one run. A standard output whose reader went away (a closed pipe)\n"
    "stops nothing: the rollout goes on, standard error says so once, and the session log keeps every\n"
    "record.\n"
    "\n"
    "With trusted keys (--trusted-key, or TrustedKeys in the settings) the firmware must carry a minisign\n"
    "signature by one of them (FILE.minisig, or --signature) over exactly its bytes, or nothing is sent\n"
    "(exit 7). Its trusted comment may say identity=TEXT (each PCS must give that identity, or it ends\n"
    "\"wrong device\") and version=X.Y.Z (a PCS that took a higher signed version, as this PC's session log\n"
    "says, ends \"downgrade refused\" unless --allow-downgrade).\n"
    "\n"
    "--skip-updated: a unit whose latest outcome in this PC's session log (and its older files; or in the\n"
    "--log files) is \"updated\" with this image's SHA-256 is identified and then left alone: no login,\n"
    "no panel, no restart. Its outcome is \"already updated\", and it counts as done.\n";

using fleet::UnitOutcome;

constexpr int kLongestWait = 24 * 60 * 60; // --timeout and --settle, in seconds
// What one unit of a group holds open at most at once: its PCS connection, its panel's and a settle read's.
constexpr std::uint64_t kDescriptorsPerUnit = 3;
// Kept for the listeners, the firmware, the session log, the feed's wake-ups and the standard streams.
constexpr std::uint64_t kDescriptorsKept = 64;
// The most units at once in any case: each is a connection and a settle thread of its own.
constexpr int kMostUnitsAtOnce = 1024;

// How many units can be fed at once within this process's descriptor limit (nullopt: none).
int MostUnitsAtOnce(std::optional<std::uint64_t> descriptors)
{
    if (!descriptors)
        return kMostUnitsAtOnce;
    if (*descriptors < kDescriptorsKept + kDescriptorsPerUnit)
        return 1;
    return static_cast<int>(
        std::min<std::uint64_t>(kMostUnitsAtOnce, (*descriptors - kDescriptorsKept) / kDescriptorsPerUnit));
}

QString ParallelHelp(std::optional<std::uint64_t> descriptors, int most)
{
    QString help = QStringLiteral("Update this many units at once (1-%1)").arg(most);
    if (descriptors)
        help += QStringLiteral(" (each holds up to %1 descriptors, within this system's limit of %2 open files; "
                               "raise the hard limit, ulimit -Hn, for more)")
                    .arg(kDescriptorsPerUnit)
                    .arg(*descriptors);
    return help + QStringLiteral(". Default 1.");
}

int ExitCodeOf(UnitOutcome outcome)
{
    switch (outcome) {
    case UnitOutcome::NotReached:
    case UnitOutcome::Updated:
    case UnitOutcome::AlreadyUpdated:
        return kExitOk;
    case UnitOutcome::PcsFailed:
    case UnitOutcome::LoginRefused:
        return kExitPcsFailed;
    case UnitOutcome::NoPanel:
        return kExitNoPanel;
    case UnitOutcome::PanelLost:
        return kExitPanelLost;
    case UnitOutcome::NotBack:
        return kExitNotBack;
    case UnitOutcome::Interrupted:
        return kExitInterrupted;
    case UnitOutcome::WrongDevice:
    case UnitOutcome::DowngradeRefused:
        return kExitImageRefused;
    case UnitOutcome::ServerFailed:
    case UnitOutcome::FileFailed:
    case UnitOutcome::FileChanged:
        return kExitFailure;
    }
    return kExitFailure;
}

QString PanelText(const net::Ipv4& address, std::uint16_t port)
{
    return session::Endpoint(AddressText(address), port);
}

// Decimal megabytes: 5,000,000 bytes in 2 s give 2.5. A duration of zero yields 0 instead of a
// division by zero.
double MegabytesPerSecond(std::uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

// When and in which run a unit took this image, as the session log says.
struct Took
{
    QString time;
    QString run;
};

// The units to leave alone: those whose latest outcome in `logs` (each with its older files), from this host, is
// "updated" (or "already updated") with the image `sha256`. `error` names a log that could not be read.
std::map<QString, Took> AlreadyUpdated(const QStringList& logs, const QString& sha256, QString& error)
{
    session::FleetReader reader;
    for (const QStringList& files : session::LogsOf(logs))
        for (const QString& path : files) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                error = QStringLiteral("%1: %2").arg(path, file.errorString());
                return {};
            }
            reader.AddLog(file.readAll());
        }
    std::map<QString, Took> took;
    for (const session::FleetRow& row : reader.Rows())
        if (row.site == session::HostName() && session::RunsWhatItTook(row) && row.tookSha256 == sha256)
            took[row.pcs] = {row.tookTime, row.tookRun};
    return took;
}

// A unit failed when its outcome alone would make the run's exit code other than 0.
bool Failed(UnitOutcome outcome)
{
    return ExitCodeOf(outcome) != kExitOk;
}

// A unit's `unit` object, as it ends (and, for those never reached, once the rollout is over).
UnitEvent UnitEventOf(const fleet::UnitReport& unit)
{
    UnitEvent event{.pcs = AddressText(unit.pcs),
                    .outcome = QString::fromLatin1(fleet::UnitOutcomeName(unit.outcome)),
                    .detail = OneLine(unit.detail),
                    .identity = unit.identity,
                    .failed = Failed(unit.outcome),
                    .keptQuiet = Failed(unit.outcome)};
    if (unit.panel) {
        event.fields.insert(QStringLiteral("bytes"), static_cast<qint64>(unit.panel->acknowledged));
        event.fields.insert(QStringLiteral("sha256"), delivery::AcknowledgedSha256(*unit.panel));
    }
    if (unit.backAfter >= 0)
        event.fields.insert(QStringLiteral("back_after"), unit.backAfter);
    return event;
}

// What the rollout does, told as events. It keeps what a later event needs of earlier ones: how each
// panel was taken for its unit, the restart, how long each panel has been quiet.
class Teller : public fleet::RolloutEvents
{
public:
    Teller(EventWriter& events, std::chrono::milliseconds stallLimit, const std::vector<fleet::UnitSpec>& units,
           std::map<QString, Took> took)
        : m_events(events), m_stallLimit(stallLimit), m_took(std::move(took))
    {
        for (const fleet::UnitSpec& unit : units)
            m_panelGiven[AddressText(unit.pcs)] = unit.panel.has_value();
    }

    // The `unit` objects of the units no event ended (never reached), in the order given.
    void TellTheRest(const std::vector<fleet::UnitReport>& results)
    {
        for (const fleet::UnitReport& unit : results)
            if (std::find(m_told.begin(), m_told.end(), unit.pcs) == m_told.end())
                m_events.Unit(UnitEventOf(unit));
    }

    // As `identify` reports its reads: the outcome and the identity text the PCS gave.
    void IdentityRead(const net::Ipv4& pcs, const QString& result, const QString& identity, std::int64_t ms) override
    {
        m_events.Identity(
            {.pcs = AddressText(pcs),
             .outcome = result,
             .identity = identity,
             .ms = static_cast<qint64>(ms),
             .confirmed = result == QLatin1String(link::IdentityResultName(link::IdentityResult::Confirmed))});
    }

    void ServerStarted(const net::Ipv4& local, std::uint16_t port, int error) override
    {
        m_events.ServerStarted(PanelText(local, port), error == 0);
    }

    void LoggedIn(const net::Ipv4& pcs, const net::Ipv4& local, std::uint16_t port, const QString& masked) override
    {
        m_events.Login({.pcs = AddressText(pcs), .local = PanelText(local, port), .masked = masked});
    }

    void PanelJoined(const net::Ipv4& pcs, const net::Ipv4& panel, std::uint16_t port) override
    {
        // How it was taken for this unit's panel, as the rollout binds panels.
        QJsonObject& evidence = m_evidence[AddressText(pcs)];
        evidence.insert(QStringLiteral("binding"), m_panelGiven[AddressText(pcs)] ? QStringLiteral("panel=")
                                                   : panel == pcs                 ? QStringLiteral("its own address")
                                                                  : QStringLiteral("the one login open"));
        evidence.insert(QStringLiteral("panel"), PanelText(panel, port));
        m_events.PanelJoined({.pcs = AddressText(pcs), .panel = PanelText(panel, port)});
    }

    void PanelRefused(const net::Ipv4& panel, std::uint16_t port, const QString& why) override
    {
        m_events.PanelRefused({.panel = PanelText(panel, port), .why = why});
    }

    void Progress(const std::vector<std::pair<net::Ipv4, delivery::PanelReport>>& panels, std::uint64_t size) override
    {
        // One row per panel still being fed: the terminal's display, or (--json) a `progress` object per panel
        // at most once a second. A panel that has acknowledged everything is told of by its `panel` object.
        // How long each panel has taken and acknowledged nothing, as the feed's stall limit counts it.
        const auto now = std::chrono::steady_clock::now();
        std::vector<ProgressRow> rows;
        rows.reserve(panels.size());
        for (const auto& [pcs, report] : panels) {
            if (report.acknowledged >= size)
                continue;
            const QString panel = PanelText(report.peer, report.peerPort);
            Motion& motion = m_motion[panel];
            if (motion.seen == std::chrono::steady_clock::time_point{} || motion.handed != report.handed ||
                motion.acknowledged != report.acknowledged)
                motion = {report.handed, report.acknowledged, now};
            ProgressRow row{AddressText(pcs), panel, report.acknowledged, size,
                            MegabytesPerSecond(report.acknowledged, report.seconds)};
            row.quietSeconds = std::chrono::duration<double>(now - motion.seen).count();
            row.stallLimit = std::chrono::duration<double>(m_stallLimit).count();
            rows.push_back(row);
        }
        m_events.Progress(rows);
    }

    void PanelEnded(const net::Ipv4& pcs, const delivery::PanelReport& report, std::uint64_t size) override
    {
        const session::PanelResult record =
            delivery::PanelRecord(report, AddressText(pcs), delivery::UnseenCount::Acknowledged);
        m_events.PanelEnded({.pcs = record.pcs,
                             .panel = record.panel,
                             .outcome = record.outcome,
                             .handed = report.handed,
                             .acknowledged = report.acknowledged,
                             .size = size,
                             .seconds = report.seconds,
                             .mbps = MegabytesPerSecond(report.acknowledged, report.seconds),
                             .sha256 = record.sha256,
                             .lost = report.end != delivery::PanelEnd::Acknowledged,
                             .unconfirmed = report.end == delivery::PanelEnd::Unconfirmed,
                             .record = record});
    }

    void Settled(const net::Ipv4& pcs, double seconds, bool restarted) override
    {
        // What showed the restart is the unit's restart_evidence, went_away_at, answered_at and
        // identity_after (the identity it gave then); a unit taken without one says so.
        QJsonObject& evidence = m_evidence[AddressText(pcs)];
        if (!restarted)
            evidence.insert(QStringLiteral("restart"), QStringLiteral("none seen (--settle-no-restart)"));
        evidence.insert(QStringLiteral("back_after"), seconds);
        m_events.Settled({.pcs = AddressText(pcs), .seconds = seconds, .restarted = restarted});
    }

    // Written and flushed as the unit ends, so that a reader has it long before the rollout is over. A
    // failed unit's line and object stay with --quiet.
    void UnitEnded(const fleet::UnitReport& unit) override
    {
        UnitEvent event = UnitEventOf(unit);
        session::UnitEnd end = EndOf(unit);
        // The evidence behind the outcome: the identity read before the login, its panel, the restart.
        QJsonObject evidence = m_evidence[event.pcs];
        if (!unit.identity.isEmpty())
            evidence.insert(QStringLiteral("identity"), unit.identity);
        if (unit.outcome == UnitOutcome::AlreadyUpdated) {
            const Took took = TookOf(unit);
            event.note = QStringLiteral("took this image at %1 in run %2; its identity confirmed, left alone")
                             .arg(took.time, took.run);
            evidence.insert(QStringLiteral("updated_at"), took.time);
            evidence.insert(QStringLiteral("updated_run"), took.run);
            event.fields.insert(QStringLiteral("updated_at"), took.time);
            event.fields.insert(QStringLiteral("updated_run"), took.run);
        }
        for (auto field = evidence.begin(); field != evidence.end(); ++field)
            end.evidence.insert(field.key(), field.value());
        event.record = end;
        m_events.Unit(event);
        m_told.push_back(unit.pcs);
    }

    // A unit's outcome as the session log keeps it.
    session::UnitEnd EndOf(const fleet::UnitReport& unit) const
    {
        session::UnitEnd end{AddressText(unit.pcs), QString::fromLatin1(fleet::UnitOutcomeName(unit.outcome))};
        if (unit.panel) {
            end.bytes = unit.panel->acknowledged;
            end.sha256 = delivery::AcknowledgedSha256(*unit.panel);
        }
        end.detail = OneLine(unit.detail);
        m_events.NameFirmware(end);
        // What showed the restart, and when the unit answered again.
        if (!unit.restartEvidence.isEmpty()) {
            end.evidence.insert(QStringLiteral("restart_evidence"), unit.restartEvidence);
            end.evidence.insert(QStringLiteral("went_away_at"), session::TimeText(unit.wentAwayAt));
        }
        if (unit.answeredAt.isValid()) {
            end.evidence.insert(QStringLiteral("answered_at"), session::TimeText(unit.answeredAt));
            end.evidence.insert(QStringLiteral("identity_after"), unit.identityAfter);
        }
        return end;
    }

    Took TookOf(const fleet::UnitReport& unit) const
    {
        const auto found = m_took.find(AddressText(unit.pcs));
        return found == m_took.end() ? Took{} : found->second;
    }

private:
    // What a panel had taken and acknowledged when last seen to move, and when.
    struct Motion
    {
        std::uint64_t handed = 0;
        std::uint64_t acknowledged = 0;
        std::chrono::steady_clock::time_point seen{};
    };

    EventWriter& m_events;
    std::chrono::milliseconds m_stallLimit;
    std::map<QString, Motion> m_motion; // per panel
    std::vector<net::Ipv4> m_told;      // the units whose `unit` object is out
    std::map<QString, Took> m_took;
    std::map<QString, bool> m_panelGiven;      // by PCS: the site gave its panel's address
    std::map<QString, QJsonObject> m_evidence; // by PCS, gathered as its steps happen
};

// The keys in force: the settings' and those of --trusted-key (each a key or a file holding one).
std::optional<approval::TrustedKeys> TrustedKeysOf(const QStringList& given, Report& report)
{
    approval::TrustedKeys keys = approval::ReadTrustedKeys();
    for (const QString& value : given) {
        const QByteArray text = value.trimmed().toUtf8();
        if (approval::ParsePublicKey(text).key) {
            approval::AddKeyText(keys, text, QStringLiteral("--trusted-key"));
            continue;
        }
        QFile file(value);
        if (!file.open(QIODevice::ReadOnly)) {
            report.Fail(QStringLiteral("--trusted-key: \"%1\" is neither a minisign public key nor a file that "
                                       "can be read (%2)")
                            .arg(value, file.errorString()),
                        kExitUsage);
            return std::nullopt;
        }
        approval::AddKeyText(keys, file.read(qint64{64} * 1024), QStringLiteral("--trusted-key %1").arg(value));
    }
    return keys;
}

// What this PC's session log says each unit last took: the version of its last approved image.
std::map<QString, std::array<std::uint32_t, 3>> LastSignedVersions()
{
    session::FleetReader reader;
    for (const QString& name : session::SessionLog::WithOlderFiles(Log().Path())) {
        QFile file(name);
        if (file.open(QIODevice::ReadOnly))
            reader.AddLog(file.readAll());
    }
    std::map<QString, std::array<std::uint32_t, 3>> versions;
    for (const session::FleetRow& row : reader.Rows())
        if (row.site != session::HostName()) // a unit is a PCS on its site: this PC's own records
            continue;
        else if (const auto version = approval::ParseClaims(row.lastSignedComment.toUtf8()).version)
            versions[row.pcs] = *version;
    return versions;
}

QString UserName()
{
    for (const char* name : {"USER", "USERNAME", "LOGNAME"})
        if (QString user = qEnvironmentVariable(name); !user.isEmpty())
            return user;
    return QStringLiteral("unknown");
}

// The options of update, declared once.
struct UpdateOptions
{
    PcsOptions pcs;
    QCommandLineOption firmware{QStringLiteral("firmware"), QStringLiteral("The firmware file to send."),
                                QStringLiteral("file")};
    QCommandLineOption sha256{QStringLiteral("sha256"),
                              QStringLiteral("The SHA-256 the firmware must have (64 hex digits): taken from the "
                                             "file as opened, the bytes that will be sent; any other is refused "
                                             "before any login."),
                              QStringLiteral("hex")};
    QCommandLineOption timeout{
        QStringLiteral("timeout"),
        QStringLiteral("How long to wait for each unit's panel to join (1-%1). Default 60.").arg(kLongestWait),
        QStringLiteral("seconds"), QStringLiteral("60")};
    QCommandLineOption settle{QStringLiteral("settle"),
                              QStringLiteral("How long to wait for each PCS to restart and answer again after its "
                                             "panel took the firmware (1-%1). Default 300.")
                                  .arg(kLongestWait),
                              QStringLiteral("seconds"), QStringLiteral("300")};
    QCommandLineOption stall{QStringLiteral("stall"),
                             QStringLiteral("How long a panel may take and acknowledge no byte before it is given "
                                            "up, for this run (1-%1). Default: the setting PanelStallSeconds, else "
                                            "120.")
                                 .arg(delivery::kMaxPanelStallSeconds),
                             QStringLiteral("seconds")};
    QCommandLineOption settleNoRestart{
        QStringLiteral("settle-no-restart"),
        QStringLiteral("A PCS that answers throughout counts as settled (for devices that apply firmware without a "
                       "restart).")};
    QCommandLineOption first{QStringLiteral("first"),
                             QStringLiteral("Update and settle this unit alone before any other."),
                             QStringLiteral("address")};
    // Up to the hard limit of descriptors, so that large groups fit.
    std::optional<std::uint64_t> descriptors = net::RaiseOpenFileLimit();
    int mostAtOnce = MostUnitsAtOnce(descriptors);
    QCommandLineOption parallel{QStringLiteral("parallel"), ParallelHelp(descriptors, mostAtOnce), QStringLiteral("n"),
                                QStringLiteral("1")};
    QCommandLineOption panelFromPcs{
        QStringLiteral("panel-from-pcs"),
        QStringLiteral("The site's panels connect from their PCS's own address: a unit without panel= is told its "
                       "panel by that address, so a group's logins go out back to back.")};
    QCommandLineOption maxFailures{
        QStringLiteral("max-failures"),
        QStringLiteral("Go on past this many failed units (a number, or a percentage of the units, rounded down), "
                       "counted over the whole rollout; one more ends it. A failed --first unit always does. "
                       "Default 0."),
        QStringLiteral("n|p%"), QStringLiteral("0")};
    QCommandLineOption skipUpdated{
        QStringLiteral("skip-updated"),
        QStringLiteral("Leave alone each unit whose latest outcome in the session log is \"updated\" with this "
                       "image: its identity is read, nothing is sent to it.")};
    QCommandLineOption logFile{QStringLiteral("log"),
                               QStringLiteral("With --skip-updated: read the outcomes from this session log (and "
                                              "its older files) instead of this PC's; repeatable."),
                               QStringLiteral("file")};
    QCommandLineOption trustedKey{
        QStringLiteral("trusted-key"),
        QStringLiteral("A minisign public key (the RW... line) or a .pub file whose signatures are trusted; "
                       "repeatable, besides TrustedKeys in the settings."),
        QStringLiteral("key|file")};
    QCommandLineOption signature{QStringLiteral("signature"),
                                 QStringLiteral("The firmware's minisign signature. Default FILE.minisig."),
                                 QStringLiteral("file")};
    QCommandLineOption checkImage{
        QStringLiteral("check-image"),
        QStringLiteral("Only check the firmware (with trusted keys: its signature) and end; no PCS is touched.")};
    QCommandLineOption allowDowngrade{
        QStringLiteral("allow-downgrade"),
        QStringLiteral("Send a signed image of a lower version than a unit last took (logged with the user).")};
    CommonOptions common;

    void AddTo(QCommandLineParser& parser) const
    {
        pcs.AddTo(parser);
        for (const auto* option :
             {&firmware, &sha256, &timeout, &settle, &settleNoRestart, &stall, &first, &parallel, &panelFromPcs,
              &maxFailures, &trustedKey, &signature, &allowDowngrade, &checkImage, &skipUpdated, &logFile})
            parser.addOption(*option);
        common.AddTo(parser);
    }

    // The options given at most once.
    std::vector<const QCommandLineOption*> SingleValue() const
    {
        return {&pcs.file, &firmware, &sha256, &timeout, &settle, &stall, &first, &parallel, &maxFailures, &signature};
    }
};

// The rollout the options ask for, before the image is opened.
struct Plan
{
    int timeoutSeconds = 0;
    int settleSeconds = 0;
    int parallelUnits = 1;
    std::optional<int> stallSeconds{};
    QString wanted{}; // --sha256, in lower case
    std::vector<fleet::UnitSpec> units{};
    std::size_t budget = 0; // of failed units
};

// Reads the options into `plan`; the exit code, with the reason reported, when one is not as it must be.
std::optional<int> ReadPlan(const QCommandLineParser& parser, const UpdateOptions& o, Report& report, Plan& plan)
{
    const std::optional<int> timeoutSeconds = NumberOption(parser, o.timeout, 1, kLongestWait, report);
    const std::optional<int> settleSeconds = NumberOption(parser, o.settle, 1, kLongestWait, report);
    const std::optional<int> parallelUnits = NumberOption(parser, o.parallel, 1, o.mostAtOnce, report);
    if (!timeoutSeconds || !settleSeconds || !parallelUnits)
        return kExitUsage;
    plan.timeoutSeconds = *timeoutSeconds;
    plan.settleSeconds = *settleSeconds;
    plan.parallelUnits = *parallelUnits;
    if (parser.isSet(o.stall) &&
        !(plan.stallSeconds = NumberOption(parser, o.stall, 1, delivery::kMaxPanelStallSeconds, report)))
        return kExitUsage;
    plan.wanted = parser.value(o.sha256).trimmed().toLower();
    static const QRegularExpression kHexDigest(QStringLiteral("^[0-9a-f]{64}$"));
    if (parser.isSet(o.sha256) && !kHexDigest.match(plan.wanted).hasMatch())
        return report.Fail(
            QStringLiteral("--sha256: \"%1\" is not a SHA-256 (64 hex digits)").arg(Printable(parser.value(o.sha256))),
            kExitUsage);
    PcsList list = CollectPcs(o.pcs.Values(parser), o.pcs.File(parser));
    if (!list.error.isEmpty())
        return report.Fail(list.error, kExitUsage);
    for (const QString& warning : list.warnings)
        report.Warning(warning);
    if (list.addresses.empty())
        return report.Fail(QStringLiteral("no PCS given (--pcs or --pcs-file)"), kExitUsage);
    std::vector<fleet::UnitSpec>& units = plan.units;
    for (std::size_t i = 0; i < list.addresses.size(); ++i) {
        fleet::UnitSpec unit{list.addresses[i], list.panels[i], list.panelPlaces[i]};
        if (!unit.panel && parser.isSet(o.panelFromPcs))
            unit.panel = unit.pcs;
        units.push_back(unit);
    }
    // The budget: N units, or P% of the rollout's units rounded down.
    {
        const QString text = parser.value(o.maxFailures).trimmed();
        const bool percent = text.endsWith(QLatin1Char('%'));
        bool ok = false;
        const int value = (percent ? text.chopped(1) : text).toInt(&ok);
        if (!ok || value < 0 || (percent && value > 100))
            return report.Fail(QStringLiteral("--max-failures: \"%1\" is neither a number of units from 0 nor a "
                                              "percentage from 0% to 100%")
                                   .arg(parser.value(o.maxFailures)),
                               kExitUsage);
        plan.budget = percent ? units.size() * static_cast<std::size_t>(value) / 100 : static_cast<std::size_t>(value);
    }
    if (parser.isSet(o.first)) {
        net::Ipv4 address{};
        const auto found =
            ParseAddress(parser.value(o.first), address)
                ? std::find_if(units.begin(), units.end(), [&](const auto& unit) { return unit.pcs == address; })
                : units.end();
        if (found == units.end())
            return report.Fail(QStringLiteral("--first: \"%1\" is not one of the PCS given").arg(parser.value(o.first)),
                               kExitUsage);
        // The named unit first, the others in the order given.
        std::rotate(units.begin(), found, found + 1);
    }
    if (parser.isSet(o.logFile) && !parser.isSet(o.skipUpdated))
        return report.Fail(QStringLiteral("--log goes with --skip-updated"), kExitUsage);
    return std::nullopt;
}

// The image of this rollout, opened once and judged, with what the rollout needs beside it.
struct ChosenImage
{
    delivery::Image image{};
    std::string accessCode{};
    std::optional<approval::Approval> approved{}; // with trusted keys
    session::Firmware fw{};
    QString fwText{};
};

// Opens and judges the image into `chosen`; the exit code, with the reason reported, when it cannot be sent.
std::optional<int> OpenFirmware(const QCommandLineParser& parser, const UpdateOptions& options, const QString& wanted,
                                Report& report, EventWriter& events, ChosenImage& chosen)
{
    const QCommandLineOption& firmware = options.firmware;
    const QCommandLineOption& sha256 = options.sha256;
    const QCommandLineOption& trustedKey = options.trustedKey;
    const QCommandLineOption& signature = options.signature;
    if (!parser.isSet(firmware))
        return report.Fail(QStringLiteral("no firmware given (--firmware)"), kExitUsage);
    // The one image of this rollout: opened once, held, and every unit fed from this open file.
    const QString path = QDir::toNativeSeparators(QFileInfo(parser.value(firmware)).absoluteFilePath());
    delivery::OpenedImage opened = delivery::OpenImage(path);
    delivery::Image& image = opened.image;
    if (opened.fault != delivery::FileFault::None)
        return report.Fail(OneLine(delivery::FileFaultText(path, opened.fault, opened.error)), kExitUsage);
    if (image.Length() == 0)
        return report.Fail(QStringLiteral("%1: the file is empty; no panel takes an empty image").arg(path),
                           kExitUsage);
    const std::optional<std::string> accessCode = StoredAccessCode(report);
    if (!accessCode)
        return kExitUsage;
    const std::optional<approval::TrustedKeys> keys = TrustedKeysOf(parser.values(trustedKey), report);
    if (!keys)
        return kExitUsage;
    // With trusted keys the image is judged on the open file, and its digest taken in the same pass:
    // the bytes approved are the bytes every panel's image is checked against.
    std::optional<approval::Approval> approved;
    if (keys->configured) {
        const QString signaturePath = parser.isSet(signature) ? QFileInfo(parser.value(signature)).absoluteFilePath()
                                                              : approval::SignaturePathFor(path);
        approved = keys->error.isEmpty() ? approval::ApproveImageAt(image.file, signaturePath, keys->keys)
                                         : approval::Refused(*keys);
    }
    if (!image.TakeDigest(approved ? approved->sha256 : QByteArray()) && (!approved || approved->approved))
        return report.Fail(
            QStringLiteral("%1: %2").arg(path, QString::fromStdString(net::ErrorText(net::LastFileError()))),
            kExitUsage);
    const QByteArray& digest = image.sha256;
    session::Firmware fw{image.name, path, image.Length(), QString::fromLatin1(digest)};
    if (approved) {
        fw.keyId = approved->keyId;
        fw.trustedComment = QString::fromUtf8(approved->trustedComment);
        fw.approved = approved->approved;
    }
    // The digest is of the open file every unit is fed from, so the one given is bound to the bytes sent
    // (an image that is not approved is refused for that first, below).
    if (parser.isSet(sha256) && (!approved || approved->approved) && QString::fromLatin1(digest) != wanted)
        return report.Fail(QStringLiteral("%1: its SHA-256 is %2, not the %3 given with --sha256; nothing sent")
                               .arg(path, QString::fromLatin1(digest), wanted),
                           kExitUsage);
    const QString fwText = QStringLiteral("%1, %2, sha256 %3").arg(fw.name, delivery::SizeText(fw.size), fw.sha256);
    if (approved && !approved->approved) {
        // Refused before the first login: no unit is touched.
        QString text = QStringLiteral("%1: not approved (%2): %3")
                           .arg(path, QLatin1String(approval::CheckName(approved->failed)), approved->why);
        if (approved->failed != approval::Check::UntrustedKey && approved->failed != approval::Check::NoSignature)
            text += QStringLiteral("; trusted keys: %1").arg(approved->expected.join(QStringLiteral(", ")));
        return events.ImageRefused({.firmware = fw,
                                    .check = QLatin1String(approval::CheckName(approved->failed)),
                                    .why = approved->why,
                                    .expected = approved->expected,
                                    .text = text,
                                    .exitCode = kExitImageRefused});
    }
    chosen = {std::move(image), *accessCode, approved, fw, fwText};
    return std::nullopt;
}

// --check-image: the image is readable (or approved), and no PCS is touched.
int CheckedOnly(const Plan& plan, const ChosenImage& image, EventWriter& events)
{
    QStringList untouched;
    for (const fleet::UnitSpec& unit : plan.units)
        untouched << AddressText(unit.pcs);
    events.Summary({.text = QStringLiteral("firmware %1; no PCS touched")
                                .arg(image.approved ? QStringLiteral("approved") : QStringLiteral("readable")),
                    .fields = {{QStringLiteral("units"), static_cast<int>(plan.units.size())},
                               {QStringLiteral("updated"), 0},
                               {QStringLiteral("failed"), 0},
                               {QStringLiteral("max_failures"), static_cast<qint64>(plan.budget)},
                               {QStringLiteral("not_reached"), QJsonArray::fromStringList(untouched)}},
                    .exitCode = kExitOk});
    return kExitOk;
}

fleet::RolloutOptions RolloutOptionsOf(const QCommandLineParser& parser, const UpdateOptions& o, const Plan& plan,
                                       const ChosenImage& image, const std::map<QString, Took>& took,
                                       EventWriter& events)
{
    fleet::RolloutOptions options;
    for (const fleet::UnitSpec& unit : plan.units)
        if (took.contains(AddressText(unit.pcs)))
            options.leaveAlone.push_back(unit.pcs);
    options.accessCode = image.accessCode;
    options.parallel = static_cast<std::size_t>(plan.parallelUnits);
    options.first = parser.isSet(o.first);
    options.panelWait = std::chrono::seconds(plan.timeoutSeconds);
    options.settle = std::chrono::seconds(plan.settleSeconds);
    options.settleNoRestart = parser.isSet(o.settleNoRestart);
    options.stallLimit = plan.stallSeconds ? std::chrono::milliseconds(std::chrono::seconds(*plan.stallSeconds))
                                           : delivery::ReadPanelStallLimit();
    options.connectWait = kPcsConnectWait;
    options.connectTries = kPcsConnectTries;
    options.maxFailures = plan.budget;
    options.stop = [] { return Interrupted(); };
    if (image.approved) {
        const approval::Claims claims = image.approved->claims;
        const auto versions = claims.version ? LastSignedVersions() : decltype(LastSignedVersions()){};
        const bool allow = parser.isSet(o.allowDowngrade);
        options.beforeLogin = [claims, versions, allow,
                               &events](const net::Ipv4& unit,
                                        const QString& identity) -> std::optional<std::pair<UnitOutcome, QString>> {
            const QString address = AddressText(unit);
            const auto last = versions.find(address);
            const approval::UnitJudgement judgement = approval::JudgeUnit(
                claims, identity, last == versions.end() ? std::nullopt : std::optional(last->second), allow);
            switch (judgement.verdict) {
            case approval::UnitVerdict::Approved:
                return std::nullopt;
            case approval::UnitVerdict::DowngradeAllowed:
                events.DowngradeAllowed(address, UserName(), judgement.why);
                return std::nullopt;
            case approval::UnitVerdict::WrongDevice:
                return std::make_pair(UnitOutcome::WrongDevice, judgement.why);
            case approval::UnitVerdict::DowngradeRefused:
                return std::make_pair(UnitOutcome::DowngradeRefused, judgement.why);
            }
            return std::nullopt;
        };
    }
    return options;
}

// Every unit's end, the summary line and the `summary` object; returns the exit code.
int EndRollout(const std::vector<fleet::UnitReport>& results, std::size_t budget, Teller& teller, EventWriter& events)
{
    int exitCode = kExitOk;
    int updated = 0;
    int failed = 0;
    std::uint64_t firstFailure = 0; // the order in which it ended
    QStringList notReached;
    QStringList leftAlone;
    std::vector<session::UnitEnd> ends;
    for (const fleet::UnitReport& unit : results) {
        ends.push_back(teller.EndOf(unit));
        const QString text = AddressText(unit.pcs);
        if (unit.outcome == UnitOutcome::Updated)
            ++updated;
        if (unit.outcome == UnitOutcome::AlreadyUpdated)
            leftAlone << text;
        if (unit.outcome == UnitOutcome::NotReached)
            notReached << text;
        // The exit code is that of the unit that failed first.
        if (ExitCodeOf(unit.outcome) != kExitOk) {
            ++failed;
            if (firstFailure == 0 || unit.ended < firstFailure) {
                firstFailure = unit.ended;
                exitCode = ExitCodeOf(unit.outcome);
            }
        }
    }
    teller.TellTheRest(results);
    // A stop request wins over what it cut short.
    if (Interrupted())
        exitCode = kExitInterrupted;
    QString summary = QStringLiteral("updated %1 of %2 unit(s)").arg(updated).arg(results.size());
    if (!leftAlone.isEmpty())
        summary += QStringLiteral("; already updated, left alone: %1").arg(leftAlone.join(QStringLiteral(", ")));
    if (failed > 0 || budget > 0)
        summary += QStringLiteral("; %1 failed (%2 allowed)").arg(failed).arg(budget);
    if (!notReached.isEmpty())
        summary += QStringLiteral("; not reached, left untouched: %1").arg(notReached.join(QStringLiteral(", ")));
    // The head: the digest of the run's last record, to keep elsewhere and check with report --verify --head.
    events.Summary({.text = summary,
                    .textLogged = true,
                    .withHead = true,
                    .units = ends,
                    .fields = {{QStringLiteral("units"), static_cast<int>(results.size())},
                               {QStringLiteral("updated"), updated},
                               {QStringLiteral("already_updated"), static_cast<int>(leftAlone.size())},
                               {QStringLiteral("failed"), failed},
                               {QStringLiteral("max_failures"), static_cast<qint64>(budget)},
                               {QStringLiteral("not_reached"), QJsonArray::fromStringList(notReached)}},
                    .exitCode = exitCode});
    return exitCode;
}

} // namespace

int RunUpdate(const QStringList& args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Logs in to each PCS and hands the firmware to the operator panel that joins for it."));
    const UpdateOptions options;
    options.AddTo(parser);
    if (const std::optional<int> leave =
            ParseArguments(parser, QStringLiteral("update"), args, QString::fromUtf8(kUsage),
                           QString::fromUtf8(kExamples) + QLatin1Char('\n') + PcsConnectRule() + QLatin1Char('\n'),
                           options.SingleValue()))
        return *leave;

    Report report(QStringLiteral("update"), options.common.Read(parser));
    EventWriter events(report, Log());
    session::LogRunStarted(Log(), report.Command(), QCoreApplication::applicationVersion());
    Plan plan;
    if (const std::optional<int> leave = ReadPlan(parser, options, report, plan))
        return *leave;
    ChosenImage image;
    if (const std::optional<int> leave = OpenFirmware(parser, options, plan.wanted, report, events, image))
        return *leave;
    events.Firmware({image.fw, image.fwText});
    if (parser.isSet(options.checkImage))
        return CheckedOnly(plan, image, events);

    // Read before any unit is touched; a log that cannot be read stops the run (nothing is assumed updated).
    std::map<QString, Took> took;
    if (parser.isSet(options.skipUpdated)) {
        QString error;
        took =
            AlreadyUpdated(parser.isSet(options.logFile) ? parser.values(options.logFile) : QStringList{Log().Path()},
                           image.fw.sha256, error);
        if (!error.isEmpty())
            return report.Fail(QStringLiteral("--skip-updated: %1").arg(error), kExitUsage);
    }
    const fleet::RolloutOptions rollout = RolloutOptionsOf(parser, options, plan, image, took, events);
    Teller teller(events, rollout.stallLimit, plan.units, took);
    const std::vector<fleet::UnitReport> results = fleet::RunRollout(plan.units, image.image, rollout, teller);
    return EndRollout(results, plan.budget, teller, events);
}

} // namespace tarnel::cli
