#pragma once

// The plain references' sockets: loopback addresses only, and whole sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarnel::bench {

inline constexpr std::uint16_t kModbusPort = 502;
inline constexpr std::uint16_t kUpdatePort = 6000;

// `text` as an address on this machine's loopback; anything else ends `program` with exit 2.
inline sockaddr_in LoopbackAddress(const char* program, const char* text, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, text, &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "%s: loopback addresses only, not %s\n", program, text);
        std::exit(2);
    }
    return address;
}

// Every byte sent, or false at the first failure.
inline bool SendAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tarnel::bench
