// bench-plain-rollout FILE ACCESS_CODE PCS...
// The reference for a whole rollout: the same simulated PCS (pcs-sim on PCS:502, each panel connecting
// from its PCS's own address) that `tarnel-cli update --parallel N` updates, done by plain code with no
// more than the protocol asks. One after the other, each PCS gets the identity read and the login naming
// 127.0.0.1, as tarnel-cli sends them, without waiting for its panel; a thread takes the panels as they
// join. Once every panel joined, each is fed by a thread of its own: the file read 4096 bytes at a time
// and each read sent; then that thread waits until the panel has acknowledged every byte (SIOCOUTQ at 0,
// looked at every millisecond), ends the stream, and settles the unit: a new connection to its PCS and
// an identity read that must be answered. The process ends when every unit has settled.
#include "plain_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarnel::bench::kModbusPort;
using tarnel::bench::kUpdatePort;
using tarnel::bench::SendAll;

sockaddr_in Address(const char* text, std::uint16_t port)
{
    return tarnel::bench::LoopbackAddress("bench-plain-rollout", text, port);
}

// A connection to the PCS and its identity read (function 3, eight registers from 0x0011, unit 1),
// its reply taken; the connection, or -1.
int ReadIdentity(const char* pcs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Address(pcs, kModbusPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0x11, 0, 8};
    std::uint8_t reply[25];
    bool ok = SendAll(fd, request, sizeof request);
    for (std::size_t got = 0; ok && got < sizeof reply;) {
        pollfd watched{fd, POLLIN, 0};
        const ssize_t n = ::poll(&watched, 1, 5000) == 1 ? ::recv(fd, reply + got, sizeof reply - got, 0) : -1;
        ok = n > 0;
        got += ok ? static_cast<std::size_t>(n) : 0;
    }
    if (!ok || reply[7] != 3) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Feeds the whole file, waits for its acknowledgement, ends the stream, settles the unit.
bool FeedAndSettle(const char* path, int panel, const char* pcs)
{
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    std::uint8_t buffer[4096];
    bool ok = file >= 0;
    for (; ok;) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n == 0)
            break;
        ok = n > 0 && SendAll(panel, buffer, static_cast<std::size_t>(n));
    }
    ::close(file);
    for (int outstanding = 1; ok && outstanding > 0;) {
        ok = ::ioctl(panel, SIOCOUTQ, &outstanding) == 0;
        if (ok && outstanding > 0)
            ::usleep(1000);
    }
    ::shutdown(panel, SHUT_WR);
    ::close(panel);
    if (!ok)
        return false;
    const int settle = ReadIdentity(pcs);
    ::close(settle);
    return settle >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench-plain-rollout FILE ACCESS_CODE PCS...\n");
        return 2;
    }
    const int units = argc - 3;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in server = Address("127.0.0.1", kUpdatePort);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
        ::listen(listener, 256) != 0) {
        std::perror("bench-plain-rollout: 127.0.0.1:6000");
        return 1;
    }
    // Each panel, as it joins, to its unit by its address (the PCS's own).
    std::vector<int> panels(static_cast<std::size_t>(units), -1);
    std::thread acceptor([&] {
        for (int joined = 0; joined < units;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                std::perror("bench-plain-rollout: accept");
                std::exit(1);
            }
            int unit = -1;
            for (int i = 0; i < units; ++i)
                if (Address(argv[3 + i], 0).sin_addr.s_addr == peer.sin_addr.s_addr && panels[i] < 0)
                    unit = i;
            if (unit < 0) {
                ::close(fd);
                continue;
            }
            panels[static_cast<std::size_t>(unit)] = fd;
            ++joined;
        }
    });
    const std::string login = std::string(argv[2]) + "127.0.0.1";
    std::vector<int> sessions;
    for (int i = 0; i < units; ++i) {
        const int fd = ReadIdentity(argv[3 + i]);
        if (fd < 0 || !SendAll(fd, reinterpret_cast<const std::uint8_t*>(login.data()), login.size())) {
            std::fprintf(stderr, "bench-plain-rollout: no login at %s:502\n", argv[3 + i]);
            return 1;
        }
        sessions.push_back(fd); // kept open until the panels have joined
    }
    acceptor.join();
    for (const int fd : sessions)
        ::close(fd);
    std::atomic<int> failed = 0;
    std::vector<std::thread> feeders;
    feeders.reserve(panels.size());
    for (int i = 0; i < units; ++i)
        feeders.emplace_back([&, i] {
            if (!FeedAndSettle(argv[1], panels[static_cast<std::size_t>(i)], argv[3 + i]))
                ++failed;
        });
    for (std::thread& feeder : feeders)
        feeder.join();
    ::close(listener);
    if (failed != 0) {
        std::fprintf(stderr, "bench-plain-rollout: %d unit(s) failed\n", failed.load());
        return 1;
    }
    return 0;
}
