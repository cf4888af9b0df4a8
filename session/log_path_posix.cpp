#include "session_log.h"

#include <QDir>

namespace tarnel::session {

QString DefaultLogPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/tarnel/session.log");
}

} // namespace tarnel::session
