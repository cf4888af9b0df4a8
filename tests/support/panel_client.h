#pragma once

#include "net/socket.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tarnel::testing_support {

// An operator panel on loopback that receives the firmware on a thread of its
// own and keeps the count and SHA-256 of what arrived.
class PanelClient
{
public:
    struct Options
    {
        // Reading ends once this many bytes arrived, when the server closes,
        // or after `quiet` without a byte (the server never closes a client).
        std::size_t expected = SIZE_MAX;
        std::chrono::milliseconds quiet{1000};
        std::chrono::milliseconds limit{60000};
        // Runs once on the panel's thread when `threshold` bytes have arrived.
        std::size_t threshold = SIZE_MAX;
        std::function<void()> atThreshold = {};
        // Resets the connection at the threshold instead of reading on.
        bool resetAtThreshold = false;
        // Reads at most this many bytes per call, pausing `pause` between calls.
        std::size_t readSize = 65536;
        std::chrono::microseconds pause{0};
    };

    // Connects to the update server at address:6000; Valid() says whether it worked.
    PanelClient(const std::string& address, std::uint16_t port);
    // A panel on a connection made by the caller (from a chosen address, with a chosen receive buffer).
    explicit PanelClient(net::Socket socket);
    ~PanelClient();
    PanelClient(const PanelClient&) = delete;
    PanelClient& operator=(const PanelClient&) = delete;

    bool Valid() const { return m_socket.Valid(); }
    // Shuts the panel's sending side down: it sends nothing more but still reads.
    void ShutdownSending();
    // Starts reading on the panel's thread.
    void Start(Options options);
    // Waits for the reading to end.
    void Join();

    std::size_t Received() const { return m_received; }
    QByteArray Sha256() const { return m_sha256; }
    bool WasReset() const { return m_reset; }
    // How the server's side ended the stream, as the panel saw it.
    enum class PeerEnd
    {
        None,       // reading ended for another reason (count reached, quiet, time limit)
        CleanClose, // an end of stream: a panel could take what came for the whole image
        Reset,      // an error: the panel knows the image was cut short
    };
    PeerEnd SawPeerEnd() const { return m_peerEnd; }

private:
    void Run(const Options& options);

    net::Socket m_socket;
    std::thread m_thread;
    std::atomic<std::size_t> m_received{0};
    QByteArray m_sha256;
    bool m_reset = false;
    PeerEnd m_peerEnd = PeerEnd::None;
};

// SHA-256 of `length` bytes of a file from `offset` (to the end when SIZE_MAX).
QByteArray FileSha256(const std::string& path, std::size_t length = SIZE_MAX, std::size_t offset = 0);

// Writes a firmware file of `size` random bytes at `path`; the same seed gives the same bytes.
void WriteRandomFile(const std::string& path, std::size_t size, std::uint64_t seed);

} // namespace tarnel::testing_support
