#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <functional>

namespace tarnel::session {

// session.log in $XDG_STATE_HOME/tarnel, or in ~/.local/state/tarnel when that is unset or empty;
// on Windows in %LOCALAPPDATA%\tarnel.
QString DefaultLogPath();

// The id of this process's run, made once: every line of every log of the process carries it, and
// tarnel-cli's JSON output names the same id.
const QString& RunId();
// The name of this machine, as every line carries it.
const QString& HostName();
// ISO 8601 with milliseconds and the offset from UTC, also when that is zero: 2026-12-16T12:07:16.123+01:00.
QString TimeText(const QDateTime& local);

// The session log: every outcome appended as one compact JSON line with its
// time and event name. A log that cannot be written never stops the tool: the
// first failure is reported once through the warning, later ones are silent.
class SessionLog
{
public:
    static constexpr qint64 kDefaultRotateLimit = qint64{10} * 1024 * 1024;
    static constexpr int kOldFiles = 3;

    // Before a line would take the file past `rotateLimit` bytes, the file
    // becomes PATH.1 (.1 becomes .2, .2 becomes .3, the oldest is dropped).
    explicit SessionLog(QString path = DefaultLogPath(), qint64 rotateLimit = kDefaultRotateLimit);

    // Called once, with the reason, at the first write that fails.
    void SetWarning(std::function<void(const QString& reason)> warning);

    // Appends {"time": ..., "event": event, "run": RunId(), "host": HostName(), ...fields}; false when it could
    // not be written.
    bool Write(const QString& event, const QJsonObject& fields = {});

    const QString& Path() const { return m_path; }

private:
    // Empty when the line was written, else the reason it was not.
    QString Append(const QByteArray& bytes) const;
    void Rotate() const;

    QString m_path;
    qint64 m_rotateLimit;
    QMutex m_mutex; // lines may come from any thread
    std::function<void(const QString&)> m_warning;
    bool m_warned = false;
};

} // namespace tarnel::session
