#include "cli_common.h"
#include "commands.h"

namespace tarnel::cli {

int RunBatch(const QStringList& args)
{
    Q_UNUSED(args);
    Report(false).Error(QStringLiteral("batch is not built yet"));
    return kExitFailure;
}

} // namespace tarnel::cli
