/*
 * Starts the program and passes control to the command named by the first argument. Run sets up
 * what the commands share before it looks at that argument: the application object, the handling
 * of a closed pipe, and the names and format that decide which settings file is read. Help and
 * version are answered on the spot; a command gets the arguments after its name, and its return
 * value becomes the exit code of the process. A missing or unknown command ends with the usage
 * code.
 */
#include "cli_common.h"
#include "commands.h"
#include "terminal.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>

namespace tarnel::cli {
namespace {

const char* const kGeneralHelp =
    "Usage: tarnel-cli <command> [options]\n"
    "\n"
    "Scripted work on power conversion systems (PCS) with the libraries of the Tarnel window.\n"
    "The access code comes from the window's setting, never from the command line.\n"
    "Every outcome is also appended to the session log: on Linux $XDG_STATE_HOME/tarnel/session.log\n"
    "(~/.local/state/tarnel/session.log when XDG_STATE_HOME is unset), on Windows\n"
    "%LOCALAPPDATA%\\tarnel\\session.log; older lines move to session.log.1 to .3.\n"
    "\n"
    "Commands:\n"
    "  identify   connect to each PCS and read its identity\n"
    "  update     log in to each PCS and hand the firmware to its operator panel\n"
    "  batch      write a parameter file into a PCS, as the window's batch setting does\n"
    "  report     one row per PCS from session logs: its last firmware, outcome and identity\n"
    "\n"
    "Options:\n"
    "  -h, --help     Displays this help and exits; 'tarnel-cli <command> --help' for a command.\n"
    "  -v, --version  Displays the version and exits.\n"
    "\n"
    "Common command options:\n"
    "  --pcs <address>     a PCS address; repeatable, or a comma-separated list\n"
    "  --pcs-file <file>   PCS addresses, one per line; '#' starts a comment\n"
    "  --parallel <n>      how many PCS at once (identify, update)\n"
    "  --json              one JSON object per line, as each event happens (schema: README)\n"
    "  --quiet             only the summary, errors and failed units\n"
    "\n"
    "Examples:\n"
    "  tarnel-cli identify --pcs 192.168.1.11,192.168.1.12\n"
    "  tarnel-cli identify --pcs-file site.txt --json\n"
    "  tarnel-cli batch --pcs 192.168.1.11 --file default.ini --verify\n"
    "  tarnel-cli update --pcs-file site.txt --firmware pcs.bin\n"
    "  tarnel-cli report site1.log site2.log --csv\n"
    "\n";

void Print(std::FILE* stream, const QString& text)
{
    WriteText(stream, text);
}

int Run(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A reader of the output that goes away (`| head`) must not end a rollout mid-transfer.
    IgnoreBrokenPipe();
    // PROJECT_VERSION must be defined as a string literal, since QStringLiteral takes nothing
    // else. The commands log this version as their run starts.
    QCoreApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION));
    // The window's settings file, so the access code is the one the window uses.
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnel"));
    QCoreApplication::setApplicationName(QStringLiteral("Tarnel"));
    // The format and the two names above have to be in place before the first default QSettings
    // object is made, because it picks its file from them.
    QSettings::setDefaultFormat(QSettings::IniFormat);

    QStringList args = QCoreApplication::arguments();
    // The first argument is the program's own name.
    args.removeFirst();
    // Even a run that cannot start reports in JSON when --json was asked for.
    const auto fail = [&args](const QString& command, const QString& text) {
        Report report(command, {args.contains(QStringLiteral("--json")), false});
        return report.Fail(text + QStringLiteral("\nTry 'tarnel-cli --help' for more information."), kExitUsage);
    };
    if (args.isEmpty())
        return fail({}, QStringLiteral("a command is needed (identify, update, batch or report)"));
    // Taken off the list, so that `args` holds only what follows the command.
    const QString command = args.takeFirst();
    // Only the first word is looked at here: `identify --help` goes on to RunIdentify and its own
    // parser.
    if (command == QLatin1String("-h") || command == QLatin1String("--help") || command == QLatin1String("help")) {
        Print(stdout, QString::fromUtf8(kGeneralHelp) + ExitCodeHelp());
        return kExitOk;
    }
    if (command == QLatin1String("-v") || command == QLatin1String("--version")) {
        Print(stdout, QStringLiteral("tarnel-cli %1\n").arg(QStringLiteral(PROJECT_VERSION)));
        return kExitOk;
    }
    // Comes before any command runs, since identify and update poll Interrupted() to end in good
    // order.
    CatchInterrupt();
    if (command == QLatin1String("identify"))
        return RunIdentify(args);
    if (command == QLatin1String("batch"))
        return RunBatch(args);
    if (command == QLatin1String("update"))
        return RunUpdate(args);
    if (command == QLatin1String("report"))
        return RunReport(args);
    return fail(command, QStringLiteral("unknown command \"%1\"").arg(command));
}

} // namespace
} // namespace tarnel::cli

int main(int argc, char** argv)
{
    return tarnel::cli::Run(argc, argv);
}
