#include "event_writer.h"

#include <QJsonArray>
#include <QJsonValue>

namespace tarnel::cli {

void EventWriter::Identity(const IdentityEvent& event, bool listed)
{
    session::LogIdentity(m_log, event.pcs, event.outcome, event.ms, event.identity);
    if (listed) {
        QString line = QStringLiteral("%1  %2  %3 ms").arg(event.pcs, -15).arg(event.outcome, -12).arg(event.ms);
        if (!event.identity.isEmpty())
            line += QStringLiteral("  \"%1\"").arg(event.identity);
        if (event.confirmed)
            m_report.Line(line);
        else
            m_report.Result(line);
    }
    m_report.Object({{QStringLiteral("type"), QStringLiteral("identity")},
                     {QStringLiteral("pcs"), event.pcs},
                     {QStringLiteral("outcome"), event.outcome},
                     {QStringLiteral("identity"), event.identity},
                     {QStringLiteral("ms"), event.ms}},
                    listed && !event.confirmed);
}

void EventWriter::Firmware(const FirmwareEvent& event)
{
    const session::Firmware& fw = event.firmware;
    m_firmware = fw;
    session::LogFirmwareChosen(m_log, fw, event.text);
    m_report.Line(QStringLiteral("firmware %1").arg(event.text));
    if (fw.approved)
        m_report.Line(
            QStringLiteral("firmware signed by key %1, trusted comment \"%2\"").arg(fw.keyId, fw.trustedComment));
    // Before any unit is touched, so that a script knows the image every `panel` and `unit` digest is of.
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("firmware")},
                       {QStringLiteral("name"), fw.name},
                       {QStringLiteral("path"), fw.path},
                       {QStringLiteral("size"), static_cast<qint64>(fw.size)},
                       {QStringLiteral("sha256"), fw.sha256}};
    if (fw.approved) {
        object.insert(QStringLiteral("key_id"), fw.keyId);
        object.insert(QStringLiteral("trusted_comment"), fw.trustedComment);
        object.insert(QStringLiteral("approved"), *fw.approved);
    }
    m_report.Object(object);
}

void EventWriter::ServerStarted(const QString& endpoint, bool started)
{
    session::LogServerStarted(m_log, endpoint, false,
                              started ? session::ServerResult::Started : session::ServerResult::CreateFailed);
}

void EventWriter::DowngradeAllowed(const QString& pcs, const QString& user, const QString& why)
{
    session::LogDowngradeAllowed(m_log, pcs, user, why);
    m_report.Line(QStringLiteral("%1: downgrade allowed by %2: %3").arg(pcs, user, why));
}

void EventWriter::Login(const LoginEvent& event)
{
    session::LogLoginSent(m_log, event.pcs, event.masked);
    m_report.Line(QStringLiteral("%1: identity confirmed, login sent (%2); waiting for its panel at %3")
                      .arg(event.pcs, event.masked, event.local));
    m_report.Object({{QStringLiteral("type"), QStringLiteral("login")},
                     {QStringLiteral("pcs"), event.pcs},
                     {QStringLiteral("local"), event.local},
                     {QStringLiteral("masked"), event.masked}});
}

void EventWriter::PanelJoined(const PanelJoinedEvent& event)
{
    session::LogPanelJoined(m_log, event.pcs, event.panel);
    m_report.Line(QStringLiteral("%1: panel %2 joined").arg(event.pcs, event.panel));
}

void EventWriter::PanelRefused(const PanelRefusedEvent& event)
{
    const QString text =
        QStringLiteral("a connection from %1 was closed and fed nothing: %2").arg(event.panel, event.why);
    session::LogStatus(m_log, text);
    m_report.Line(text);
    m_report.Object({{QStringLiteral("type"), QStringLiteral("panel")},
                     {QStringLiteral("panel"), event.panel},
                     {QStringLiteral("outcome"), QStringLiteral("refused")},
                     {QStringLiteral("detail"), event.why}});
}

void EventWriter::Progress(std::span<const ProgressRow> rows)
{
    m_report.Progress(rows);
}

void EventWriter::PanelEnded(const PanelEndEvent& event)
{
    session::LogTransferEnded(m_log, event.pcs, m_firmware, event.outcome, {event.record});
    if (event.lost)
        session::LogPanelLost(m_log, event.pcs, event.panel, event.acknowledged);
    if (event.unconfirmed)
        m_report.Line(QStringLiteral("%1: panel %2 %3: handed all %4 bytes in %5 s; this system cannot tell what "
                                     "it acknowledged")
                          .arg(event.pcs, event.panel, event.outcome)
                          .arg(event.handed)
                          .arg(event.seconds, 0, 'f', 2));
    else if (event.acknowledged == 0)
        m_report.Line(QStringLiteral("%1: panel %2 %3: nothing of %4 bytes acknowledged in %5 s")
                          .arg(event.pcs, event.panel, event.outcome)
                          .arg(event.size)
                          .arg(event.seconds, 0, 'f', 2));
    else {
        // The digest is of the bytes acknowledged: the image's only when that is all of it.
        QString digest;
        if (!event.sha256.isEmpty())
            digest = (event.acknowledged == event.size ? QStringLiteral(", sha256 %1")
                                                       : QStringLiteral(", sha256 of those bytes %1"))
                         .arg(event.sha256);
        m_report.Line(QStringLiteral("%1: panel %2 %3: %4 of %5 bytes in %6 s, %7 MB/s%8")
                          .arg(event.pcs, event.panel, event.outcome)
                          .arg(event.acknowledged)
                          .arg(event.size)
                          .arg(event.seconds, 0, 'f', 2)
                          .arg(event.mbps, 0, 'f', 1)
                          .arg(digest));
    }
    m_report.Object({{QStringLiteral("type"), QStringLiteral("panel")},
                     {QStringLiteral("pcs"), event.pcs},
                     {QStringLiteral("panel"), event.panel},
                     {QStringLiteral("outcome"), event.outcome},
                     {QStringLiteral("bytes"), static_cast<qint64>(event.acknowledged)},
                     {QStringLiteral("size"), static_cast<qint64>(event.size)},
                     {QStringLiteral("seconds"), event.seconds},
                     {QStringLiteral("mbps"), event.mbps},
                     {QStringLiteral("sha256"), event.sha256}});
}

void EventWriter::Settled(const SettledEvent& event)
{
    const QString text = event.restarted ? QStringLiteral("%1: restarted and answers again after %2 s")
                                         : QStringLiteral("%1: answers after %2 s");
    m_report.Line(text.arg(event.pcs).arg(event.seconds, 0, 'f', 1));
}

void EventWriter::Unit(const UnitEvent& event)
{
    if (event.record) {
        // A detail that begins with the outcome's word says it once.
        QString text = event.detail.isEmpty() ? QStringLiteral("%1: %2").arg(event.pcs, event.outcome)
                       : event.detail.startsWith(event.outcome + QLatin1Char(' '))
                           ? QStringLiteral("%1: %2").arg(event.pcs, event.detail)
                           : QStringLiteral("%1: %2: %3").arg(event.pcs, event.outcome, event.detail);
        if (!event.note.isEmpty())
            text += QStringLiteral(": ") + event.note;
        if (event.failed)
            m_report.Result(text);
        else
            m_report.Line(text);
        session::LogStatus(m_log, text, event.pcs);
        session::LogUnitEnded(m_log, *event.record);
    }
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("unit")},
                       {QStringLiteral("pcs"), event.pcs},
                       {QStringLiteral("outcome"), event.outcome}};
    if (!event.identity.isEmpty())
        object.insert(QStringLiteral("identity"), event.identity);
    if (!event.detail.isEmpty())
        object.insert(QStringLiteral("detail"), event.detail);
    for (auto field = event.fields.begin(); field != event.fields.end(); ++field)
        object.insert(field.key(), field.value());
    m_report.Object(object, event.keptQuiet);
}

void EventWriter::BatchWrite(const BatchWriteEvent& event)
{
    QJsonObject object{{QStringLiteral("type"), QStringLiteral("batch-write")},
                       {QStringLiteral("line"), event.line},
                       {QStringLiteral("register"), event.reg},
                       {QStringLiteral("value"), event.value},
                       {QStringLiteral("outcome"), event.outcome}};
    if (!event.pcs.isEmpty())
        object.insert(QStringLiteral("pcs"), event.pcs);
    switch (event.step) {
    case BatchStep::Write:
        object.insert(QStringLiteral("step"), QStringLiteral("write"));
        break;
    case BatchStep::Verify:
        object.insert(QStringLiteral("step"), QStringLiteral("verify"));
        object.insert(QStringLiteral("read"), event.read ? QJsonValue(*event.read) : QJsonValue());
        break;
    case BatchStep::DryRun: {
        object.insert(QStringLiteral("step"), QStringLiteral("dry run"));
        QString text = QStringLiteral("register %1  value %2  (lines %3-%4)")
                           .arg(event.reg)
                           .arg(event.value)
                           .arg(event.line)
                           .arg(event.line + 1);
        if (!event.notes.isEmpty())
            text += QStringLiteral("  ") + event.notes.join(QStringLiteral("; "));
        m_report.Result(text);
        object.insert(QStringLiteral("file_register"), event.fileReg);
        object.insert(QStringLiteral("file_value"), event.fileValue);
        object.insert(QStringLiteral("notes"), QJsonArray::fromStringList(event.notes));
        break;
    }
    }
    m_report.Object(object);
}

void EventWriter::BatchEnded(const BatchEndEvent& event)
{
    session::LogBatchEnded(m_log, event.pcs, event.result, event.confirmed, event.text);
    // The log keeps the window's message as it is; the terminal gets it shown escaped.
    if (event.shown)
        m_report.Result(QStringLiteral("%1  %2").arg(event.pcs, Printable(event.text)));
}

void EventWriter::Summary(const SummaryEvent& event)
{
    if (!event.text.isEmpty())
        m_report.Result(event.text);
    if (event.textLogged)
        session::LogStatus(m_log, event.text);
    if (event.runEnded)
        session::LogRunEnded(m_log, m_report.Command(), event.units, event.exitCode);
    QJsonObject fields = event.fields;
    // Taken once the run's end is written, to keep elsewhere and check with report --verify --head.
    if (event.withHead)
        fields.insert(QStringLiteral("head"), QString::fromLatin1(m_log.Head()));
    m_report.Summary(fields, event.exitCode);
}

void EventWriter::Status(const QString& text, const QString& pcs)
{
    session::LogStatus(m_log, text, pcs);
    m_report.Result(text);
}

int EventWriter::ImageRefused(const ImageRefusedEvent& event)
{
    session::LogImageRefused(m_log, event.firmware, event.check, event.why, event.expected);
    session::LogRunEnded(m_log, m_report.Command(), {}, event.exitCode);
    QJsonObject fields{{QStringLiteral("check"), event.check},
                       {QStringLiteral("expected_keys"), QJsonArray::fromStringList(event.expected)}};
    if (!event.firmware.keyId.isEmpty())
        fields.insert(QStringLiteral("key_id"), event.firmware.keyId);
    return m_report.Fail(event.text, event.exitCode, fields);
}

void EventWriter::Error(const QString& text)
{
    m_report.Error(text);
}

void EventWriter::NameFirmware(session::UnitEnd& end) const
{
    end.firmware = m_firmware.name;
    end.firmwareSha256 = m_firmware.sha256;
}

} // namespace tarnel::cli
