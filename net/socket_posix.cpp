#include "socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

namespace tarnel::net {

static_assert(kPollIn == POLLIN && kPollOut == POLLOUT && kPollErr == POLLERR && kPollHup == POLLHUP);

bool StartSockets()
{
    return true;
}

SocketError LastSocketError()
{
    return ErrorKind(errno);
}

SocketError ErrorKind(int code)
{
    switch (code) {
    case 0:
        return SocketError::None;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SocketError::WouldBlock;
    case EINTR:
        return SocketError::Interrupted;
    case EINPROGRESS:
        return SocketError::InProgress;
    case ECONNRESET:
        return SocketError::Reset;
    case ECONNABORTED:
        return SocketError::Aborted;
    case EACCES:
        return SocketError::AccessDenied;
    case EADDRNOTAVAIL:
        return SocketError::AddressNotAvailable;
    default:
        return SocketError::Other;
    }
}

int LastSocketErrorCode()
{
    return errno;
}

std::string ErrorText(int code)
{
    return std::strerror(code);
}

bool IsConnectionRefused(int code)
{
    return code == ECONNREFUSED;
}

int AddressNotAvailableCode()
{
    return EADDRNOTAVAIL;
}

Socket Socket::CreateTcp()
{
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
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
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<long>(n);
}

long Socket::Receive(std::span<std::uint8_t> buffer)
{
    if (m_fd < 0)
        return -1;
    ssize_t n;
    do {
        n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

long Socket::SendNow(std::span<const std::uint8_t> bytes)
{
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<long>(n);
}

long Socket::SendFileNow(FileHandle file, std::uint64_t offset, std::size_t count, int& fileError)
{
    auto at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(m_fd, file, &at, count);
    if (n >= 0)
        return static_cast<long>(n);
    switch (errno) {
    case EPIPE:
        // The feed never shuts its own side while bytes remain, so the peer reset it: a sendfile
        // that sent part of its range before the reset took the reset's error with it.
        errno = ECONNRESET;
        return -1;
    case EINVAL:
    case ENOSYS:
    case EOVERFLOW:
    case ESPIPE:
        return kSendFileUnsupported;
    case EIO:
        fileError = errno;
        return kSendFileReadFailed;
    default:
        return -1;
    }
}

void HoldBrokenPipeSignalOnThisThread()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

long Socket::ReceiveNow(std::span<std::uint8_t> buffer)
{
    const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<long>(n);
}

long Socket::PeekNow(std::span<std::uint8_t> buffer)
{
    const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<long>(n);
}

long Socket::PendingBytes() const
{
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}

bool Socket::SetResetOnClose(bool on)
{
    const linger value{on ? 1 : 0, 0};
    return m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool Socket::ShutdownSend()
{
    return m_fd >= 0 && ::shutdown(m_fd, SHUT_WR) == 0;
}

long Socket::UnacknowledgedBytes() const
{
    int queued = 0;
    if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

bool Socket::SetReuseAddress()
{
    // Linux refuses a second listener on the port even with this option.
    const int one = 1;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool Socket::SetSendBuffer(int bytes)
{
    return ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::SetReceiveBuffer(int bytes)
{
    return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::SetNoDelay()
{
    const int one = 1;
    return ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool Socket::Bind(const sockaddr_in& address)
{
    return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool Socket::Listen(int backlog)
{
    return ::listen(m_fd, backlog) == 0;
}

bool Socket::Connect(const sockaddr_in& address)
{
    return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Socket Socket::Accept(sockaddr_in* peer) const
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 && peer != nullptr)
        *peer = from;
    return Socket(fd);
}

bool Socket::LocalAddress(sockaddr_in& address) const
{
    socklen_t length = sizeof address;
    return ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool Socket::PeerAddress(sockaddr_in& address) const
{
    socklen_t length = sizeof address;
    return ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

int Socket::PendingError() const
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    return error;
}

int Poll(std::span<PollEntry> entries, int timeoutMs)
{
    std::vector<pollfd> fds;
    fds.reserve(entries.size());
    for (const PollEntry& entry : entries)
        fds.push_back({entry.handle, entry.events, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].revents = ready > 0 ? fds[i].revents : short{0};
    return ready;
}

ConnectWait WaitForConnect(const Socket& socket, std::chrono::steady_clock::time_point deadline, int* reason)
{
    for (;;) {
        pollfd p{socket.Fd(), POLLIN | POLLOUT, 0};
        const int ready = ::poll(&p, 1, PollTimeout(deadline));
        if (ready > 0)
            break;
        if (ready == 0)
            return ConnectWait::TimedOut;
        if (errno != EINTR)
            return ConnectWait::WaitFailed;
    }
    // A Linux poll marks a refused attempt readable and writable; only SO_ERROR tells it from a connection.
    const int error = socket.PendingError();
    if (error == 0)
        return ConnectWait::Connected;
    if (reason != nullptr)
        *reason = error > 0 ? error : errno;
    return ConnectWait::Failed;
}

} // namespace tarnel::net
