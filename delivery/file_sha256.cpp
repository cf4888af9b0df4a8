#include "file_sha256.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace delivery {

namespace {

// Large enough that the system call cost vanishes, small enough that a stop is quick.
constexpr qint64 kBlockSize = qint64{1} << 20;

} // namespace

FileDigest FileSha256(const QString& path, const std::stop_token& stop)
{
    FileDigest digest;
    if (QFileInfo(path).isDir()) {
        digest.error = QStringLiteral("it is a folder");
        return digest;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        digest.error = file.errorString();
        return digest;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(kBlockSize, Qt::Uninitialized);
    for (;;) {
        if (stop.stop_requested()) {
            digest.stopped = true;
            return digest;
        }
        const qint64 n = file.read(block.data(), kBlockSize);
        if (n < 0) {
            digest.error = file.errorString();
            return digest;
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), n));
        digest.size += n;
    }
    digest.sha256 = hash.result().toHex();
    return digest;
}

QString SizeText(std::int64_t bytes)
{
    const auto scaled = [bytes](double unit, const char* name) {
        // One decimal, dropped when it is zero: "24 MiB", "3.5 MiB".
        QString number = QString::number(static_cast<double>(bytes) / unit, 'f', 1);
        if (number.endsWith(QStringLiteral(".0")))
            number.chop(2);
        return QStringLiteral("%1 %2 (%3 bytes)").arg(number, QLatin1String(name)).arg(bytes);
    };
    constexpr double kKiB = 1024.0;
    if (bytes >= std::int64_t{1} << 30)
        return scaled(kKiB * kKiB * kKiB, "GiB");
    if (bytes >= std::int64_t{1} << 20)
        return scaled(kKiB * kKiB, "MiB");
    if (bytes >= std::int64_t{1} << 10)
        return scaled(kKiB, "KiB");
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace delivery
