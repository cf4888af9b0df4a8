#include "file_sha256.h"

#include "firmware_transfer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QScopeGuard>

#include "net/file.h"

#include <cstring>

namespace tarnel::delivery {

namespace {

// Large enough that the system call cost vanishes, small enough that a stop is quick.
constexpr qint64 kBlockSize = qint64{1} << 20;

} // namespace

FileDigest FileSha256(const QString& path, const std::stop_token& stop)
{
    FileDigest digest;
    // The open never waits, so that a named pipe cannot hold the reader (and the window's end) in it.
    int error = 0;
    const net::FileHandle fd = net::OpenForReading(path.toUtf8().toStdString(), error);
    if (fd == net::kNoFile) {
        digest.error = net::IsDirectoryError(error) ? QStringLiteral("it is a folder")
                                                    : QString::fromStdString(net::ErrorText(error));
        return digest;
    }
    const auto closeFile = qScopeGuard([fd] { net::CloseFile(fd); });
    const std::optional<net::FileStatus> info = net::StatusOf(fd, error);
    if (!info) {
        digest.error = QString::fromStdString(net::ErrorText(error));
        return digest;
    }
    if (info->kind == net::FileKind::Directory) {
        digest.error = QStringLiteral("it is a folder");
        return digest;
    }
    // A device or a pipe may never end: only an ordinary file has a digest.
    if (info->kind != net::FileKind::Regular) {
        digest.error = QStringLiteral("it is not an ordinary file");
        return digest;
    }
    // A file that is too large to send is not read at all: hours of reading for a file that is refused.
    if (info->size >= kFileSizeLimit) {
        digest.error = QStringLiteral("it is 4 GiB or larger and cannot be sent");
        return digest;
    }
    net::MakeReadsBlocking(fd);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(kBlockSize, Qt::Uninitialized);
    for (;;) {
        if (stop.stop_requested()) {
            digest.stopped = true;
            return digest;
        }
        const long n = net::ReadFile(fd, reinterpret_cast<std::uint8_t*>(block.data()),
                                     static_cast<std::size_t>(kBlockSize), error);
        if (n < 0) {
            digest.error = QString::fromStdString(net::ErrorText(error));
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

} // namespace tarnel::delivery
