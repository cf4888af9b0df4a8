#include "cli_common.h"
#include "commands.h"

namespace tarnel::cli {

int RunUpdate(const QStringList& args)
{
    Q_UNUSED(args);
    Report(false).Error(QStringLiteral("update is not built"));
    return kExitFailure;
}

} // namespace tarnel::cli
