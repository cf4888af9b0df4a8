#include "session_log.h"

#include <QDir>

namespace tarnel::session {

QString DefaultLogPath()
{
    // The user's local application data, where Windows keeps what belongs to this machine only.
    QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty())
        local = QDir::homePath() + QStringLiteral("/AppData/Local");
    return QDir::fromNativeSeparators(local) + QStringLiteral("/tarnel/session.log");
}

} // namespace tarnel::session
