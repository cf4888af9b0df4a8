#pragma once

#include "file.h"
#include "ipv4.h"
#include "system_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct sockaddr_in;

namespace tarnel::net {

// The system's handle of a socket: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// How a socket call failed, as the callers tell failures apart.
enum class SocketError
{
    None,
    WouldBlock,          // nothing to take or no room now (a non-blocking call)
    Interrupted,         // a signal came first: try again
    InProgress,          // a non-blocking connect goes on
    Reset,               // the peer reset the connection
    Aborted,             // a connection went away before it was accepted
    AccessDenied,        // e.g. a port below 1024 without the privilege
    AddressNotAvailable, // the address is not one of this machine's
    Other,
};

// The last socket call's failure on this thread, and its system code (errno, WSAGetLastError()).
SocketError LastSocketError();
int LastSocketErrorCode();
// The kind of a system code (as PendingError gives it).
SocketError ErrorKind(int code);

// Starts the system's socket library once (Winsock); true when sockets can be made. POSIX has
// nothing to start.
bool StartSockets();

// What SendFileNow gives besides a count: the system cannot send this file so (send its bytes
// instead), or the file could not be read (its error in `fileError`).
inline constexpr long kSendFileUnsupported = -2;
inline constexpr long kSendFileReadFailed = -3;

// Keeps the broken-pipe signal that a send without its own guard (SendFileNow) raises away from
// the calling thread for the rest of its life: it stays pending there and is never delivered. For
// threads that end with their work; nothing on Windows, which has no such signal.
void HoldBrokenPipeSignalOnThisThread();

// What UnacknowledgedBytes gives where the system cannot tell at all.
inline constexpr long kUnacknowledgedUnobservable = -2;

// An owned socket. Move-only; the destructor closes it.
class Socket
{
public:
    Socket() = default;
    explicit Socket(SocketHandle fd) : m_fd(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // IPv4 TCP stream socket, not inherited by child processes; an invalid Socket when none could be made.
    static Socket CreateTcp();

    bool Valid() const { return m_fd != kNoSocket; }
    SocketHandle Fd() const { return m_fd; }
    SocketHandle Release();
    void Close();

    bool SetBlocking(bool blocking);
    bool IsBlocking() const;
    bool SetReceiveTimeout(std::chrono::milliseconds limit);
    // The receive limit in force, 0 when receives wait for ever; -1 on failure.
    std::chrono::milliseconds ReceiveTimeout() const;

    // One send call. A peer that has reset gives -1, never SIGPIPE.
    long Send(std::span<const std::uint8_t> bytes);
    // One receive call: bytes read, 0 when the peer has closed, -1 on failure or time-out.
    long Receive(std::span<std::uint8_t> buffer);

    // One send or receive that never waits, whatever the socket's mode (the socket must be
    // non-blocking on Windows, which has no per-call flag, or the caller must know it is ready).
    // -1 on failure; LastSocketError() tells WouldBlock from a failed connection.
    long SendNow(std::span<const std::uint8_t> bytes);
    // Up to `count` bytes of `file` from `offset`, handed to the connection by the system without
    // passing through this process, never waiting: the count; 0 when the file ends before `offset`;
    // -1 on a failed send (LastSocketError() tells WouldBlock); or kSendFileUnsupported,
    // kSendFileReadFailed. On Linux a send to a reset peer raises SIGPIPE: the calling thread must
    // hold it (HoldBrokenPipeSignalOnThisThread). Windows: always kSendFileUnsupported.
    long SendFileNow(FileHandle file, std::uint64_t offset, std::size_t count, int& fileError);
    long ReceiveNow(std::span<std::uint8_t> buffer);
    // Looks at what waits without taking it, never waiting: as ReceiveNow.
    long PeekNow(std::span<std::uint8_t> buffer);
    // The count of bytes waiting to be read; -1 on failure.
    long PendingBytes() const;

    // With `on`, a close (also the one the system makes when the process dies) resets the
    // connection instead of ending it cleanly, so a peer never takes a cut stream for a whole one.
    bool SetResetOnClose(bool on);
    // Bytes sent that the peer has not acknowledged yet (the unsent rest included); -1 when unknown
    // now, kUnacknowledgedUnobservable where the system keeps no such count (Windows before 10
    // 1703, Wine).
    // Linux tells it directly (SIOCOUTQ). Windows (10 1703 and later) tells what its TCP sent and
    // what is still in flight (SIO_TCP_INFO); the count is then the bytes handed through this
    // object less those the peer acknowledged, where retransmitted bytes count as unacknowledged,
    // so it never runs below what is still owed.
    long UnacknowledgedBytes() const;
    // The orderly end of this side's sending (a FIN); the peer may still send.
    bool ShutdownSend();

    // Lets a listener bind while connections of an earlier run linger (TIME_WAIT), but never
    // beside another listener on the same port.
    bool SetReuseAddress();
    bool SetSendBuffer(int bytes);
    bool SetReceiveBuffer(int bytes);
    bool SetNoDelay();

    // Binds to address:port (port 0: any free port); false with LastSocketError() set.
    bool Bind(const sockaddr_in& address);
    bool Listen(int backlog);
    // Starts a connect: true when it is already connected; otherwise LastSocketError() says
    // InProgress for a non-blocking attempt that goes on, or why it failed.
    bool Connect(const sockaddr_in& address);
    // Takes one waiting connection as a non-blocking socket, with its peer in `peer` when given;
    // an invalid socket when none could be taken (LastSocketError() says why).
    Socket Accept(sockaddr_in* peer = nullptr) const;
    // The socket's own address and its peer's; false when the system cannot tell.
    bool LocalAddress(sockaddr_in& address) const;
    bool PeerAddress(sockaddr_in& address) const;
    // The error a non-blocking connect ended with (SO_ERROR): 0 when connected, -1 when it cannot be read.
    int PendingError() const;

private:
#ifdef _WIN32
    // A send's result, its bytes added to m_handed.
    long Counted(int n);
#endif
    SocketHandle m_fd = kNoSocket;
    // The mode last set here: Windows cannot read it back from the socket.
    bool m_nonBlocking = false;
    // Bytes handed to the system through this object (Windows counts acknowledgement from it).
    std::uint64_t m_handed = 0;
};

// The local address of a connected socket: the address its peer reaches this PC at.
std::optional<Ipv4> LocalAddressOf(const Socket& socket);

// What is left of a deadline as a poll timeout: whole milliseconds, rounded
// up, never below 0 (no wait) nor beyond what poll takes.
int PollTimeout(std::chrono::steady_clock::time_point deadline);

// One socket in a wait for readiness, as poll takes it.
struct PollEntry
{
    SocketHandle handle = kNoSocket;
    short events = 0;  // what to wait for: kPollIn, kPollOut
    short revents = 0; // what is ready: also kPollErr, kPollHup
};
inline constexpr short kPollIn = 0x1;
inline constexpr short kPollOut = 0x4;
inline constexpr short kPollErr = 0x8;
inline constexpr short kPollHup = 0x10;

// Waits until one of the sockets is ready or `timeoutMs` passed (-1: no limit): the count of
// ready sockets, 0 on time-out, -1 on failure (LastSocketError() says Interrupted for a signal).
int Poll(std::span<PollEntry> entries, int timeoutMs);

// How a non-blocking connect ended.
enum class ConnectWait
{
    Connected,
    Failed,     // refused, unreachable: it can never become a connection
    TimedOut,   // the deadline came first
    WaitFailed, // the wait itself failed
};
// Waits for the connect that `socket` started until `deadline`; for Failed, `reason` (when given)
// is the system's code of why.
ConnectWait WaitForConnect(const Socket& socket, std::chrono::steady_clock::time_point deadline, int* reason = nullptr);

} // namespace tarnel::net
