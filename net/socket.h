#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

struct sockaddr_in;

namespace tarnel::net {

// An owned socket descriptor. Move-only; the destructor closes it.
class Socket
{
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // IPv4 TCP stream socket; an invalid Socket when none could be made.
    static Socket CreateTcp();

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int Release();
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

private:
    int m_fd = -1;
};

// What is left of a deadline as a poll timeout: whole milliseconds, rounded
// up, never below 0 (no wait) nor beyond what poll takes.
int PollTimeout(std::chrono::steady_clock::time_point deadline);

} // namespace tarnel::net
