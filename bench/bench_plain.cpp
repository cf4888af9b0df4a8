// bench-plain FILE PORT CLIENTS [poll]
// The floor for the firmware rows: listens on 127.0.0.1:PORT, takes CLIENTS
// connections, then reads the file 4096 bytes at a time and sends each read
// to every client, nothing else. With "poll", a poll() of the listening socket
// and the clients (timeout 0) comes before each send: the least an event pass
// between chunks costs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench-plain FILE PORT CLIENTS\n");
        return 2;
    }
    const int file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (file < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        std::perror("bench-plain");
        return 1;
    }
    const bool pollEach = argc > 4 && std::string(argv[4]) == "poll";
    std::vector<int> clients;
    std::vector<pollfd> watched{{listener, POLLIN, 0}};
    for (int i = std::atoi(argv[3]); i > 0; --i) {
        clients.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        watched.push_back({clients.back(), POLLIN, 0});
    }

    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (pollEach)
            ::poll(watched.data(), watched.size(), 0);
        for (const int client : clients)
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(client, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0)
                    return 1;
                sent += m;
            }
    }
    for (const int client : clients)
        ::close(client);
    return 0;
}
