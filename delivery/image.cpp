/*
 * Opens a firmware image and computes its SHA-256, either at once or on a background thread.
 * Opening keeps the file handle in the image, and a digest is added in a separate step. The
 * background digest reads a file already open or opens one by path, stores its result under a
 * mutex, runs the callback, then wakes the waiters. Waiting starts the work if nothing has yet,
 * and it is started once at most.
 */
#include "image.h"

#include "sha256.h"

#include <QFileInfo>

#include "net/file.h"

#include <system_error>
#include <utility>

namespace tarnel::delivery {

bool Image::TakeDigest(const QByteArray& known)
{
    sha256 = known.isEmpty() ? file.Sha256(file.Length()) : known;
    return !sha256.isEmpty();
}

OpenedImage OpenImage(const QString& path)
{
    OpenedImage opened;
    FirmwareFile::Opened file = FirmwareFile::Open(path.toUtf8().toStdString());
    opened.fault = file.fault;
    opened.error = file.error;
    opened.image.file = std::move(file.file);
    // Path and name are filled in even when the open failed, so `fault` alone tells whether the
    // file is usable.
    opened.image.path = path;
    opened.image.name = QFileInfo(path).fileName();
    return opened;
}

BackgroundDigest::BackgroundDigest(const FirmwareFile& file, std::uint64_t length, Reads reads, Done done)
    : m_length(length), m_done(std::move(done))
{
    if (reads == Reads::SecondHandle) {
        m_second = file.Share();
        // This points into the object itself; in the other branch the caller's file must stay
        // alive until the reading ends.
        m_file = &m_second;
    } else {
        m_file = &file;
    }
}

BackgroundDigest::BackgroundDigest(QString path, Done done) : m_path(std::move(path)), m_done(std::move(done)) {}

BackgroundDigest::~BackgroundDigest()
{
    // The reader watches this source's token, not the jthread's own, so the stop has to be
    // requested here.
    m_stop.request_stop();
}

FileDigest BackgroundDigest::Take(const std::stop_token& stop) const
{
    if (m_file == nullptr)
        return FileSha256(m_path, stop);
    FileDigest digest;
    if (!m_file->IsOpen()) {
        digest.error = QString::fromStdString(net::ErrorText(net::LastFileError()));
        return digest;
    }
    const FileRangeDigest read = HashFileRange(m_file->Fd(), m_length, stop);
    digest.size = static_cast<std::int64_t>(read.bytes);
    digest.stopped = read.stopped;
    if (read.error != 0)
        digest.error = QString::fromStdString(net::ErrorText(read.error));
    else if (read.endedEarly)
        digest.error = QStringLiteral("it ended before the length it had when it was opened");
    // A writer that ignored the locks is caught here: the digest is of the image opened or none.
    else if (read.complete && !m_file->Unchanged())
        digest.error = QStringLiteral("it was written to while it was read");
    else
        digest.sha256 = read.sha256;
    return digest;
}

void BackgroundDigest::Finish(const FileDigest& digest, const std::stop_token& stop)
{
    {
        std::lock_guard lock(m_mutex);
        m_result = digest;
    }
    // After the result is known: whoever the callback wakes finds it.
    if (m_done)
        m_done(digest, stop);
    // A waiter arriving while the callback runs already sees the result and returns, so Wait()
    // does not prove the callback has ended.
    m_finished.notify_all();
}

void BackgroundDigest::Start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
    }
    const std::stop_token stop = m_stop.get_token();
    try {
        m_thread = std::jthread([this, stop] { Finish(Take(stop), stop); });
    } catch (const std::system_error&) {
        // Without a thread the hashing runs on the caller's, so Start() blocks until it is done
        // and WaitFor() can exceed its limit.
        Finish(Take(stop), stop);
    }
}

void BackgroundDigest::Stop()
{
    m_stop.request_stop();
}

std::optional<FileDigest> BackgroundDigest::Result() const
{
    std::lock_guard lock(m_mutex);
    return m_result;
}

FileDigest BackgroundDigest::Wait()
{
    Start();
    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [this] { return m_result.has_value(); });
    return *m_result;
}

std::optional<FileDigest> BackgroundDigest::WaitFor(std::chrono::nanoseconds wait)
{
    Start();
    std::unique_lock lock(m_mutex);
    m_finished.wait_for(lock, wait, [this] { return m_result.has_value(); });
    return m_result;
}

} // namespace tarnel::delivery
