#pragma once

#include "file_sha256.h"
#include "firmware_transfer.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarnel::delivery {

// The one image of a transfer or a rollout: the file opened and held, named as the operator
// named it, and the digest of that open file (never of whatever the path names later).
struct Image
{
    FirmwareFile file;
    QByteArray sha256; // 64 lower-case hex digits; empty until TakeDigest
    QString path;      // as it is named in what is said about it
    QString name;      // the file's own name

    std::uint32_t Length() const { return file.Length(); }
    // Sets `sha256`: `known` when it was taken from this open file already (an approval reads it
    // once for both), else the digest of the whole open file. False when the file cannot be read whole.
    bool TakeDigest(const QByteArray& known = {});
};

struct OpenedImage
{
    Image image;
    FileFault fault = FileFault::None;
    int error = 0; // the system's code for OpenFailed, LockFailed
};

// Opens and holds the image at `path` (with the locks and checks of FirmwareFile::Open); its digest is
// taken by Image::TakeDigest, or beside the transfer by a BackgroundDigest.
OpenedImage OpenImage(const QString& path);

// The one way a digest is taken beside other work: on a thread of its own, started once, stopped
// and waited for when it goes. Where no thread can be started, the digest is taken at once on the
// caller's. Safe to use from several threads.
class BackgroundDigest
{
public:
    // Called on the digest's thread once the digest is known, also when it was stopped (see
    // FileDigest::stopped); `stop` is the digest's own, for work done after it.
    using Done = std::function<void(const FileDigest& digest, const std::stop_token& stop)>;

    // Which handle the digest reads the open file through.
    enum class Reads
    {
        // The one given, which must outlive this object. Reads at offsets: a feed reading at its own
        // offsets is not disturbed.
        GivenHandle,
        // A second handle on the same open file, taken now: a transfer that reads the given handle in
        // order keeps its position (on Windows a read at an offset moves it).
        SecondHandle,
    };

    // The first `length` bytes of an open file. The digest is empty when they cannot be read, when the
    // file is no longer as opened once they are read, or on a stop.
    BackgroundDigest(const FirmwareFile& file, std::uint64_t length, Reads reads, Done done = {});
    // The whole file at `path`, as FileSha256 reads it.
    explicit BackgroundDigest(QString path, Done done = {});
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Starts taking the digest, once; later calls do nothing.
    void Start();
    // Asks the digest to stop between blocks; it is then empty and `stopped`.
    void Stop();
    // The digest once known; nothing while it is still being taken, or before Start.
    std::optional<FileDigest> Result() const;
    // The digest, starting it first when needed and waiting for it.
    FileDigest Wait();
    // As Wait, for at most `wait`: nothing when it is not known by then.
    std::optional<FileDigest> WaitFor(std::chrono::nanoseconds wait);

private:
    FileDigest Take(const std::stop_token& stop) const;
    void Finish(const FileDigest& digest, const std::stop_token& stop);

    const FirmwareFile* m_file = nullptr;
    FirmwareFile m_second;
    std::uint64_t m_length = 0;
    QString m_path;
    Done m_done;
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_started = false;
    std::optional<FileDigest> m_result;
    std::stop_source m_stop; // for a digest taken on the caller's thread
    std::jthread m_thread;   // last: stopped and joined before the rest goes
};

} // namespace tarnel::delivery
