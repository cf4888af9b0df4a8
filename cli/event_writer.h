#pragma once

#include "cli_common.h"
#include "session/events.h"
#include "session/session_log.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// What the commands tell as they run: each event is one value, and one function writes it to every place
// it goes (the text output, the JSON stream, the session log), so that the three never tell it apart.
namespace tarnel::cli {

// One identity read of a PCS.
struct IdentityEvent
{
    QString pcs{};
    QString outcome{};  // link::ProbeResultName: the read's name, or "refused" when no connection was made
    QString identity{}; // the text the PCS gave, as a report shows it (IdentityText)
    qint64 ms = 0;      // the round trip
    bool confirmed = false;
};

// The image a rollout sends, once it is opened and judged.
struct FirmwareEvent
{
    session::Firmware firmware{};
    QString text{}; // "NAME, SIZE, sha256 HEX", as the window's line names it
};

// An image refused before the first login: not approved by any trusted key. No unit is touched.
struct ImageRefusedEvent
{
    session::Firmware firmware{};
    QString check{};        // approval::CheckName of the check it failed
    QString why{};          // the reason, in the check's words
    QStringList expected{}; // the trusted keys' ids
    QString text{};         // the error line
    int exitCode = kExitOk;
};

struct LoginEvent
{
    QString pcs{};
    QString local{};  // where its panel is to connect: the update server's endpoint
    QString masked{}; // the masked line that stands for the login string
};

struct PanelJoinedEvent
{
    QString pcs{};
    QString panel{}; // its endpoint
};

// A connection to the update server that no unit could take, closed and fed nothing.
struct PanelRefusedEvent
{
    QString panel{};
    QString why{};
};

// What one panel got of the image.
struct PanelEndEvent
{
    QString pcs{};
    QString panel{};
    QString outcome{}; // delivery::PanelEndName
    std::uint64_t handed = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t size = 0; // of the image
    double seconds = 0;
    double mbps = 0;          // the rate of what it acknowledged, MB/s
    QString sha256{};         // of the bytes acknowledged; empty when none were
    bool lost = false;        // it did not acknowledge the whole image
    bool unconfirmed = false; // handed everything, and this system cannot tell what it acknowledged
    // Its entry in the transfer-ended record, as delivery::PanelRecord makes it for both front ends.
    session::PanelResult record{};
};

// A PCS that answers again after its panel took the image.
struct SettledEvent
{
    QString pcs{};
    double seconds = 0;
    bool restarted = false; // seen to restart, not only answering throughout
};

// What became of one unit: its `unit` object, and for a unit that ended while the run went on its line
// and its unit-ended record.
struct UnitEvent
{
    QString pcs{};
    QString outcome{};
    QString detail{};       // why, on one line; empty when nothing is to be said
    QString identity{};     // the identity it gave; empty when none was read
    bool failed = false;    // its line is a result line
    bool keptQuiet = false; // its object is written with --quiet too
    QJsonObject fields{};   // the command's own fields of the `unit` object
    QString note{};         // said after the outcome and the detail on its line
    // Its line and the unit-ended record, when the unit ended while the run goes on; none: the object only.
    std::optional<session::UnitEnd> record{};
};

// One step of a batch with one pair.
enum class BatchStep
{
    Write,
    Verify, // read back after the batch
    DryRun, // listed, not sent
};

struct BatchWriteEvent
{
    QString pcs{}; // empty when none was given (a dry run)
    BatchStep step = BatchStep::Write;
    int line = 0; // of the register
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
    QString outcome{};                   // "acknowledged", "verified", "not sent", a refusal's name, ...
    std::optional<std::uint16_t> read{}; // Verify: what was read back; none when no answer came
    // DryRun: the file's numbers as the reading took them, and what it changes against the file's text.
    std::int32_t fileReg = 0;
    std::int32_t fileValue = 0;
    QStringList notes{};
};

// The end of a batch, in the window's words.
struct BatchEndEvent
{
    QString pcs{};
    QString result{}; // link::BatchResultName, or link::kBatchRefusedName
    int confirmed = 0;
    QString text{};    // the window's message (it may repeat a line of the file)
    bool shown = true; // false: the command tells the end as an error of its own
};

// The run's last words: its summary line (when it has one), the run's end in the log and the `summary` object.
struct SummaryEvent
{
    QString text{};          // the summary line; empty: none
    bool textLogged = false; // the line is a status line of the log as well
    bool runEnded = true;    // the log records the run's end
    bool withHead = false;   // the `summary` object names the log's head: the digest of the run's last record
    std::vector<session::UnitEnd> units{};
    QJsonObject fields{}; // of the `summary` object
    int exitCode = kExitOk;
};

class EventWriter
{
public:
    EventWriter(Report& report, session::SessionLog& log) : m_report(report), m_log(log) {}

    // `listed`: the read is a line of the command's listing (identify), and one that did not confirm the
    // identity keeps its line and object with --quiet.
    void Identity(const IdentityEvent& event, bool listed = false);
    // Also the image that later panel and unit events name.
    void Firmware(const FirmwareEvent& event);
    // The update server at `endpoint` listens (`started`), or could not be made to.
    void ServerStarted(const QString& endpoint, bool started);
    // The refusal, the run's end in the log and the `error` object; returns the exit code.
    int ImageRefused(const ImageRefusedEvent& event);
    // The operator allowed a downgrade for `pcs`: `user` the system's user name, `why` the versions.
    void DowngradeAllowed(const QString& pcs, const QString& user, const QString& why);
    void Login(const LoginEvent& event);
    void PanelJoined(const PanelJoinedEvent& event);
    void PanelRefused(const PanelRefusedEvent& event);
    void Progress(std::span<const ProgressRow> rows);
    void PanelEnded(const PanelEndEvent& event);
    void Settled(const SettledEvent& event);
    void Unit(const UnitEvent& event);
    void BatchWrite(const BatchWriteEvent& event);
    void BatchEnded(const BatchEndEvent& event);
    void Summary(const SummaryEvent& event);
    // A result line of the command's own, kept as a status record of the log too.
    void Status(const QString& text, const QString& pcs = {});
    void Error(const QString& text);

    // The unit-ended record's fields that name the image (the one of the last Firmware event).
    void NameFirmware(session::UnitEnd& end) const;

private:
    Report& m_report;
    session::SessionLog& m_log;
    session::Firmware m_firmware{};
};

} // namespace tarnel::cli
