// SIO_TCP_INFO is declared for Windows 10 1703 and later; older systems refuse it at run time.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003 // NTDDI_WIN10_RS2
#endif

#include "socket.h"

#include "windows_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace tarnel::net {

namespace {

// Sends and receives take an int length.
int Length(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

long Result(int n)
{
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

} // namespace

bool StartSockets()
{
    // Once per process; Winsock is never cleaned up before the process ends, as sockets live until then.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SocketError LastSocketError()
{
    return ErrorKind(::WSAGetLastError());
}

SocketError ErrorKind(int code)
{
    switch (code) {
    case 0:
        return SocketError::None;
    case WSAEWOULDBLOCK:
        return SocketError::WouldBlock;
    case WSAEINTR:
        return SocketError::Interrupted;
    case WSAEINPROGRESS:
        return SocketError::InProgress;
    case WSAECONNRESET:
        return SocketError::Reset;
    case WSAECONNABORTED:
        return SocketError::Aborted;
    case WSAEACCES:
        return SocketError::AccessDenied;
    case WSAEADDRNOTAVAIL:
        return SocketError::AddressNotAvailable;
    default:
        return SocketError::Other;
    }
}

int LastSocketErrorCode()
{
    return ::WSAGetLastError();
}

std::string ErrorText(int code)
{
    return SystemMessage(static_cast<unsigned long>(code));
}

bool IsConnectionRefused(int code)
{
    return code == WSAECONNREFUSED;
}

int AddressNotAvailableCode()
{
    return WSAEADDRNOTAVAIL;
}

Socket Socket::CreateTcp()
{
    if (!StartSockets())
        return Socket();
    // Not inherited: a child process must not hold a panel's connection open.
    return Socket(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void Socket::Close()
{
    if (m_fd != kNoSocket)
        ::closesocket(std::exchange(m_fd, kNoSocket));
    m_nonBlocking = false;
}

bool Socket::SetBlocking(bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(m_fd, FIONBIO, &nonBlocking) != 0)
        return false;
    m_nonBlocking = !blocking;
    return true;
}

bool Socket::IsBlocking() const
{
    // Windows cannot read the mode back: this is the mode last set through this object.
    return m_fd != kNoSocket && !m_nonBlocking;
}

bool Socket::SetReceiveTimeout(std::chrono::milliseconds limit)
{
    const DWORD ms = static_cast<DWORD>(limit.count());
    return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

std::chrono::milliseconds Socket::ReceiveTimeout() const
{
    DWORD ms = 0;
    int len = sizeof ms;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len) != 0)
        return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds(ms);
}

long Socket::Send(std::span<const std::uint8_t> bytes)
{
    if (m_fd == kNoSocket)
        return -1;
    // Windows has no SIGPIPE: a send to a reset peer just fails.
    return Counted(::send(m_fd, reinterpret_cast<const char*>(bytes.data()), Length(bytes.size()), 0));
}

long Socket::Receive(std::span<std::uint8_t> buffer)
{
    if (m_fd == kNoSocket)
        return -1;
    int n;
    do {
        n = ::recv(m_fd, reinterpret_cast<char*>(buffer.data()), Length(buffer.size()), 0);
    } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
    return Result(n);
}

long Socket::SendNow(std::span<const std::uint8_t> bytes)
{
    return Counted(::send(m_fd, reinterpret_cast<const char*>(bytes.data()), Length(bytes.size()), 0));
}

long Socket::SendFileNow(FileHandle /*file*/, std::uint64_t /*offset*/, std::size_t /*count*/, int& /*fileError*/)
{
    return kSendFileUnsupported;
}

void HoldBrokenPipeSignalOnThisThread() {}

long Socket::ReceiveNow(std::span<std::uint8_t> buffer)
{
    return Result(::recv(m_fd, reinterpret_cast<char*>(buffer.data()), Length(buffer.size()), 0));
}

long Socket::PeekNow(std::span<std::uint8_t> buffer)
{
    return Result(::recv(m_fd, reinterpret_cast<char*>(buffer.data()), Length(buffer.size()), MSG_PEEK));
}

long Socket::PendingBytes() const
{
    u_long waiting = 0;
    if (::ioctlsocket(m_fd, FIONREAD, &waiting) != 0)
        return -1;
    return static_cast<long>(std::min<u_long>(waiting, LONG_MAX));
}

bool Socket::SetResetOnClose(bool on)
{
    const linger value{static_cast<u_short>(on ? 1 : 0), 0};
    return m_fd != kNoSocket &&
           ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

long Socket::Counted(int n)
{
    if (n > 0)
        m_handed += static_cast<std::uint64_t>(n);
    return Result(n);
}

long Socket::UnacknowledgedBytes() const
{
    // Windows keeps no count of the unsent rest: what the peer acknowledged is what TCP sent less
    // what is in flight, and a retransmitted byte may be in the sent total twice, so it is taken
    // off once more. After a loss that may undercount what was acknowledged, so that the count stays
    // above zero and the panel ends by the stall limit; it never overcounts.
    if (m_fd == kNoSocket)
        return -1;
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(m_fd, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) !=
        0) {
        const int error = ::WSAGetLastError();
        return error == WSAEOPNOTSUPP || error == WSAEINVAL ? kUnacknowledgedUnobservable : -1;
    }
    if (returned < sizeof info)
        return kUnacknowledgedUnobservable;
    const std::uint64_t out = info.BytesOut;
    const std::uint64_t owed = std::uint64_t{info.BytesInFlight} + info.BytesRetrans;
    const std::uint64_t acknowledged = std::min(m_handed, out > owed ? out - owed : 0);
    return static_cast<long>(std::min<std::uint64_t>(m_handed - acknowledged, LONG_MAX));
}

bool Socket::ShutdownSend()
{
    return m_fd != kNoSocket && ::shutdown(m_fd, SD_SEND) == 0;
}

bool Socket::SetReuseAddress()
{
    // Windows lets a listener bind while connections of an earlier run linger without any option;
    // SO_REUSEADDR there would let a second listener take the same port. Exclusive use keeps it out.
    const BOOL one = TRUE;
    ::setsockopt(m_fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    return true;
}

bool Socket::SetSendBuffer(int bytes)
{
    return ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool Socket::SetReceiveBuffer(int bytes)
{
    return ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool Socket::SetNoDelay()
{
    const BOOL one = TRUE;
    return ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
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
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    // A non-blocking connect that goes on says WSAEWOULDBLOCK on Windows, EINPROGRESS on POSIX.
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
        ::WSASetLastError(WSAEINPROGRESS);
    return false;
}

Socket Socket::Accept(sockaddr_in* peer) const
{
    sockaddr_in from{};
    int length = sizeof from;
    const SOCKET fd = ::accept(m_fd, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd == INVALID_SOCKET) {
        // A connection reset before it was taken: gone, as POSIX says with ECONNABORTED.
        if (::WSAGetLastError() == WSAECONNRESET)
            ::WSASetLastError(WSAECONNABORTED);
        return Socket();
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
    Socket accepted(fd);
    accepted.SetBlocking(false);
    if (peer != nullptr)
        *peer = from;
    return accepted;
}

bool Socket::LocalAddress(sockaddr_in& address) const
{
    int length = sizeof address;
    return ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool Socket::PeerAddress(sockaddr_in& address) const
{
    int length = sizeof address;
    return ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

int Socket::PendingError() const
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return -1;
    return error;
}

int Poll(std::span<PollEntry> entries, int timeoutMs)
{
    std::vector<WSAPOLLFD> fds;
    fds.reserve(entries.size());
    for (const PollEntry& entry : entries) {
        SHORT events = 0;
        if ((entry.events & kPollIn) != 0)
            events |= POLLRDNORM;
        if ((entry.events & kPollOut) != 0)
            events |= POLLWRNORM;
        fds.push_back({entry.handle, events, 0});
    }
    const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SHORT got = ready > 0 ? fds[i].revents : SHORT{0};
        short revents = 0;
        // A peer's orderly end is POLLHUP alone on Windows; on POSIX it is also readable, and a
        // read then says 0. Callers wait for that read.
        if ((got & (POLLRDNORM | POLLRDBAND)) != 0 || ((got & POLLHUP) != 0 && (entries[i].events & kPollIn) != 0))
            revents |= kPollIn;
        if ((got & POLLWRNORM) != 0)
            revents |= kPollOut;
        if ((got & (POLLERR | POLLNVAL)) != 0)
            revents |= kPollErr;
        if ((got & POLLHUP) != 0)
            revents |= kPollHup;
        entries[i].revents = revents;
    }
    return ready == SOCKET_ERROR ? -1 : ready;
}

ConnectWait WaitForConnect(const Socket& socket, std::chrono::steady_clock::time_point deadline, int* reason)
{
    // select rather than WSAPoll: WSAPoll does not report a refused connect on older Windows.
    // A failed attempt is in the exception set, a connection in the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.Fd(), &writable);
    FD_SET(socket.Fd(), &failed);
    const int ms = PollTimeout(deadline);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR)
        return ConnectWait::WaitFailed;
    if (ready == 0)
        return ConnectWait::TimedOut;
    const int error = socket.PendingError();
    if (!FD_ISSET(socket.Fd(), &failed) && error == 0)
        return ConnectWait::Connected;
    if (reason != nullptr)
        *reason = error > 0 ? error : ::WSAGetLastError();
    return ConnectWait::Failed;
}

} // namespace tarnel::net
