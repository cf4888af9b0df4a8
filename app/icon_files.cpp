// Build-time helper: writes the program icon as PNG files for the desktop's
// icon theme, from the same drawing the window uses.
//   tarnel-icon-files OUTDIR SIZE...   writes OUTDIR/SIZE.png for each size
#include "app_icon.h"

#include <QDir>
#include <QString>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || std::find(tarnel::kAppIconSizes.begin(), tarnel::kAppIconSizes.end(), size) ==
                       tarnel::kAppIconSizes.end()) {
            std::fprintf(stderr, "the icon is not drawn at size %s\n", argv[i]);
            return 1;
        }
        const QString path = outDir + QStringLiteral("/%1.png").arg(size);
        if (!tarnel::AppIconImage(size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
