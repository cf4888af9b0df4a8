#include "events.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel::session {

namespace {

const char* ServerResultName(ServerResult result)
{
    switch (result) {
    case ServerResult::Started:
        return "started";
    case ServerResult::AlreadyServing:
        return "already serving";
    case ServerResult::SocketLayerFailed:
        return "socket layer failed";
    case ServerResult::CreateFailed:
        return "create failed";
    case ServerResult::ListenFailed:
        return "listen failed";
    }
    return "unknown";
}

void AddFirmware(QJsonObject& fields, const Firmware& firmware)
{
    fields.insert(QStringLiteral("firmware"), firmware.name);
    fields.insert(QStringLiteral("path"), firmware.path);
    if (firmware.size >= 0)
        fields.insert(QStringLiteral("size"), static_cast<qint64>(firmware.size));
    if (!firmware.sha256.isEmpty())
        fields.insert(QStringLiteral("sha256"), firmware.sha256);
    if (firmware.approved) {
        fields.insert(QStringLiteral("key_id"), firmware.keyId);
        fields.insert(QStringLiteral("trusted_comment"), firmware.trustedComment);
        fields.insert(QStringLiteral("approved"), *firmware.approved);
    }
}

void AddPcs(QJsonObject& fields, const QString& pcs)
{
    if (!pcs.isEmpty())
        fields.insert(QStringLiteral("pcs"), pcs);
}

QJsonObject UnitFields(const UnitEnd& unit)
{
    QJsonObject fields{{QStringLiteral("pcs"), unit.pcs}, {QStringLiteral("outcome"), unit.outcome}};
    if (unit.bytes) {
        fields.insert(QStringLiteral("bytes"), static_cast<qint64>(*unit.bytes));
        fields.insert(QStringLiteral("sha256"), unit.sha256);
    }
    if (!unit.detail.isEmpty())
        fields.insert(QStringLiteral("detail"), unit.detail);
    for (auto field = unit.evidence.begin(); field != unit.evidence.end(); ++field)
        fields.insert(field.key(), field.value());
    return fields;
}

} // namespace

QString Endpoint(const QString& address, std::uint16_t port)
{
    return address + QLatin1Char(':') + QString::number(port);
}

void LogBox(SessionLog& log, const QString& text, const QString& pcs)
{
    QJsonObject fields{{QStringLiteral("text"), text}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("box"), fields);
}

void LogStatus(SessionLog& log, const QString& text, const QString& pcs)
{
    QJsonObject fields{{QStringLiteral("text"), text}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("status"), fields);
}

void LogServerStarted(SessionLog& log, const QString& address, bool restart, ServerResult result, const QString& pcs)
{
    QJsonObject fields{{QStringLiteral("address"), address},
                       {QStringLiteral("restart"), restart},
                       {QStringLiteral("result"), QLatin1String(ServerResultName(result))}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("server-started"), fields);
}

void LogPanelJoined(SessionLog& log, const QString& pcs, const QString& panel)
{
    QJsonObject fields{{QStringLiteral("panel"), panel}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("panel-joined"), fields);
}

void LogPanelLost(SessionLog& log, const QString& pcs, const QString& panel, std::uint64_t bytes)
{
    QJsonObject fields{{QStringLiteral("panel"), panel}, {QStringLiteral("bytes"), static_cast<qint64>(bytes)}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("panel-lost"), fields);
}

void LogLoginSent(SessionLog& log, const QString& pcs, const QString& maskedLine)
{
    QJsonObject fields{{QStringLiteral("text"), maskedLine}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("login-sent"), fields);
}

void LogFirmwareChosen(SessionLog& log, const Firmware& firmware, const QString& text, const QString& error)
{
    QJsonObject fields;
    // Inserting an existing key replaces its value, so the keys added below must differ from those
    // AddFirmware uses.
    AddFirmware(fields, firmware);
    fields.insert(QStringLiteral("text"), text);
    if (!error.isEmpty())
        fields.insert(QStringLiteral("error"), error);
    log.Write(QStringLiteral("firmware-chosen"), fields);
}

void LogImageRefused(SessionLog& log, const Firmware& firmware, const QString& check, const QString& text,
                     const QStringList& expected)
{
    QJsonObject fields;
    AddFirmware(fields, firmware);
    fields.insert(QStringLiteral("check"), check);
    fields.insert(QStringLiteral("text"), text);
    fields.insert(QStringLiteral("expected_keys"), QJsonArray::fromStringList(expected));
    log.Write(QStringLiteral("image-refused"), fields);
}

void LogDowngradeAllowed(SessionLog& log, const QString& pcs, const QString& user, const QString& text)
{
    QJsonObject fields{{QStringLiteral("user"), user}, {QStringLiteral("text"), text}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("downgrade-allowed"), fields);
}

void LogTransferEnded(SessionLog& log, const QString& pcs, const Firmware& firmware, const QString& outcome,
                      const std::vector<PanelResult>& panels)
{
    QJsonObject fields;
    AddFirmware(fields, firmware);
    AddPcs(fields, pcs);
    fields.insert(QStringLiteral("outcome"), outcome);
    QJsonArray list;
    for (const PanelResult& panel : panels) {
        QJsonObject entry{{QStringLiteral("panel"), panel.panel},
                          {QStringLiteral("bytes"), static_cast<qint64>(panel.bytes)},
                          {QStringLiteral("outcome"), panel.outcome},
                          {QStringLiteral("sha256"), panel.sha256}};
        AddPcs(entry, panel.pcs);
        list.append(entry);
    }
    fields.insert(QStringLiteral("panels"), list);
    log.Write(QStringLiteral("transfer-ended"), fields);
}

void LogIdentity(SessionLog& log, const QString& pcs, const QString& result, qint64 ms, const QString& identity)
{
    QJsonObject fields{{QStringLiteral("result"), result}, {QStringLiteral("ms"), ms}};
    AddPcs(fields, pcs);
    if (!identity.isEmpty())
        fields.insert(QStringLiteral("identity"), identity);
    log.Write(QStringLiteral("identity"), fields);
}

void LogBatchEnded(SessionLog& log, const QString& pcs, const QString& result, int confirmed, const QString& text)
{
    QJsonObject fields{
        {QStringLiteral("result"), result}, {QStringLiteral("confirmed"), confirmed}, {QStringLiteral("text"), text}};
    AddPcs(fields, pcs);
    log.Write(QStringLiteral("batch-ended"), fields);
}

void LogRunStarted(SessionLog& log, const QString& command, const QString& version)
{
    log.Write(QStringLiteral("run-started"),
              {{QStringLiteral("command"), command}, {QStringLiteral("version"), version}});
}

void LogUnitEnded(SessionLog& log, const UnitEnd& unit)
{
    log.Write(QStringLiteral("unit-ended"), UnitFields(unit));
}

void LogRunEnded(SessionLog& log, const QString& command, const std::vector<UnitEnd>& units, int exitCode)
{
    QJsonArray list;
    for (const UnitEnd& unit : units)
        list.append(UnitFields(unit));
    log.Write(
        QStringLiteral("run-ended"),
        {{QStringLiteral("command"), command}, {QStringLiteral("units"), list}, {QStringLiteral("exit"), exitCode}});
}

} // namespace tarnel::session
