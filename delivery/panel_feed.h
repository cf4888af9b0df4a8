#pragma once

#include "firmware_transfer.h"
#include "net/ipv4.h"
#include "net/socket.h"
#include "panel_end.h"
#include "update_server.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tarnel::delivery {

// A panel connection taken by a PanelListeners, with who it is.
struct FeedPanel
{
    net::Socket socket; // non-blocking
    net::Ipv4 peer{};
    std::uint16_t peerPort = 0;
    net::Ipv4 local{}; // the listening address it joined at
};

// Listening sockets on the update port at a set of local addresses, and the
// panels they accept. No event loop: accepting is done by poll on request.
class PanelListeners
{
public:
    // Port 0 picks a free port per address (for tests).
    explicit PanelListeners(std::uint16_t port = kUpdatePort) : m_port(port) {}

    // Listens at `address` unless it already does: 0, or the errno of the step that failed.
    int Listen(const net::Ipv4& address);
    bool IsListening(const net::Ipv4& address) const;
    // The port bound at `address`; 0 when there is no listener there.
    std::uint16_t PortAt(const net::Ipv4& address) const;

    // Takes every panel waiting on any listener, waiting at most `wait` for
    // the first one; an empty list when none came. Each connection resets when
    // closed (also by the process dying) until it is closed on purpose after a
    // whole image. An accept that fails for want of descriptors or memory makes
    // the call pause, so a caller's wait never spins; `LastAcceptError` names it.
    std::vector<FeedPanel> Accept(std::chrono::milliseconds wait);
    int LastAcceptError() const { return m_acceptError; }

private:
    struct Listener
    {
        net::Ipv4 address{};
        std::uint16_t port = 0;
        net::Socket socket;
    };
    std::uint16_t m_port;
    std::vector<Listener> m_listeners;
    int m_acceptError = 0;
};

struct PanelReport
{
    net::Ipv4 peer{};
    std::uint16_t peerPort = 0;
    std::uint64_t handed = 0;       // bytes the connection took
    std::uint64_t acknowledged = 0; // of those, the bytes the panel was seen to acknowledge
    double seconds = 0;             // from the feed's start to this panel's end
    // Hex digest of exactly the acknowledged bytes; empty when the file failed or changed.
    QByteArray sha256;
    PanelEnd end = PanelEnd::Stalled;
};

struct FeedResult
{
    std::vector<PanelReport> panels; // in the order the panels were given
    FileFault fault = FileFault::None;
    int error = 0;        // errno for ReadFailed
    bool stopped = false; // the stop flag ended the feed
    QByteArray sha256;    // hex digest of the whole file as fed; empty when it failed or changed
};

struct FeedOptions
{
    // A panel that takes no byte for this long is dropped (see ReadPanelStallLimit).
    std::chrono::milliseconds stallLimit = kSendStallLimit;
    // The SHA-256 (hex) of the file at its open; when given, a panel's image is checked against
    // it before the panel is let go, so that a file rewritten in place is never ended cleanly.
    QByteArray expectedSha256 = {};
    // Called once per panel, at its end (with its index), while the others go on.
    std::function<void(std::size_t, const PanelReport&)> panelEnded = {};
    // Polled between passes; true ends the feed.
    std::function<bool()> stop = {};
    // Called about every `progressEvery` and once at the end with every panel's state so far.
    std::function<void(std::span<const PanelReport>)> progress = {};
    std::chrono::milliseconds progressEvery{200};
};

// Feeds the whole file to every panel at once, each at its own pace, with
// non-blocking sends: one slow or dead panel never holds the others back.
// Each panel reads the file at its own position, one block at a time, so the
// memory used never grows with the file or with the distance between the
// fastest and the slowest panel. A panel is done when it has acknowledged the
// last byte and the file is still the one opened; then, and only then, its
// connection is closed cleanly, at once. A panel cut short (stalled, reset,
// stopped, file failed or changed) is reset, so that it never sees a clean end
// of stream it could take for a whole image.
FeedResult FeedFirmware(FirmwareFile& file, std::span<FeedPanel> panels, const FeedOptions& options);

// The SHA-256 (hex) of the file's first `length` bytes, read from its open descriptor;
// empty when they cannot be read.
QByteArray PrefixSha256(const FirmwareFile& file, std::uint64_t length);

} // namespace tarnel::delivery
