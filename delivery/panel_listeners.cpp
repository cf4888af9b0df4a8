#include "panel_listeners.h"

#include "net/socket_address.h"

#include <thread>
#include <utility>

namespace tarnel::delivery {

namespace {

// A group's panels may all join at once, while the rollout is busy with logins: a backlog
// that holds them keeps a panel's connection from waiting on a dropped handshake's retry.
constexpr int kFleetBacklog = 256;
// After an accept that failed for want of descriptors, as the window's server does.
constexpr std::chrono::milliseconds kAcceptPause{250};

} // namespace

int PanelListeners::Listen(const net::Ipv4& address)
{
    if (IsListening(address))
        return 0;
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return net::LastSocketErrorCode();
    // As the window's server: a new run binds while connections of an earlier one linger.
    socket.SetReuseAddress();
    sockaddr_in bound = net::MakeSocketAddress(address, m_port);
    if (!socket.Bind(bound))
        return net::LastSocketErrorCode();
    if (!socket.Listen(kFleetBacklog))
        return net::LastSocketErrorCode();
    if (!socket.SetBlocking(false))
        return net::LastSocketErrorCode();
    socket.LocalAddress(bound);
    m_listeners.push_back({address, ntohs(bound.sin_port), std::move(socket)});
    return 0;
}

bool PanelListeners::IsListening(const net::Ipv4& address) const
{
    return PortAt(address) != 0;
}

std::uint16_t PanelListeners::PortAt(const net::Ipv4& address) const
{
    for (const Listener& listener : m_listeners)
        if (listener.address == address)
            return listener.port;
    return 0;
}

std::vector<FeedPanel> PanelListeners::Accept(std::chrono::milliseconds wait, net::SocketHandle wake)
{
    std::vector<FeedPanel> joined;
    int acceptError = 0;
    if (m_listeners.empty() && wake == net::kNoSocket) {
        std::this_thread::sleep_for(wait);
        return joined;
    }
    std::vector<net::PollEntry> fds;
    fds.reserve(m_listeners.size() + 1);
    for (const Listener& listener : m_listeners)
        fds.push_back({listener.socket.Fd(), net::kPollIn, 0});
    if (wake != net::kNoSocket)
        fds.push_back({wake, net::kPollIn, 0});
    if (net::Poll(fds, static_cast<int>(wait.count())) <= 0)
        return joined;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if ((fds[i].revents & net::kPollIn) == 0)
            continue;
        for (;;) {
            sockaddr_in peer{};
            net::Socket socket = m_listeners[i].socket.Accept(&peer);
            if (!socket.Valid()) {
                const net::SocketError error = net::LastSocketError();
                if (error != net::SocketError::WouldBlock && error != net::SocketError::Interrupted &&
                    error != net::SocketError::Aborted)
                    acceptError = net::LastSocketErrorCode();
                break; // nothing more waits, or a fault that the next call meets again
            }
            // Any end before its image is whole, even the process dying, resets the panel.
            socket.SetResetOnClose(true);
            joined.push_back({std::move(socket), net::AddressOf(peer), ntohs(peer.sin_port), m_listeners[i].address});
        }
    }
    // The panel stays in the backlog; a pause keeps the caller's wait from spinning on the fault.
    if (acceptError != 0 && joined.empty())
        std::this_thread::sleep_for(kAcceptPause);
    return joined;
}

} // namespace tarnel::delivery
