#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::delivery {

// Chunks of the firmware never exceed this: the panel reads the file this way.
inline constexpr int kChunkSize = 4096;
// Files of this size or more cannot be counted in 32 bits, so they are refused.
inline constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 32;

// Why the firmware file cannot be sent; shown in the file-error box.
enum class FileFault
{
    None,
    NoFileChosen,   // the path is empty
    OpenFailed,     // missing, unreadable, ...: `error` holds the errno
    IsDirectory,    // a folder was chosen
    NotRegularFile, // a device, pipe or socket
    Locked,         // another program holds a lock on it
    LockFailed,     // locking failed for another reason: `error` holds the errno
    TooLarge,       // 4 GiB or more
    ReadFailed,     // a read failed during the transfer: `error` holds the errno
    EndedEarly,     // the file became shorter while it was sent
    Changed,        // the file was written to while it was sent
};

// The firmware file, open for reading as raw bytes and held for the transfer:
// it carries shared BSD and open-file-description read locks, so a program that
// locks before it writes waits or fails while the transfer runs. Linux has no
// mandatory locks: a program that writes without locking is caught afterwards
// (a short read, or a changed size or modification time at the end).
class FirmwareFile
{
public:
    FirmwareFile() = default;
    ~FirmwareFile();
    FirmwareFile(FirmwareFile&& other) noexcept;
    FirmwareFile& operator=(FirmwareFile&& other) noexcept;
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

    struct Opened;
    // Opens and holds the file at `path` (local file-name encoding).
    static Opened Open(const std::string& path);

    bool IsOpen() const { return m_fd >= 0; }
    // The length counted at the open; below 4 GiB.
    std::uint32_t Length() const { return m_length; }
    int Fd() const { return m_fd; }
    void Close();

    // Up to `length` bytes at the current position: the count, 0 at the end, -1 on failure (errno set).
    long Read(std::uint8_t* buffer, int length);
    // True when size and modification time are those seen at the open.
    bool Unchanged() const;

private:
    int m_fd = -1;
    std::uint32_t m_length = 0;
    std::int64_t m_size = 0;
    std::int64_t m_mtimeSec = 0;
    std::int64_t m_mtimeNsec = 0;
};

struct FirmwareFile::Opened
{
    FirmwareFile file;
    FileFault fault = FileFault::None;
    int error = 0; // errno for OpenFailed
};

// How a transfer ended.
enum class TransferEnd
{
    Completed,
    Stopped,        // a close request came; the chunk last read was not sent
    ConnectionDown, // the send pass gave -1
    TransferError,  // the send pass gave another short count
    FileFailed,     // see `fault`
};

struct TransferOutcome
{
    TransferEnd end = TransferEnd::Completed;
    FileFault fault = FileFault::None;
    int error = 0;
    std::uint32_t sent = 0; // bytes every listed client was handed
};

// The window around a transfer.
class TransferView
{
public:
    virtual ~TransferView() = default;
    // Runs pending events once; false when a close request has come.
    virtual bool PassEvents() = 0;
    // The bytes sent so far, after every chunk.
    virtual void ShowProgress(std::uint32_t sent) = 0;
};

// Runs the events the window would run between two chunks, once.
void ProcessPendingEventsOnce();

// Streams the file to every client of the newest update server: read a chunk,
// pass events once, send it. The file stays open; the caller closes it.
TransferOutcome SendFirmware(FirmwareFile& file, TransferView& view);

// A progress bar's range is an int: positions are scaled down for files over 2 GiB.
struct ProgressScale
{
    explicit ProgressScale(std::uint32_t total);
    int Maximum() const { return Position(m_total); }
    int Position(std::uint32_t sent) const { return static_cast<int>(sent >> m_shift); }

private:
    std::uint32_t m_total;
    int m_shift = 0;
};

// The file-error box's text: the file's name and the reason.
QString FileFaultText(const QString& path, FileFault fault, int error);
// The box for a failed send pass.
QString TransferFailureText(TransferEnd end);

// Short name of an end, for logs and machine-readable reports.
const char* TransferEndName(TransferEnd end);

} // namespace tarnel::delivery
