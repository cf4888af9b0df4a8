// What an operator panel might send to the update server: the receive passes turn it into status lines.
#include "delivery/update_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "update server receive pass: %s\n", what);
    std::abort();
}

struct Lines : tarnel::delivery::ServerOwner
{
    void ReportClientJoined(const sockaddr_in& /*peer*/) override { ++joined; }
    void ShowClientText(const QByteArray& line) override { lines.push_back(line); }
    int joined = 0;
    std::vector<QByteArray> lines;
};

QCoreApplication* g_app = nullptr;
Lines g_owner;
// The harness's update servers, made once the application object exists.
tarnel::delivery::UpdateServers* g_servers = nullptr;
tarnel::net::Socket g_panel;

// Bytes that wait to be read on a connection.
int Waiting(int fd)
{
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Bytes sent that the peer has not yet acknowledged: on their way, even over loopback.
int InFlight(int fd)
{
    int n = 0;
    ::ioctl(fd, SIOCOUTQ, &n);
    return n;
}

} // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): the signature libFuzzer calls
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_app = new QCoreApplication(*argc, *argv);
    g_servers = new tarnel::delivery::UpdateServers(&g_owner);
    tarnel::delivery::serverSocket* server = g_servers->NewServer();
    if (!server->Create(0, "127.0.0.1") || !server->Listen(tarnel::delivery::kListenBacklog))
        std::abort();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(server->Fd(), reinterpret_cast<sockaddr*>(&address), &length);
    g_panel = tarnel::net::Socket::CreateTcp();
    if (::connect(g_panel.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    QElapsedTimer timer;
    timer.start();
    while (g_owner.joined == 0 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (g_owner.joined != 1)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    g_owner.lines.clear();
    if (size > 0 && g_panel.Send({data, size}) != static_cast<long>(size))
        std::abort();
    // Every byte sent is taken by the receive passes, in passes of at most 50 bytes.
    const int client = g_servers->Newest()->Clients().front()->Fd();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000 && (InFlight(g_panel.Fd()) != 0 || Waiting(client) != 0))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (InFlight(g_panel.Fd()) != 0 || Waiting(client) != 0)
        Fail("the panel's text was not taken within 5 s");
    if (g_owner.lines.size() > size)
        Fail("more status lines than bytes sent");
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const QByteArray& line : g_owner.lines) {
        // A line is what one pass read, up to its first zero byte.
        if (line.size() > tarnel::delivery::kReceiveBufferSize || line.contains('\0') ||
            input.find(line.toStdString()) == std::string::npos)
            Fail("a status line that is not what one pass read");
    }
    return 0;
}
