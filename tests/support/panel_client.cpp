/*
 * Receives a stream on a thread of its own, hashing and counting the bytes until a count, a
 * silence, a time limit, an error or the peer's close ends it. A test constructs the client,
 * checks Valid(), calls Start once and then Join. The byte count is atomic and may be read
 * meanwhile; the digest, the reset flag and the peer's end are plain members, to be read after
 * Join. Two file helpers make reproducible firmware and the digest to compare with.
 */
#include "panel_client.h"

#include "loopback.h"

#include <QCryptographicHash>
#include <QFile>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <vector>

namespace tarnel::testing_support {

PanelClient::PanelClient(const std::string& address, std::uint16_t port) : m_socket(ConnectTo(address, port)) {}

PanelClient::PanelClient(net::Socket socket) : m_socket(std::move(socket)) {}

PanelClient::~PanelClient()
{
    // Destroying a std::thread that is still joinable ends the program, and the thread uses this
    // object's members.
    Join();
}

void PanelClient::ShutdownSending()
{
    ::shutdown(m_socket.Fd(), SHUT_WR);
}

void PanelClient::Start(Options options)
{
    // The thread owns its copy of the options, so the caller's may go out of scope.
    m_thread = std::thread([this, options = std::move(options)] { Run(options); });
}

void PanelClient::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void PanelClient::Run(const Options& options)
{
    using Clock = std::chrono::steady_clock;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // readSize must be above zero: a recv of no bytes returns 0, which is taken below for a close.
    std::vector<char> buffer(options.readSize);
    const auto deadline = Clock::now() + options.limit;
    std::size_t received = 0;
    bool fired = false;
    while (received < options.expected && Clock::now() < deadline) {
        pollfd p{m_socket.Fd(), POLLIN, 0};
        // The deadline is looked at between reads, so a run can outlast `limit` by up to one
        // `quiet` wait.
        if (::poll(&p, 1, static_cast<int>(options.quiet.count())) <= 0)
            break;
        const std::size_t want = std::min(buffer.size(), options.expected - received);
        const ssize_t n = ::recv(m_socket.Fd(), buffer.data(), want, 0);
        if (n == 0)
            m_peerEnd = PeerEnd::CleanClose;
        else if (n < 0 && errno == ECONNRESET)
            m_peerEnd = PeerEnd::Reset;
        if (n <= 0)
            break;
        hash.addData(QByteArrayView(buffer.data(), n));
        received += static_cast<std::size_t>(n);
        m_received = received;
        // Reads are not cut at the threshold: with a threshold of 100, the first read may already
        // bring 65536 bytes.
        if (!fired && received >= options.threshold) {
            fired = true;
            if (options.resetAtThreshold) {
                CloseWithReset(m_socket);
                m_reset = true;
                break;
            }
            if (options.atThreshold)
                options.atThreshold();
        }
        if (options.pause.count() > 0)
            std::this_thread::sleep_for(options.pause);
    }
    // Reached from every way out of the loop, so a stream cut short still has the digest of what
    // came.
    m_sha256 = hash.result();
}

QByteArray FileSha256(const std::string& path, std::size_t length, std::size_t offset)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(static_cast<qint64>(offset)))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::size_t left = length;
    while (left > 0) {
        const QByteArray chunk = file.read(static_cast<qint64>(std::min<std::size_t>(left, 1 << 20)));
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
        left -= static_cast<std::size_t>(chunk.size());
    }
    return hash.result();
}

void WriteRandomFile(const std::string& path, std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    // Rounded up to whole words: 17 bytes need (17 + 7) / 8 = 3 words, of which 17 of the 24 bytes
    // are written.
    std::vector<std::uint64_t> words((size + 7) / 8);
    for (auto& word : words)
        word = random();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

} // namespace tarnel::testing_support
