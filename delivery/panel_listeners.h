#pragma once

#include "update_constants.h"

#include "net/ipv4.h"
#include "net/socket.h"

#include <chrono>
#include <cstdint>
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
    // the first one, or until `wake` (when given) is readable; an empty list when none came. Each connection resets
    // when closed (also by the process dying) until it is closed on purpose after a whole image. An accept that fails
    // for want of descriptors or memory makes the call pause, so a caller's wait never spins.
    std::vector<FeedPanel> Accept(std::chrono::milliseconds wait, net::SocketHandle wake = net::kNoSocket);

private:
    struct Listener
    {
        net::Ipv4 address{};
        std::uint16_t port = 0;
        net::Socket socket;
    };
    std::uint16_t m_port;
    std::vector<Listener> m_listeners;
};

} // namespace tarnel::delivery
