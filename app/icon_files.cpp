// Build-time helper: writes the program icon as PNG files for the desktop's
// icon theme, or as the Windows icon file of the executables, from the same
// drawing the window uses.
//   tarnel-icon-files OUTDIR SIZE...         writes OUTDIR/SIZE.png for each size
//   tarnel-icon-files --ico FILE SIZE...     writes one .ico holding every size
#include "app_icon.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool IsDrawnSize(int size)
{
    return std::find(tarnel::kAppIconSizes.begin(), tarnel::kAppIconSizes.end(), size) != tarnel::kAppIconSizes.end();
}

void PutLittleEndian(QByteArray& out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An .ico file whose images are PNGs (read by every Windows since Vista): a 6-byte
// header, one 16-byte entry per image, then the images.
int WriteIco(const QString& path, const std::vector<int>& sizes)
{
    std::vector<QByteArray> images;
    for (const int size : sizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!tarnel::AppIconImage(size).save(&buffer, "PNG"))
            return 1;
        images.push_back(png);
    }
    QByteArray out;
    PutLittleEndian(out, 0, 2);
    PutLittleEndian(out, 1, 2); // an icon
    PutLittleEndian(out, static_cast<quint32>(images.size()), 2);
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = sizes[i];
        PutLittleEndian(out, size >= 256 ? 0 : static_cast<quint32>(size), 1); // 0 means 256
        PutLittleEndian(out, size >= 256 ? 0 : static_cast<quint32>(size), 1);
        PutLittleEndian(out, 0, 1);  // no palette
        PutLittleEndian(out, 0, 1);  // reserved
        PutLittleEndian(out, 1, 2);  // colour planes
        PutLittleEndian(out, 32, 2); // bits per pixel
        PutLittleEndian(out, static_cast<quint32>(images[i].size()), 4);
        PutLittleEndian(out, offset, 4);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images)
        out.append(image);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    if (QString::fromLocal8Bit(argv[1]) == QStringLiteral("--ico")) {
        std::vector<int> sizes;
        for (int i = 3; i < argc; ++i) {
            bool ok = false;
            const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
            if (!ok || !IsDrawnSize(size)) {
                std::fprintf(stderr, "the icon is not drawn at size %s\n", argv[i]);
                return 1;
            }
            sizes.push_back(size);
        }
        return sizes.empty() ? 2 : WriteIco(QString::fromLocal8Bit(argv[2]), sizes);
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || !IsDrawnSize(size)) {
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
