/*
 * Opens, fills, reads and closes TCP sockets on IPv4 addresses for the tests, and turns the Qt
 * event loop while a test waits. A socket comes back by value, and a failed bind, listen or
 * connect comes back as an invalid one, so callers check Valid() before use. Accepting and reading
 * share one poll helper that bounds the wait, while sending has no limit of its own. Nothing is
 * kept between calls: what must stay open is held by the returned objects.
 */
#include "loopback.h"

#include "net/ipv4.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "net/socket_address.h"

namespace tarnel::testing_support {

namespace {

sockaddr_in Address(const std::string& address, std::uint16_t port)
{
    net::Ipv4 bytes{};
    net::ParseAddressText(address, bytes);
    return net::MakeSocketAddress(bytes, port);
}

// A time-out and a failed poll both give false. True says no more than that Poll returned above
// zero, so AcceptOne and ReadBytes still check the call that follows.
bool WaitFor(net::SocketHandle fd, short events, std::chrono::milliseconds limit)
{
    net::PollEntry p{fd, events, 0};
    return net::Poll({&p, 1}, static_cast<int>(limit.count())) > 0;
}

} // namespace

net::Socket ListenOn(const std::string& address, std::uint16_t port, int backlog)
{
    net::Socket s = net::Socket::CreateTcp();
    if (!s.Valid())
        return s;
    // Must come before Bind: set later, the option would not help to take a port whose old
    // connections still linger.
    s.SetReuseAddress();
    const sockaddr_in sa = Address(address, port);
    if (!s.Bind(sa) || !s.Listen(backlog))
        return net::Socket();
    return s;
}

net::Socket ConnectTo(const std::string& address, std::uint16_t port)
{
    net::Socket s = net::Socket::CreateTcp();
    const sockaddr_in sa = Address(address, port);
    if (!s.Valid() || !s.Connect(sa))
        return net::Socket();
    return s;
}

net::Socket ConnectFrom(const net::Ipv4& source, const net::Ipv4& server, std::uint16_t port, int receiveBuffer)
{
    net::Socket socket = net::Socket::CreateTcp();
    if (!socket.Valid())
        return socket;
    // Set before Connect, because TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0)
        socket.SetReceiveBuffer(receiveBuffer);
    // Port 0 lets the system choose the source port; the address alone is fixed, and it is what
    // the server sees as its peer.
    const sockaddr_in local = net::MakeSocketAddress(source, 0);
    const sockaddr_in remote = net::MakeSocketAddress(server, port);
    if (!socket.Bind(local) || !socket.Connect(remote))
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
    // The port is read back from the listener, as the caller may have asked for port 0.
    const sockaddr_in sa = Address(address, LocalPort(device.listener));
    for (int i = 0; i < 4; ++i) {
        net::Socket s = net::Socket::CreateTcp();
        // Non-blocking, since a connect that finds the queue full would otherwise hold the test
        // until the kernel gives up.
        if (!s.Valid() || !s.SetBlocking(false))
            return UnansweringListener{};
        if (!s.Connect(sa) && net::LastSocketError() != net::SocketError::InProgress)
            return UnansweringListener{};
        // The first connection must be queued before the others can find the queue full.
        if (i == 0 && !WaitFor(s.Fd(), net::kPollOut, std::chrono::seconds(2)))
            return UnansweringListener{};
        device.fillers.push_back(std::move(s));
    }
    return device;
}

net::Socket AcceptOne(const net::Socket& listener, std::chrono::milliseconds limit)
{
    if (!WaitFor(listener.Fd(), net::kPollIn, limit))
        return net::Socket();
    // A blocking connection, as the tests read and write it.
    net::Socket accepted = listener.Accept();
    if (accepted.Valid())
        accepted.SetBlocking(true);
    return accepted;
}

std::vector<std::uint8_t> ReadBytes(net::Socket& socket, std::size_t count, std::chrono::milliseconds limit)
{
    std::vector<std::uint8_t> bytes;
    QElapsedTimer timer;
    timer.start();
    std::uint8_t chunk[65536];
    while (bytes.size() < count) {
        const auto left = limit.count() - timer.elapsed();
        // The limit covers the whole read, not one chunk: with a limit of 3000 ms and 1200 ms
        // gone, this wait gets 1800 ms.
        if (left <= 0 || !WaitFor(socket.Fd(), net::kPollIn, std::chrono::milliseconds(left)))
            break;
        // Never asks for more than is missing, so surplus bytes stay in the socket, where a second
        // read can find them.
        const std::size_t want = std::min(sizeof chunk, count - bytes.size());
        const long n = socket.ReceiveNow({chunk, want});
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
        // Send may take a part: when 4 of 10 bytes went, the next round starts at byte 4.
        const long n = socket.Send(std::span(bytes).subspan(sent));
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
        QThread::msleep(2);
    }
    // Asked once more, so that a condition met by the last round of events still counts.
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

std::uint16_t LocalPort(const net::Socket& socket)
{
    sockaddr_in sa{};
    socket.LocalAddress(sa);
    // The address holds the port in network byte order: 502 lies there as the bytes 01 F6.
    return ntohs(sa.sin_port);
}

void CloseWithReset(net::Socket& socket)
{
    // Has to precede Close, which is the moment the choice between reset and orderly end takes
    // effect.
    socket.SetResetOnClose(true);
    socket.Close();
}

bool CanBindPrivilegedPorts()
{
    net::Socket s = ListenOn("127.0.0.1", 0);
    if (!s.Valid())
        return false;
    net::Socket probe = net::Socket::CreateTcp();
    const sockaddr_in sa = Address("127.0.0.1", 1); // port 1: needs the privilege, rarely in use
    probe.SetReuseAddress();
    return probe.Bind(sa);
}

} // namespace tarnel::testing_support
