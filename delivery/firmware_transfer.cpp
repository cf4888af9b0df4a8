#include "firmware_transfer.h"

#include "sha256.h"
#include "texts.h"
#include "update_server.h"

#include "net/file.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace tarnel::delivery {

FirmwareFile::~FirmwareFile()
{
    Close();
}

FirmwareFile::FirmwareFile(FirmwareFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, net::kNoFile)), m_length(other.m_length), m_size(other.m_size),
      m_mtimeSec(other.m_mtimeSec), m_mtimeNsec(other.m_mtimeNsec)
{
}

FirmwareFile& FirmwareFile::operator=(FirmwareFile&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, net::kNoFile);
        m_length = other.m_length;
        m_size = other.m_size;
        m_mtimeSec = other.m_mtimeSec;
        m_mtimeNsec = other.m_mtimeNsec;
    }
    return *this;
}

void FirmwareFile::Close()
{
    // Closing the file drops its locks.
    if (m_fd != net::kNoFile)
        net::CloseFile(m_fd);
    m_fd = net::kNoFile;
}

FirmwareFile::Opened FirmwareFile::Open(const std::string& path)
{
    Opened opened;
    if (path.empty()) {
        opened.fault = FileFault::NoFileChosen;
        return opened;
    }
    // The open never waits, so that a named pipe cannot hold the window in it.
    int error = 0;
    const net::FileHandle fd = net::OpenForReading(path, error);
    if (fd == net::kNoFile) {
        // Windows refuses a file another program has open for writing at the open itself.
        opened.fault = net::IsDirectoryError(error)     ? FileFault::IsDirectory
                       : net::IsSharingViolation(error) ? FileFault::Locked
                                                        : FileFault::OpenFailed;
        opened.error = error;
        return opened;
    }
    FirmwareFile file;
    file.m_fd = fd;
    const std::optional<net::FileStatus> info = net::StatusOf(fd, error);
    if (!info) {
        opened.fault = FileFault::OpenFailed;
        opened.error = error;
        return opened;
    }
    if (info->kind == net::FileKind::Directory) {
        opened.fault = FileFault::IsDirectory;
        return opened;
    }
    if (info->kind != net::FileKind::Regular) {
        opened.fault = FileFault::NotRegularFile;
        return opened;
    }
    if (info->size >= kFileSizeLimit) {
        opened.fault = FileFault::TooLarge;
        return opened;
    }
    if (const int lockError = net::LockAgainstWriters(fd); lockError != 0) {
        opened.fault = net::IsLockConflict(lockError) ? FileFault::Locked : FileFault::LockFailed;
        opened.error = lockError;
        return opened;
    }
    net::MakeReadsBlocking(fd);
    net::AdviseSequential(fd);
    file.m_length = static_cast<std::uint32_t>(info->size);
    file.m_size = static_cast<std::int64_t>(info->size);
    file.m_mtimeSec = info->modifiedSeconds;
    file.m_mtimeNsec = info->modifiedNanoseconds;
    opened.file = std::move(file);
    return opened;
}

long FirmwareFile::Read(std::uint8_t* buffer, int length)
{
    int error = 0;
    return net::ReadFile(m_fd, buffer, static_cast<std::size_t>(length), error);
}

bool FirmwareFile::Unchanged() const
{
    int error = 0;
    const std::optional<net::FileStatus> info = net::StatusOf(m_fd, error);
    if (!info)
        return false;
    return static_cast<std::int64_t>(info->size) == m_size && info->modifiedSeconds == m_mtimeSec &&
           info->modifiedNanoseconds == m_mtimeNsec;
}

FirmwareFile FirmwareFile::Share() const
{
    FirmwareFile shared;
    if (m_fd == net::kNoFile)
        return shared;
    shared.m_fd = net::SecondHandle(m_fd);
    shared.m_length = m_length;
    shared.m_size = m_size;
    shared.m_mtimeSec = m_mtimeSec;
    shared.m_mtimeNsec = m_mtimeNsec;
    return shared;
}

QByteArray FirmwareFile::Sha256(std::uint64_t length, const std::stop_token& stop) const
{
    if (m_fd == net::kNoFile)
        return {};
    return HashFileRange(m_fd, length, stop).sha256;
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
                error = n == 0 ? 0 : net::LastFileError();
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

TransferOutcome SendFirmware(FirmwareFile& file, serverSocket* server, TransferView& view)
{
    using Clock = std::chrono::steady_clock;
    ChunkReader reader(file);
    const std::uint32_t total = file.Length();
    std::uint32_t remaining = total;
    TransferOutcome outcome;
    // The events are passed before the first chunk, then once a millisecond: a pass per chunk
    // would cost more than the chunk's own send, and no operator can tell the two apart.
    Clock::time_point nextPass = Clock::now();
    while (remaining != 0) {
        const std::uint8_t* chunk = nullptr;
        int length = 0;
        if (!reader.Next(chunk, length)) {
            outcome.end = TransferEnd::FileFailed;
            outcome.fault = reader.fault;
            outcome.error = reader.error;
            return outcome;
        }
        if (const Clock::time_point now = Clock::now(); now >= nextPass) {
            nextPass = now + kEventPassInterval;
            view.PassEvents();
        }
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
    // Handed over is not received: the image has gone out once the panels say they have it.
    if (server != nullptr && total != 0 && !server->WaitUntilAcknowledged(total)) {
        outcome.end = TransferEnd::ConnectionDown;
        return outcome;
    }
    // Every byte handed, and this system cannot tell whether the panels took them.
    outcome.end =
        server != nullptr && total != 0 && server->AnyUnconfirmed() ? TransferEnd::Unconfirmed : TransferEnd::Completed;
    return outcome;
}

ProgressScale::ProgressScale(std::uint32_t total) : m_total(total)
{
    while ((static_cast<std::uint64_t>(m_total) >> m_shift) > static_cast<std::uint64_t>(INT_MAX))
        ++m_shift;
}

QString FileFaultText(const QString& path, FileFault fault, int error)
{
    const QString reason = QString::fromStdString(net::ErrorText(error));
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

const char* TransferEndName(const TransferOutcome& outcome, const std::vector<PanelReport>& panels)
{
    switch (outcome.end) {
    case TransferEnd::Completed:
        return PanelEndName(PanelEnd::Acknowledged);
    case TransferEnd::Unconfirmed:
        return PanelEndName(PanelEnd::Unconfirmed);
    case TransferEnd::TransferError:
        return kNoPanelName;
    case TransferEnd::FileFailed:
        return PanelEndName(outcome.fault == FileFault::Changed ? PanelEnd::FileChanged : PanelEnd::FileFailed);
    case TransferEnd::ConnectionDown:
        break;
    }
    // The pass reports its last panel's failure; one that failed before it took any byte is not listed.
    const auto failed = std::find_if(panels.rbegin(), panels.rend(), [](const PanelReport& panel) {
        return panel.end == PanelEnd::Reset || panel.end == PanelEnd::Closed || panel.end == PanelEnd::Stalled;
    });
    return PanelEndName(failed != panels.rend() ? failed->end : PanelEnd::Closed);
}

} // namespace tarnel::delivery
