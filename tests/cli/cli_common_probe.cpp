// Drives tarnel-cli's shared output and settings as a process of its own, so that a test can give it a
// pseudo-terminal, a pipe or a settings file:
//
//   cli_common_probe progress PANELS STEPS MS [--json] [--quiet]
//       feeds PANELS made-up panels in STEPS steps, MS apart (all reach 100% at the last step), through
//       Report::Progress, then writes the result line "done" and a summary.
//   cli_common_probe access-code [--json]
//       prints the stored access code StoredAccessCode gives, or ends as it makes a command end.
#include "cli/cli_common.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSettings>
#include <QStringList>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace tarnel::cli;

int Progress(const QStringList& args, ReportOptions options)
{
    const int panels = args.value(2).toInt();
    const int steps = args.value(3).toInt();
    const int ms = args.value(4).toInt();
    Report report(QStringLiteral("update"), options);
    constexpr std::uint64_t kSize = std::uint64_t{48} << 20;
    std::vector<ProgressRow> rows(static_cast<std::size_t>(panels));
    for (int step = 1; step <= steps; ++step) {
        for (int i = 0; i < panels; ++i) {
            ProgressRow& row = rows[static_cast<std::size_t>(i)];
            // The widest addresses there are, so that every line is as long as it gets.
            row.pcs = QStringLiteral("127.255.255.%1").arg(200 + i);
            row.panel = QStringLiteral("127.255.255.%1:65535").arg(200 + i);
            row.size = kSize;
            row.bytes = kSize * static_cast<std::uint64_t>(step) / static_cast<std::uint64_t>(steps);
            row.mbps = 123.4 + i;
        }
        report.Progress(rows);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    report.Result(QStringLiteral("done"));
    report.Summary({{QStringLiteral("units"), panels},
                    {QStringLiteral("updated"), panels},
                    {QStringLiteral("not_reached"), QJsonArray()}},
                   kExitOk);
    return kExitOk;
}

int AccessCode(ReportOptions options)
{
    Report report(QStringLiteral("update"), options);
    const std::optional<std::string> code = StoredAccessCode(report);
    if (!code)
        return kExitUsage;
    report.Result(QString::fromStdString(*code));
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The window's settings file, as tarnel-cli reads it.
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnel"));
    QCoreApplication::setApplicationName(QStringLiteral("Tarnel"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    const QStringList args = QCoreApplication::arguments();
    const ReportOptions options{args.contains(QStringLiteral("--json")), args.contains(QStringLiteral("--quiet"))};
    if (args.value(1) == QLatin1String("progress"))
        return Progress(args, options);
    if (args.value(1) == QLatin1String("access-code"))
        return AccessCode(options);
    return 64;
}
