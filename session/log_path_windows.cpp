#include "session_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <windows.h>

namespace tarnel::session {

QString DefaultLogPath()
{
    // The user's local application data, where Windows keeps what belongs to this machine only.
    QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty())
        local = QDir::homePath() + QStringLiteral("/AppData/Local");
    return QDir::fromNativeSeparators(local) + QStringLiteral("/tarnel/session.log");
}

const QString& UserName()
{
    static const QString name = [] {
        wchar_t buffer[257];
        DWORD size = 257;
        if (GetUserNameW(buffer, &size) && size > 0)
            return QString::fromWCharArray(buffer, static_cast<int>(size - 1));
        return qEnvironmentVariable("USERNAME");
    }();
    return name;
}

// A named mutex per log, shared by every process of this session that writes it: a file lock would not
// hold across the rename of a rotation.
LogLock::LogLock(const QString& path) : m_handle(0)
{
    const QByteArray key =
        QCryptographicHash::hash(QFileInfo(path).absoluteFilePath().toLower().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    const QString name = QStringLiteral("Local\\tarnel-log-") + QString::fromLatin1(key);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(name.utf16()));
    if (mutex == nullptr)
        return;
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    m_handle = reinterpret_cast<std::intptr_t>(mutex);
}

LogLock::~LogLock()
{
    if (m_handle != 0) {
        HANDLE mutex = reinterpret_cast<HANDLE>(m_handle);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
}

} // namespace tarnel::session
