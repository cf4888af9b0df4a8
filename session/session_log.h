#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstdint>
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
// The operating-system user this process runs as.
const QString& UserName();
// ISO 8601 with milliseconds and the offset from UTC, also when that is zero: 2026-12-16T12:07:16.123+01:00.
QString TimeText(const QDateTime& local);

// The digest by which a record is chained: the SHA-256 (hex) of its line, without the line's end.
QByteArray RecordDigest(const QByteArray& line);

// Held while one record is appended: a writer in another process (the window beside tarnel-cli) waits, so
// that records of both go in whole and each names the one before it.
class LogLock
{
public:
    explicit LogLock(const QString& path);
    ~LogLock();
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

private:
    std::intptr_t m_handle;
};

// The session log: every outcome appended as one compact JSON line, a record, with its time, event name, run
// and host. Each record carries `prev`, the digest of the record before it in the log (across a rotation, of
// the last record of the file it rotated from), so that a changed, removed or inserted line breaks the chain.
// Every line is whole: a write that fails is taken back to the last whole line, and the next record that can
// be written is preceded by a `log-gap` record that says how many were lost and why. A log that cannot be
// written never stops the tool: the first failure of each outage is reported through the warning.
class SessionLog
{
public:
    static constexpr qint64 kDefaultRotateLimit = qint64{10} * 1024 * 1024;
    static constexpr int kOldFiles = 3;

    // Before a line would take the file past `rotateLimit` bytes, the file
    // becomes PATH.1 (.1 becomes .2, .2 becomes .3, the oldest is dropped).
    explicit SessionLog(QString path = DefaultLogPath(), qint64 rotateLimit = kDefaultRotateLimit);

    // PATH.n, one of the older files (1 to kOldFiles).
    static QString OldFile(const QString& path, int n);
    // The log at `path` and its older files beside it (PATH.3, .2, .1, PATH), oldest first, those that exist.
    static QStringList WithOlderFiles(const QString& path);

    // Called with the system's reason at the first write that fails, and again at the first failure after
    // writing worked again.
    void SetWarning(std::function<void(const QString& reason)> warning);

    // Appends {"time": ..., "event": event, "run": RunId(), "host": HostName(), ...fields, "prev": ...}; false
    // when it could not be written.
    bool Write(const QString& event, const QJsonObject& fields = {});

    const QString& Path() const { return m_path; }
    // The digest of the last record this log wrote: the head of its chain. Empty before the first.
    QByteArray Head() const;

    // The line of one record, without its end: the keys time, event, run and host lead, `prev` ends it.
    static QByteArray Record(const QString& time, const QString& event, const QJsonObject& fields,
                             const QByteArray& prev);

private:
    // Empty when the record was written, else the reason it was not.
    QString Append(const QString& event, const QJsonObject& fields);
    void Rotate() const;

    QString m_path;
    qint64 m_rotateLimit;
    mutable QMutex m_mutex; // lines may come from any thread
    std::function<void(const QString&)> m_warning;
    bool m_warned = false;
    int m_lost = 0;       // records not written since the last one that was
    QString m_lostSince;  // the time of the first of them
    QString m_lostReason; // why
    QByteArray m_head;
};

} // namespace tarnel::session
