#include "firmware_transfer.h"

#include "texts.h"
#include "update_server.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace tarnel::delivery {

namespace {

// A file system that keeps no locks (some network shares) says so with one of these.
bool LocksUnsupported(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL;
}

// Another program holds a lock that conflicts with ours.
bool IsConflict(int error)
{
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// Shared locks of both kinds Linux knows: a writer that locks first is kept
// out until the transfer ends, and a file a writer holds locked is refused.
// Where the file system keeps no locks there is nothing to refuse: 0 then too.
// Otherwise the errno of the lock call that failed.
int TakeReadLocks(int fd)
{
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && !LocksUnsupported(errno))
        return errno;
    struct flock range
    {
    };
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0 && !LocksUnsupported(errno))
        return errno;
    return 0;
}

} // namespace

FirmwareFile::~FirmwareFile()
{
    Close();
}

FirmwareFile::FirmwareFile(FirmwareFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_length(other.m_length), m_size(other.m_size), m_mtimeSec(other.m_mtimeSec),
      m_mtimeNsec(other.m_mtimeNsec)
{
}

FirmwareFile& FirmwareFile::operator=(FirmwareFile&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_length = other.m_length;
        m_size = other.m_size;
        m_mtimeSec = other.m_mtimeSec;
        m_mtimeNsec = other.m_mtimeNsec;
    }
    return *this;
}

void FirmwareFile::Close()
{
    // Closing the descriptor drops both locks.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

FirmwareFile::Opened FirmwareFile::Open(const std::string& path)
{
    Opened opened;
    if (path.empty()) {
        opened.fault = FileFault::NoFileChosen;
        return opened;
    }
    // Non-blocking so that a named pipe cannot hold the window in the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        opened.fault = errno == EISDIR ? FileFault::IsDirectory : FileFault::OpenFailed;
        opened.error = errno;
        return opened;
    }
    FirmwareFile file;
    file.m_fd = fd;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        opened.fault = FileFault::OpenFailed;
        opened.error = errno;
        return opened;
    }
    if (S_ISDIR(info.st_mode)) {
        opened.fault = FileFault::IsDirectory;
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        opened.fault = FileFault::NotRegularFile;
        return opened;
    }
    if (static_cast<std::uint64_t>(info.st_size) >= kFileSizeLimit) {
        opened.fault = FileFault::TooLarge;
        return opened;
    }
    if (const int error = TakeReadLocks(fd); error != 0) {
        opened.fault = IsConflict(error) ? FileFault::Locked : FileFault::LockFailed;
        opened.error = error;
        return opened;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file.m_length = static_cast<std::uint32_t>(info.st_size);
    file.m_size = info.st_size;
    file.m_mtimeSec = info.st_mtim.tv_sec;
    file.m_mtimeNsec = info.st_mtim.tv_nsec;
    opened.file = std::move(file);
    return opened;
}

long FirmwareFile::Read(std::uint8_t* buffer, int length)
{
    ssize_t n;
    do {
        n = ::read(m_fd, buffer, static_cast<std::size_t>(length));
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool FirmwareFile::Unchanged() const
{
    struct stat info
    {
    };
    if (::fstat(m_fd, &info) != 0)
        return false;
    return info.st_size == m_size && info.st_mtim.tv_sec == m_mtimeSec && info.st_mtim.tv_nsec == m_mtimeNsec;
}

void ProcessPendingEventsOnce()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {

// The file is read in blocks of this size and handed out in chunks: one read
// for many chunks, the same chunks on the wire.
constexpr std::uint32_t kReadBlockSize = 64 * kChunkSize;

// The chunks of the file, read ahead a block at a time, never past the length counted at the open.
class ChunkReader
{
public:
    explicit ChunkReader(FirmwareFile& file)
        : m_file(file), m_unread(file.Length()),
          m_block(std::make_unique_for_overwrite<std::uint8_t[]>(std::min(m_unread, kReadBlockSize)))
    {
    }

    // The next chunk; false when the file ended early or a read failed (see `fault`, `error`).
    bool Next(const std::uint8_t*& chunk, int& length)
    {
        if (m_begin == m_end) {
            const int want = static_cast<int>(std::min(m_unread, kReadBlockSize));
            const long n = m_file.Read(m_block.get(), want);
            if (n <= 0) {
                fault = n == 0 ? FileFault::EndedEarly : FileFault::ReadFailed;
                error = n == 0 ? 0 : errno;
                return false;
            }
            m_unread -= static_cast<std::uint32_t>(n);
            m_begin = 0;
            m_end = static_cast<std::uint32_t>(n);
        }
        chunk = m_block.get() + m_begin;
        length = static_cast<int>(std::min<std::uint32_t>(m_end - m_begin, kChunkSize));
        m_begin += static_cast<std::uint32_t>(length);
        return true;
    }

    FileFault fault = FileFault::None;
    int error = 0;

private:
    FirmwareFile& m_file;
    std::uint32_t m_unread;
    std::unique_ptr<std::uint8_t[]> m_block;
    std::uint32_t m_begin = 0; // the part of the block read but not yet handed out
    std::uint32_t m_end = 0;
};

} // namespace

TransferOutcome SendFirmware(FirmwareFile& file, TransferView& view)
{
    ChunkReader reader(file);
    const std::uint32_t total = file.Length();
    std::uint32_t remaining = total;
    TransferOutcome outcome;
    while (remaining != 0) {
        const std::uint8_t* chunk = nullptr;
        int length = 0;
        if (!reader.Next(chunk, length)) {
            outcome.end = TransferEnd::FileFailed;
            outcome.fault = reader.fault;
            outcome.error = reader.error;
            return outcome;
        }
        // The chunk just read is not sent when a close request came.
        if (!view.PassEvents()) {
            outcome.end = TransferEnd::Stopped;
            return outcome;
        }
        serverSocket* server = g_serverSocket;
        const int result = server != nullptr ? server->SendToAllClients(chunk, length) : 0;
        if (result == -1) {
            outcome.end = TransferEnd::ConnectionDown;
            return outcome;
        }
        if (result != length) {
            outcome.end = TransferEnd::TransferError;
            return outcome;
        }
        remaining -= static_cast<std::uint32_t>(length);
        outcome.sent = total - remaining;
        view.ShowProgress(outcome.sent);
    }
    // A writer that ignored the locks is caught here rather than reported as success.
    if (!file.Unchanged()) {
        outcome.end = TransferEnd::FileFailed;
        outcome.fault = FileFault::Changed;
        return outcome;
    }
    outcome.end = TransferEnd::Completed;
    return outcome;
}

ProgressScale::ProgressScale(std::uint32_t total) : m_total(total)
{
    while ((static_cast<std::uint64_t>(m_total) >> m_shift) > static_cast<std::uint64_t>(INT_MAX))
        ++m_shift;
}

QString FileFaultText(const QString& path, FileFault fault, int error)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    QString text;
    switch (fault) {
    case FileFault::None:
        break;
    case FileFault::NoFileChosen:
        text = QString::fromUtf8(texts::kNoFileChosen);
        break;
    case FileFault::OpenFailed:
        text = QString::fromUtf8(texts::kCannotOpen).arg(reason);
        break;
    case FileFault::IsDirectory:
        text = QString::fromUtf8(texts::kIsDirectory);
        break;
    case FileFault::NotRegularFile:
        text = QString::fromUtf8(texts::kNotRegularFile);
        break;
    case FileFault::Locked:
        text = QString::fromUtf8(texts::kLocked);
        break;
    case FileFault::LockFailed:
        text = QString::fromUtf8(texts::kLockFailed).arg(reason);
        break;
    case FileFault::TooLarge:
        text = QString::fromUtf8(texts::kTooLarge);
        break;
    case FileFault::ReadFailed:
        text = QString::fromUtf8(texts::kReadFailed).arg(reason);
        break;
    case FileFault::EndedEarly:
        text = QString::fromUtf8(texts::kEndedEarly);
        break;
    case FileFault::Changed:
        text = QString::fromUtf8(texts::kChanged);
        break;
    }
    return QString::fromUtf8(texts::kFileErrorFormat).arg(path, text);
}

QString TransferFailureText(TransferEnd end)
{
    return QString::fromUtf8(end == TransferEnd::ConnectionDown ? texts::kConnectionDown : texts::kTransferError);
}

const char* TransferEndName(TransferEnd end)
{
    switch (end) {
    case TransferEnd::Completed:
        return "completed";
    case TransferEnd::Stopped:
        return "stopped";
    case TransferEnd::ConnectionDown:
        return "connection-down";
    case TransferEnd::TransferError:
        return "transfer-error";
    case TransferEnd::FileFailed:
        return "file-failed";
    }
    return "unknown";
}

} // namespace tarnel::delivery
