#include "session_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

#include <utility>

namespace tarnel::session {

// Qt would write "Z" for a zero offset.
QString TimeText(const QDateTime& local)
{
    const int offset = local.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char(offset < 0 ? '-' : '+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

namespace {

// A JSON string literal, quotes and escapes included.
QByteArray JsonString(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact); // ["..."]
    return array.mid(1, array.size() - 2);
}

} // namespace

const QString& RunId()
{
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id;
}

const QString& HostName()
{
    static const QString name = QSysInfo::machineHostName();
    return name;
}

SessionLog::SessionLog(QString path, qint64 rotateLimit) : m_path(std::move(path)), m_rotateLimit(rotateLimit) {}

void SessionLog::SetWarning(std::function<void(const QString& reason)> warning)
{
    const QMutexLocker lock(&m_mutex);
    m_warning = std::move(warning);
}

bool SessionLog::Write(const QString& event, const QJsonObject& fields)
{
    // Time, event, run and host first, so that a reader of the file sees them at once;
    // the fields follow as QJsonObject orders them.
    QJsonObject rest = fields;
    for (const char* key : {"time", "event", "run", "host"})
        rest.remove(QLatin1String(key));
    QByteArray bytes = "{\"time\":" + JsonString(TimeText(QDateTime::currentDateTime())) +
                       ",\"event\":" + JsonString(event) + ",\"run\":" + JsonString(RunId()) +
                       ",\"host\":" + JsonString(HostName());
    const QByteArray tail = QJsonDocument(rest).toJson(QJsonDocument::Compact); // {...}
    bytes += rest.isEmpty() ? QByteArray("}") : "," + tail.mid(1);
    bytes += '\n';

    std::function<void(const QString&)> warning;
    QString reason;
    {
        const QMutexLocker lock(&m_mutex);
        reason = Append(bytes);
        if (reason.isEmpty())
            return true;
        if (m_warned)
            return false;
        m_warned = true;
        warning = m_warning;
    }
    // Outside the lock: the owner may write again from its warning.
    if (warning)
        warning(reason);
    return false;
}

QString SessionLog::Append(const QByteArray& bytes) const
{
    const QFileInfo info(m_path);
    if (!info.dir().exists() && !QDir().mkpath(info.absolutePath()))
        return QStringLiteral("its folder %1 cannot be made").arg(QDir::toNativeSeparators(info.absolutePath()));
    if (info.isFile() && info.size() > 0 && info.size() + bytes.size() > m_rotateLimit)
        Rotate();
    // Opened and closed for every line: nothing is lost when the tool ends
    // abruptly, and a line costs one small write.
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return file.errorString();
    if (file.write(bytes) != bytes.size() || !file.flush())
        return file.errorString();
    file.close();
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return {};
}

void SessionLog::Rotate() const
{
    const auto old = [this](int n) { return m_path + QLatin1Char('.') + QString::number(n); };
    QFile::remove(old(kOldFiles));
    for (int n = kOldFiles - 1; n >= 1; --n)
        QFile::rename(old(n), old(n + 1));
    QFile::rename(m_path, old(1));
}

} // namespace tarnel::session
