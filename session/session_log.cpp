#include "session_log.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <memory>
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

QByteArray RecordDigest(const QByteArray& line)
{
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex();
}

namespace {

// A JSON string literal, quotes and escapes included.
QByteArray JsonString(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact); // ["..."]
    return array.mid(1, array.size() - 2);
}

// Where the last line of the first `size` bytes of `file` begins and ends (its end without the '\n'); the
// whole part of the file ends after `whole` bytes (a cut line after it is not whole).
struct Tail
{
    QByteArray lastLine; // empty when the file holds no whole line
    qint64 whole = 0;
};

Tail ReadTail(QFile& file, qint64 size)
{
    constexpr qint64 kBlock = qint64{64} * 1024;
    Tail tail;
    QByteArray seen; // the end of the file, read backwards a block at a time
    qint64 from = size;
    qint64 lastEnd = -1; // offset of the last '\n' in the file
    while (from > 0) {
        const qint64 start = std::max<qint64>(0, from - kBlock);
        if (!file.seek(start))
            return tail;
        const QByteArray block = file.read(from - start);
        if (block.size() != from - start)
            return tail;
        seen.prepend(block);
        from = start;
        const qsizetype end = lastEnd < 0 ? seen.lastIndexOf('\n') : lastEnd - from;
        if (end < 0)
            continue;
        lastEnd = from + end;
        const qsizetype begin = end == 0 ? -1 : seen.lastIndexOf('\n', end - 1);
        if (begin >= 0 || from == 0) {
            tail.whole = lastEnd + 1;
            tail.lastLine = seen.mid(begin + 1, end - begin - 1);
            return tail;
        }
    }
    return tail; // no '\n' at all: nothing in it is whole
}

// The last whole line of the file at `path`; empty when there is none or it cannot be read.
QByteArray LastLineOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return ReadTail(file, file.size()).lastLine;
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

QString SessionLog::OldFile(const QString& path, int n)
{
    return path + QLatin1Char('.') + QString::number(n);
}

QStringList SessionLog::WithOlderFiles(const QString& path)
{
    QStringList files;
    for (int n = kOldFiles; n >= 1; --n)
        if (QFileInfo(OldFile(path, n)).isFile())
            files << OldFile(path, n);
    if (QFileInfo(path).isFile())
        files << path;
    return files;
}

void SessionLog::SetWarning(std::function<void(const QString& reason)> warning)
{
    const QMutexLocker lock(&m_mutex);
    m_warning = std::move(warning);
}

QByteArray SessionLog::Head() const
{
    const QMutexLocker lock(&m_mutex);
    return m_head;
}

QByteArray SessionLog::Record(const QString& time, const QString& event, const QJsonObject& fields,
                              const QByteArray& prev)
{
    // Time, event, run and host first, so that a reader of the file sees them at once; the fields follow as
    // QJsonObject orders them, and `prev` ends the line.
    QJsonObject rest = fields;
    for (const char* key : {"time", "event", "run", "host", "prev"})
        rest.remove(QLatin1String(key));
    QByteArray bytes = "{\"time\":" + JsonString(time) + ",\"event\":" + JsonString(event) +
                       ",\"run\":" + JsonString(RunId()) + ",\"host\":" + JsonString(HostName());
    const QByteArray tail = QJsonDocument(rest).toJson(QJsonDocument::Compact); // {...}
    if (!rest.isEmpty())
        bytes += "," + tail.mid(1, tail.size() - 2);
    return bytes + ",\"prev\":" + JsonString(QString::fromLatin1(prev)) + "}";
}

bool SessionLog::Write(const QString& event, const QJsonObject& fields)
{
    std::function<void(const QString&)> warning;
    QString reason;
    {
        const QMutexLocker lock(&m_mutex);
        reason = Append(event, fields);
        if (reason.isEmpty()) {
            m_warned = false;
            return true;
        }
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

QString SessionLog::Append(const QString& event, const QJsonObject& fields)
{
    const QString time = TimeText(QDateTime::currentDateTime());
    const auto lost = [&](const QString& why) {
        if (m_lost++ == 0)
            m_lostSince = time;
        m_lostReason = why;
        return why;
    };
    const QFileInfo info(m_path);
    if (!info.dir().exists() && !QDir().mkpath(info.absolutePath()))
        return lost(QStringLiteral("its folder %1 cannot be made").arg(QDir::toNativeSeparators(info.absolutePath())));
    // Other processes append to the same log: one record at a time, each chained to the one before it.
    const LogLock processes(m_path);
    // Opened and closed for every record: nothing is lost when the tool ends abruptly, and a record costs
    // one small write. Unbuffered, so that a failed write says why at once.
    auto file = std::make_unique<QFile>(m_path);
    if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return lost(file->errorString());
    qint64 size = file->size();
    Tail tail = ReadTail(*file, size);
    int cut = 0;
    if (tail.whole < size) {
        // A line cut by a tool that ended while writing it: taken back to the last whole line.
        if (!file->resize(tail.whole))
            return lost(file->errorString());
        size = tail.whole;
        cut = 1;
    }
    if (size == 0)
        tail.lastLine = LastLineOf(OldFile(m_path, 1)); // the chain goes on from the file it rotated from
    QByteArray prev = tail.lastLine.isEmpty() ? QByteArray() : RecordDigest(tail.lastLine);

    QByteArray bytes;
    if (m_lost > 0 || cut > 0) {
        QJsonObject gap{{QStringLiteral("lost"), m_lost + cut}};
        if (m_lost > 0) {
            gap.insert(QStringLiteral("since"), m_lostSince);
            gap.insert(QStringLiteral("reason"), m_lostReason);
        }
        if (cut > 0)
            gap.insert(QStringLiteral("cut"), cut);
        const QByteArray record = Record(time, QStringLiteral("log-gap"), gap, prev);
        prev = RecordDigest(record);
        bytes += record + '\n';
    }
    const QByteArray record = Record(time, event, fields, prev);
    bytes += record + '\n';

    if (size > 0 && size + bytes.size() > m_rotateLimit) {
        file.reset();
        Rotate();
        file = std::make_unique<QFile>(m_path);
        if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            return lost(file->errorString());
        size = file->size();
    }
    if (!file->isSequential() && !file->seek(size)) // a device (/dev/full) has no place to seek
        return lost(file->errorString());
    errno = 0;
    if (file->write(bytes) != bytes.size()) {
        // The system's own reason: Qt's text for a short write is "Unknown error".
        const int error = errno;
        const QString why = error != 0 ? qt_error_string(error) : file->errorString();
        file->resize(size); // the part that went in is taken back: every line stays whole
        return lost(why);
    }
    m_lost = 0;
    m_head = RecordDigest(record);
    return {};
}

void SessionLog::Rotate() const
{
    QFile::remove(OldFile(m_path, kOldFiles));
    for (int n = kOldFiles - 1; n >= 1; --n)
        QFile::rename(OldFile(m_path, n), OldFile(m_path, n + 1));
    QFile::rename(m_path, OldFile(m_path, 1));
}

} // namespace tarnel::session
