// bench-sink HOST PORT BYTES [READ_SIZE [PAUSE_US]]
// Connects (retrying for a few seconds while the server comes up), reads until
// BYTES arrived or the peer closed, and prints "bytes first_ns last_ns".
#include "bench_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Exits with 0 only when the bytes received equal BYTES exactly. A peer that closes early gives 1,
// and so does a last read that brings more than was still expected.
int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench-sink HOST PORT BYTES [READ_SIZE [PAUSE_US]]\n");
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const long long expected = std::atoll(argv[3]);
    const std::size_t readSize = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 65536;
    const long pauseUs = argc > 5 ? std::atol(argv[5]) : 0;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "bench-sink: loopback addresses only\n");
        return 2;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 500; ++attempt) {
        // Each attempt takes a new socket and closes it on failure; 500 attempts with 10 ms after
        // each wait about 5 s.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        ::close(fd);
        fd = -1;
        ::usleep(10000);
    }
    if (fd < 0) {
        std::fprintf(stderr, "bench-sink: cannot connect to %s:%d\n", host.c_str(), port);
        return 1;
    }
    std::vector<char> buffer(readSize);
    long long received = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    while (received < expected) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // Taken before the pause, so PAUSE_US does not delay the time of the read just done. With
        // a single read first and last are equal; with none both stay 0.
        last = tarnel::bench::NowNs();
        if (received == 0)
            first = last;
        received += n;
        if (pauseUs > 0)
            ::usleep(static_cast<useconds_t>(pauseUs));
    }
    std::printf("%lld %lld %lld\n", received, static_cast<long long>(first), static_cast<long long>(last));
    ::close(fd);
    return received == expected ? 0 : 1;
}
