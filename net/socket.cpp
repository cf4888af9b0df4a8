#include "socket.h"

#include "socket_address.h"

#include <algorithm>
#include <climits>
#include <utility>

// What every platform shares; the system calls are in socket_posix.cpp and socket_windows.cpp.
namespace tarnel::net {

std::optional<Ipv4> LocalAddressOf(const Socket& socket)
{
    sockaddr_in own{};
    if (!socket.LocalAddress(own))
        return std::nullopt;
    return AddressOf(own);
}

int PollTimeout(std::chrono::steady_clock::time_point deadline)
{
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and make a polling loop
    // spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

Socket::~Socket()
{
    Close();
}

Socket::Socket(Socket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, kNoSocket)), m_nonBlocking(std::exchange(other.m_nonBlocking, false)),
      m_handed(std::exchange(other.m_handed, 0))
{
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, kNoSocket);
        m_nonBlocking = std::exchange(other.m_nonBlocking, false);
        m_handed = std::exchange(other.m_handed, 0);
    }
    return *this;
}

SocketHandle Socket::Release()
{
    return std::exchange(m_fd, kNoSocket);
}

} // namespace tarnel::net
