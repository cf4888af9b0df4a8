#include "file_sha256.h"

#include "firmware_transfer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnel::delivery {

namespace {

// Large enough that the system call cost vanishes, small enough that a stop is quick.
constexpr qint64 kBlockSize = qint64{1} << 20;

} // namespace

FileDigest FileSha256(const QString& path, const std::stop_token& stop)
{
    FileDigest digest;
    // Non-blocking, so that a named pipe cannot hold the reader (and the window's end) in the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        digest.error = QString::fromLocal8Bit(std::strerror(errno));
        return digest;
    }
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        digest.error = QString::fromLocal8Bit(std::strerror(errno));
        return digest;
    }
    if (S_ISDIR(info.st_mode)) {
        digest.error = QStringLiteral("it is a folder");
        return digest;
    }
    // A device or a pipe may never end: only an ordinary file has a digest.
    if (!S_ISREG(info.st_mode)) {
        digest.error = QStringLiteral("it is not an ordinary file");
        return digest;
    }
    // A file that is too large to send is not read at all: hours of reading for a file that is refused.
    if (static_cast<std::uint64_t>(info.st_size) >= kFileSizeLimit) {
        digest.error = QStringLiteral("it is 4 GiB or larger and cannot be sent");
        return digest;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(kBlockSize, Qt::Uninitialized);
    for (;;) {
        if (stop.stop_requested()) {
            digest.stopped = true;
            return digest;
        }
        const ssize_t n = ::read(fd, block.data(), static_cast<std::size_t>(kBlockSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            digest.error = QString::fromLocal8Bit(std::strerror(errno));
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
