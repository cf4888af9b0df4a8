/*
 * Gives tests their loopback plumbing: opening listeners and clients, reading with a time limit,
 * sending whole buffers, closing with a reset, and running the Qt event loop while waiting. A
 * listener or connection that cannot be made comes back as an invalid net::Socket, so callers
 * check Valid() before going on. With port 0 the system chooses the port, and LocalPort then tells
 * which one to connect to.
 */
#include "loopback.h"

#include "net/ipv4.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarnel::testing_support {

namespace {

// Expects dotted IPv4 text and a port in host byte order, which is swapped here.
sockaddr_in Address(const std::string& address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// poll also reports errors and hangups that were not asked for, so true means that there is
// something to handle, not that the next call succeeds. A limit of 0 only looks and does not wait.
bool WaitFor(int fd, short events, std::chrono::milliseconds limit)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

} // namespace

net::Socket ListenOn(const std::string& address, std::uint16_t port, int backlog)
{
    net::Socket s = net::Socket::CreateTcp();
    if (!s.Valid())
        return s;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT; it has
    // to be set before bind.
    const int one = 1;
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = Address(address, port);
    if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s.Fd(), backlog) != 0)
        return net::Socket();
    return s;
}

net::Socket ConnectTo(const std::string& address, std::uint16_t port)
{
    net::Socket s = net::Socket::CreateTcp();
    const sockaddr_in sa = Address(address, port);
    if (!s.Valid() || ::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return net::Socket();
    return s;
}

net::Socket ConnectFrom(const net::Ipv4& source, const net::Ipv4& server, std::uint16_t port, int receiveBuffer)
{
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return socket;
    // Set before connecting, because the TCP window scale is settled in the handshake. Zero or
    // less keeps the system's default.
    if (receiveBuffer > 0)
        ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Fixes the address the server will see as the peer, while port 0 leaves the local port to the
    // system.
    const sockaddr_in local = net::MakeSocketAddress(source, 0);
    const sockaddr_in remote = net::MakeSocketAddress(server, port);
    if (::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return net::Socket();
    return socket;
}

UnansweringListener ListenWithoutAnswering(const std::string& address, std::uint16_t port)
{
    // Backlog 0 queues one connection; once it is queued, further handshakes are left unanswered.
    UnansweringListener device;
    device.listener = ListenOn(address, port, 0);
    if (!device.listener.Valid())
        return device;
    const sockaddr_in sa = Address(address, LocalPort(device.listener));
    for (int i = 0; i < 4; ++i) {
        net::Socket s = net::Socket::CreateTcp();
        if (!s.Valid() || !s.SetBlocking(false))
            return UnansweringListener{};
        // A non-blocking connect normally reports EINPROGRESS at once, so the attempts that get no
        // answer do not hold up the test.
        if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
            return UnansweringListener{};
        // The first connection must be queued before the others can find the queue full.
        if (i == 0 && !WaitFor(s.Fd(), POLLOUT, std::chrono::seconds(2)))
            return UnansweringListener{};
        // Kept beside the listener, so the attempts stay open as long as the device does.
        device.fillers.push_back(std::move(s));
    }
    return device;
}

net::Socket AcceptOne(const net::Socket& listener, std::chrono::milliseconds limit)
{
    // Waiting here puts a limit on accept4, which has none of its own on a blocking listener.
    if (!WaitFor(listener.Fd(), POLLIN, limit))
        return net::Socket();
    return net::Socket(::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Returns what arrived within the limit, which may be fewer bytes than asked for, so callers have
// to check the size.
std::vector<std::uint8_t> ReadBytes(net::Socket& socket, std::size_t count, std::chrono::milliseconds limit)
{
    std::vector<std::uint8_t> bytes;
    QElapsedTimer timer;
    timer.start();
    std::uint8_t chunk[65536];
    while (bytes.size() < count) {
        // The limit covers the whole read and not each wait: after 300 of 1000 ms, the next wait
        // gets 700.
        const auto left = limit.count() - timer.elapsed();
        if (left <= 0 || !WaitFor(socket.Fd(), POLLIN, std::chrono::milliseconds(left)))
            break;
        // Never asks for more than is still missing, so bytes beyond count stay in the socket for
        // the next read.
        const std::size_t want = std::min(sizeof chunk, count - bytes.size());
        const ssize_t n = ::recv(socket.Fd(), chunk, want, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

bool SendAll(net::Socket& socket, const std::vector<std::uint8_t>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only a part, hence the loop; MSG_NOSIGNAL turns a closed peer into a
        // failed call instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(socket.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(net::Socket& socket, const std::string& text)
{
    return SendAll(socket, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending, so without the sleep this loop
        // would spin.
        QThread::msleep(2);
    }
    // Asked once more, so that a condition met in the last round still counts when the time is up.
    return done();
}

void PumpFor(std::chrono::milliseconds span)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < span.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// Gives 0 when the address cannot be read, because the structure starts zeroed.
std::uint16_t LocalPort(const net::Socket& socket)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

void CloseWithReset(net::Socket& socket)
{
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of the orderly end, so it must be set before Close.
    linger l{1, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket.Close();
}

// Finds out by trying rather than by looking at the user, so root, a capability or a lowered
// system threshold all count.
bool CanBindPrivilegedPorts()
{
    net::Socket s = ListenOn("127.0.0.1", 0);
    if (!s.Valid())
        return false;
    net::Socket probe = net::Socket::CreateTcp();
    const sockaddr_in sa = Address("127.0.0.1", 1); // port 1: needs the privilege, rarely in use
    const int one = 1;
    ::setsockopt(probe.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return ::bind(probe.Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

} // namespace tarnel::testing_support
