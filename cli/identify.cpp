#include "cli_common.h"
#include "commands.h"

namespace tarnel::cli {

int RunIdentify(const QStringList& args)
{
    Q_UNUSED(args);
    Report(false).Error(QStringLiteral("identify is not built yet"));
    return kExitFailure;
}

} // namespace tarnel::cli
