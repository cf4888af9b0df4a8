#pragma once

#include "panel_report.h"
#include "update_constants.h"

#include <QByteArray>
#include <QString>

#include "net/file.h"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnel::delivery {

// Between chunks the window passes its events at most this often (and before the first chunk).
inline constexpr std::chrono::milliseconds kEventPassInterval{1};

// Why the firmware file cannot be sent; shown in the file-error box.
enum class FileFault
{
    None,
    NoFileChosen,   // the path is empty
    OpenFailed,     // missing, unreadable, ...: `error` holds the system's code
    IsDirectory,    // a folder was chosen
    NotRegularFile, // a device, pipe or socket
    Locked,         // another program holds a lock on it
    LockFailed,     // locking failed for another reason: `error` holds the system's code
    TooLarge,       // 4 GiB or more
    ReadFailed,     // a read failed during the transfer: `error` holds the system's code
    EndedEarly,     // the file became shorter while it was sent
    Changed,        // the file was written to while it was sent
};

// The firmware file, open for reading as raw bytes and held for the transfer.
// On Linux it carries shared BSD and open-file-description read locks, so a
// program that locks before it writes waits or fails while the transfer runs;
// Linux has no mandatory locks: a program that writes without locking is caught
// afterwards (a short read, or a changed size or modification time at the end).
// On Windows it is open with a share mode that keeps every writer out, and a
// file another program has open for writing is refused as locked.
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
    // Opens and holds the file at `path` (the name's bytes; UTF-8 on Windows).
    static Opened Open(const std::string& path);

    bool IsOpen() const { return m_fd != net::kNoFile; }
    // The length counted at the open; below 4 GiB.
    std::uint32_t Length() const { return m_length; }
    net::FileHandle Fd() const { return m_fd; }
    void Close();

    // Up to `length` bytes at the current position: the count, 0 at the end, -1 on failure
    // (net::LastFileError() tells why).
    long Read(std::uint8_t* buffer, int length);
    // True when size and modification time are those seen at the open.
    bool Unchanged() const;

    // Another handle on the same open file, with the same locks and the same
    // change check: for a reader beside the transfer that may outlive it.
    FirmwareFile Share() const;
    // The SHA-256 (64 lower-case hex digits) of the first `length` bytes, read
    // without moving the position the transfer reads from; empty when a read
    // fails or ends early, or when `stop` is requested.
    QByteArray Sha256(std::uint64_t length, const std::stop_token& stop = {}) const;

private:
    net::FileHandle m_fd = net::kNoFile;
    std::uint32_t m_length = 0;
    std::int64_t m_size = 0;
    std::int64_t m_mtimeSec = 0;
    std::int64_t m_mtimeNsec = 0;
};

struct FirmwareFile::Opened
{
    FirmwareFile file;
    FileFault fault = FileFault::None;
    int error = 0; // the system's code for OpenFailed, LockFailed
};

// How a transfer ended.
enum class TransferEnd
{
    Completed,
    Unconfirmed,    // every byte handed, but this system cannot tell what the panels acknowledged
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
    // Runs the events pending in the window, once: before the first chunk and then at most once
    // a millisecond between chunks. A close request among them never stops the transfer: the
    // window closes after it.
    virtual void PassEvents() = 0;
    // The bytes sent so far, after every chunk.
    virtual void ShowProgress(std::uint32_t sent) = 0;
    // The PCS the transfer's session-log record names, asked when it is written; empty for none.
    virtual QString TransferPcs() { return {}; }
};

class serverSocket;

// Streams the file to every client of `server` (none when it is null): read a
// chunk, pass events when a millisecond has gone by since the last pass, send it.
// Completed only once every panel still connected has acknowledged its last byte
// (see serverSocket::WaitUntilAcknowledged); Unconfirmed when the system could not tell.
// The file stays open; the caller closes it.
TransferOutcome SendFirmware(FirmwareFile& file, serverSocket* server, TransferView& view);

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

// The name of a transfer's end in the session log, in the words of a panel's end (PanelEndName):
// "acknowledged" once every panel has the image, "file failed" or "file changed", "no panel" when none
// was connected, and when the pass failed on a panel, how the last failed panel of `panels` ended.
const char* TransferEndName(const TransferOutcome& outcome, const std::vector<PanelReport>& panels);

} // namespace tarnel::delivery
