#include "app_icon.h"
#include "command_line.h"
#include "delivery/update_server.h"
#include "message_boxes.h"
#include "shown_probe.h"
#include "tarnel_dlg.h"
#include "window_platform.h"

#include <QApplication>
#include <QFileInfo>
#include <QSettings>

namespace tarnel {
namespace {

int Run(int argc, char** argv)
{
    const QString title = QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName();

    // The command line is read before any window system is touched, so --help
    // and --version work without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLineOutcome outcome = ParseCommandLine(arguments, title, QStringLiteral(PROJECT_VERSION));
    if (outcome.action != CommandLineOutcome::Action::OpenWindow) {
        PrintAnswer(outcome.text, outcome.action != CommandLineOutcome::Action::Answer);
        return outcome.exitCode;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION));
    // Where the access code setting lives: an ini file in the user's configuration folder, on every platform.
    QApplication::setOrganizationName(QStringLiteral("Tarnel"));
    QApplication::setApplicationName(QStringLiteral("Tarnel"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QApplication::setWindowIcon(MakeAppIcon());
    // Installed, the program's own folder is no place the operator can put default.ini into.
    MoveToWritableWorkingFolder();
    SetAppTitle(title);
    // Logout, Ctrl-C and a closed terminal end the program; a panel then sees
    // an error unless it holds a whole image, never a clean end of a cut one.
    delivery::EndOnTerminationSignals();

    int exitCode = 0;
    {
        CTarnelDlg dialog;
        CloseWhenShownIfAsked(dialog);
        dialog.exec();
        exitCode = dialog.ExitCode();
    }
    return exitCode;
}

} // namespace
} // namespace tarnel

int main(int argc, char** argv)
{
    return tarnel::Run(argc, argv);
}
