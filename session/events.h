#pragma once

#include "session_log.h"

#include <QString>

#include <cstdint>
#include <vector>

// The events of the session log, one function each, so that every front end
// names them and their fields alike.
namespace tarnel::session {

// A message box the tool showed; `pcs` names the unit it concerns, when one does.
void LogBox(SessionLog& log, const QString& text, const QString& pcs = {});
// A status line the tool made itself.
void LogStatus(SessionLog& log, const QString& text);

enum class ServerResult
{
    Started,
    AlreadyServing,
    SocketLayerFailed,
    CreateFailed,
    ListenFailed,
};
void LogServerStarted(SessionLog& log, const QString& address, bool restart, ServerResult result);

void LogPanelJoined(SessionLog& log, const QString& panel);
void LogPanelLost(SessionLog& log, const QString& panel, std::uint64_t bytes);

// The masked line that stands for the login string; the login itself is never logged.
void LogLoginSent(SessionLog& log, const QString& pcs, const QString& maskedLine);

struct Firmware
{
    QString name;
    QString path;
    std::int64_t size = -1; // -1: unknown
    QString sha256;         // empty: unknown
};
// `text` is the line shown, `error` why the file could not be read (empty when it was).
void LogFirmwareChosen(SessionLog& log, const Firmware& firmware, const QString& text, const QString& error = {});

struct PanelResult
{
    QString panel;
    std::uint64_t bytes = 0;
    QString outcome; // "handed" or "lost"
};
void LogTransferEnded(SessionLog& log, const Firmware& firmware, const QString& outcome,
                      const std::vector<PanelResult>& panels);

// One identity read of a PCS: `result` as the tool reported it ("confirmed", "other device", "no answer",
// "refused"), `ms` the round trip (connect and read).
void LogIdentity(SessionLog& log, const QString& pcs, const QString& result, qint64 ms);

void LogBatchEnded(SessionLog& log, const QString& pcs, const QString& result, int confirmed, const QString& text);

} // namespace tarnel::session
