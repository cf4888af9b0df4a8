/*
 * Turns session events into named records with JSON fields and passes each to SessionLog::Write.
 * Each Log function builds its own fields and writes one record, so records are handed over in the
 * order of the calls and nothing is kept here between them. Both firmware events share
 * AddFirmware, which gives them the same keys for the file.
 */
#include "events.h"

#include <QJsonArray>
#include <QJsonObject>

namespace tarnel::session {

namespace {

// These words go into the log as they stand, so changing one changes what a reader of the log must
// match.
const char* ServerResultName(ServerResult result)
{
    switch (result) {
    case ServerResult::Started:
        return "started";
    case ServerResult::AlreadyServing:
        return "already-serving";
    case ServerResult::SocketLayerFailed:
        return "socket-layer-failed";
    case ServerResult::CreateFailed:
        return "create-failed";
    case ServerResult::ListenFailed:
        return "listen-failed";
    }
    // Reached by a value outside the listed cases; a new enumerator needs its own case or it is
    // logged as this.
    return "unknown";
}

// Name and path go in even when empty. A negative size or an empty sha256 leaves its key out,
// while a size of 0 is written.
void AddFirmware(QJsonObject& fields, const Firmware& firmware)
{
    fields.insert(QStringLiteral("firmware"), firmware.name);
    fields.insert(QStringLiteral("path"), firmware.path);
    if (firmware.size >= 0)
        fields.insert(QStringLiteral("size"), static_cast<qint64>(firmware.size));
    if (!firmware.sha256.isEmpty())
        fields.insert(QStringLiteral("sha256"), firmware.sha256);
}

} // namespace

void LogBox(SessionLog& log, const QString& text, const QString& pcs)
{
    QJsonObject fields{{QStringLiteral("text"), text}};
    // Without a pcs the key is absent rather than empty.
    if (!pcs.isEmpty())
        fields.insert(QStringLiteral("pcs"), pcs);
    log.Write(QStringLiteral("box"), fields);
}

void LogStatus(SessionLog& log, const QString& text)
{
    log.Write(QStringLiteral("status"), {{QStringLiteral("text"), text}});
}

void LogServerStarted(SessionLog& log, const QString& address, bool restart, ServerResult result)
{
    log.Write(QStringLiteral("server-started"), {{QStringLiteral("address"), address},
                                                 {QStringLiteral("restart"), restart},
                                                 {QStringLiteral("result"), QLatin1String(ServerResultName(result))}});
}

void LogPanelJoined(SessionLog& log, const QString& panel)
{
    log.Write(QStringLiteral("panel-joined"), {{QStringLiteral("panel"), panel}});
}

void LogPanelLost(SessionLog& log, const QString& panel, std::uint64_t bytes)
{
    // QJsonValue holds signed 64-bit integers, so the unsigned count is converted; counts below
    // 2^63 keep their value.
    log.Write(QStringLiteral("panel-lost"),
              {{QStringLiteral("panel"), panel}, {QStringLiteral("bytes"), static_cast<qint64>(bytes)}});
}

void LogLoginSent(SessionLog& log, const QString& pcs, const QString& maskedLine)
{
    // The line is written as passed in: masking has to be done before the call.
    log.Write(QStringLiteral("login-sent"), {{QStringLiteral("pcs"), pcs}, {QStringLiteral("text"), maskedLine}});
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

void LogTransferEnded(SessionLog& log, const Firmware& firmware, const QString& outcome,
                      const std::vector<PanelResult>& panels)
{
    QJsonObject fields;
    AddFirmware(fields, firmware);
    fields.insert(QStringLiteral("outcome"), outcome);
    // Keeps the order of the vector; with no panels the record still carries an empty list.
    QJsonArray list;
    for (const PanelResult& panel : panels)
        list.append(QJsonObject{{QStringLiteral("panel"), panel.panel},
                                {QStringLiteral("bytes"), static_cast<qint64>(panel.bytes)},
                                {QStringLiteral("outcome"), panel.outcome}});
    // Inserted after the loop because the object takes the array as it is at that moment; later
    // appends would not reach it.
    fields.insert(QStringLiteral("panels"), list);
    log.Write(QStringLiteral("transfer-ended"), fields);
}

void LogIdentity(SessionLog& log, const QString& pcs, const QString& result, qint64 ms)
{
    log.Write(QStringLiteral("identity"),
              {{QStringLiteral("pcs"), pcs}, {QStringLiteral("result"), result}, {QStringLiteral("ms"), ms}});
}

void LogBatchEnded(SessionLog& log, const QString& pcs, const QString& result, int confirmed, const QString& text)
{
    // All four keys are present in each record, even when a text is empty, unlike the optional
    // keys above.
    log.Write(QStringLiteral("batch-ended"), {{QStringLiteral("pcs"), pcs},
                                              {QStringLiteral("result"), result},
                                              {QStringLiteral("confirmed"), confirmed},
                                              {QStringLiteral("text"), text}});
}

} // namespace tarnel::session
