#include "file_sha256.h"

#include "sha256.h"
#include "update_constants.h"

#include <QFile>
#include <QScopeGuard>

#include "net/file.h"

namespace tarnel::delivery {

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
    const FileRangeDigest read = HashFileRange(fd, kToTheEnd, stop);
    if (read.stopped) {
        digest.stopped = true;
        return digest;
    }
    if (!read.complete) {
        digest.error = QString::fromStdString(net::ErrorText(read.error));
        return digest;
    }
    digest.size = static_cast<std::int64_t>(read.bytes);
    digest.sha256 = read.sha256;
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
