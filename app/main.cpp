#include "app_icon.h"
#include "delivery/update_server.h"
#include "message_boxes.h"
#include "tarnel_dlg.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION));
    QApplication::setWindowIcon(MakeAppIcon());
    SetAppTitle(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());

    int exitCode = 0;
    {
        CTarnelDlg dialog;
        dialog.exec();
        exitCode = dialog.ExitCode();
    }
    delivery::CloseAllServers();
    return exitCode;
}
