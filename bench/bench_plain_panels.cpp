// bench-plain-panels FILE ACCESS_CODE PCS...
// The reference for the fan-out: the same simulated PCS (pcs-sim on PCS:502) that tarnel-cli update
// feeds, each sent an identity read and then the login naming 127.0.0.1, so that its panel connects to
// 127.0.0.1:6000; each panel that joins is then fed by a thread of its own that reads the file 4096 bytes
// at a time and sends each read, nothing else, and closes at the end (all panels start together, once
// every one has joined). Nothing checks what a panel took: the panels' own summaries say what arrived.
#include "plain_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarnel::bench::kModbusPort;
using tarnel::bench::kUpdatePort;
using tarnel::bench::SendAll;

sockaddr_in Address(const char* text, std::uint16_t port)
{
    return tarnel::bench::LoopbackAddress("bench-plain-panels", text, port);
}

// An identity read (function 3, eight registers from 0x0011, unit 1), its reply, then the login.
int LogIn(const char* pcs, const std::string& login)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Address(pcs, kModbusPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0x11, 0, 8};
    if (!SendAll(fd, request, sizeof request))
        return -1;
    std::uint8_t reply[25];
    for (std::size_t got = 0; got < sizeof reply;) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 5000) != 1)
            return -1;
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0)
            return -1;
        got += static_cast<std::size_t>(n);
    }
    if (!SendAll(fd, reinterpret_cast<const std::uint8_t*>(login.data()), login.size()))
        return -1;
    return fd; // kept open until the panels have joined
}

void Feed(const char* path, int client)
{
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = file < 0 ? -1 : ::read(file, buffer, sizeof buffer);
        if (n <= 0 || !SendAll(client, buffer, static_cast<std::size_t>(n)))
            break;
    }
    ::close(file);
    ::close(client);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench-plain-panels FILE ACCESS_CODE PCS...\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in server = Address("127.0.0.1", kUpdatePort);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("bench-plain-panels: 127.0.0.1:6000");
        return 1;
    }
    const std::string login = std::string(argv[2]) + "127.0.0.1";
    std::vector<int> sessions;
    for (int i = 3; i < argc; ++i) {
        const int fd = LogIn(argv[i], login);
        if (fd < 0) {
            std::fprintf(stderr, "bench-plain-panels: no login at %s:502\n", argv[i]);
            return 1;
        }
        sessions.push_back(fd);
    }
    // Every panel first, then all fed at once, as the fan-out feeds a group.
    std::vector<int> clients;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        clients.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (clients.back() < 0) {
            std::perror("bench-plain-panels: accept");
            return 1;
        }
    }
    std::vector<std::thread> feeders;
    feeders.reserve(clients.size());
    for (const int client : clients)
        feeders.emplace_back(Feed, argv[1], client);
    for (std::thread& feeder : feeders)
        feeder.join();
    for (const int fd : sessions)
        ::close(fd);
    ::close(listener);
    return 0;
}
