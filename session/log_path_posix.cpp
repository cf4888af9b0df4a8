#include "session_log.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnel::session {

QString DefaultLogPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/tarnel/session.log");
}

const QString& UserName()
{
    static const QString name = [] {
        if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr)
            return QString::fromLocal8Bit(entry->pw_name);
        return QStringLiteral("uid %1").arg(geteuid());
    }();
    return name;
}

// The log's folder is locked, not the file: the file is renamed when it rotates, and a lock on it would
// not hold across that. A folder needs no room on a full disk.
LogLock::LogLock(const QString& path)
    : m_handle(::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_CLOEXEC))
{
    if (m_handle >= 0)
        while (::flock(static_cast<int>(m_handle), LOCK_EX) != 0 && errno == EINTR) {
        }
}

LogLock::~LogLock()
{
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle)); // the lock goes with the descriptor
}

} // namespace tarnel::session
