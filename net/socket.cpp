/*
 * Wraps a socket descriptor in a move-only owner and turns its system calls into plain results. A
 * descriptor of -1 marks an empty Socket, and moving, releasing and closing all leave that value
 * behind, so one descriptor is closed by one owner. PollTimeout stands apart and turns a deadline
 * into a poll argument.
 */
#include "socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tarnel::net {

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

Socket::Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak; the self check keeps a
        // self-move from closing the connection.
        Close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Socket Socket::CreateTcp()
{
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

int Socket::Release()
{
    // From here on the caller must close the descriptor.
    return std::exchange(m_fd, -1);
}

void Socket::Close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

bool Socket::SetBlocking(bool blocking)
{
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Changes this one flag and carries the other status flags over.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(m_fd, F_SETFL, wanted) == 0;
}

bool Socket::IsBlocking() const
{
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

bool Socket::SetReceiveTimeout(std::chrono::milliseconds limit)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // 1500 ms becomes 1 s and 500000 µs. A limit of 0 means no time-out to the system.
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::chrono::milliseconds Socket::ReceiveTimeout() const
{
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0)
        return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

long Socket::Send(std::span<const std::uint8_t> bytes)
{
    if (m_fd < 0)
        return -1;
    // The system may take fewer bytes than offered; the count returned tells how many.
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<long>(n);
}

long Socket::Receive(std::span<std::uint8_t> buffer)
{
    if (m_fd < 0)
        return -1;
    ssize_t n;
    // A signal restarts the call, and with it the full receive time-out.
    do {
        n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

} // namespace tarnel::net
