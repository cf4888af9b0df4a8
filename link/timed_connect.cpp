#include "timed_connect.h"

#include "net/ipv4.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace tarnel::link {

namespace {

ConnectResult Failed(ConnectFailure failure)
{
    return {failure, net::Socket()};
}

} // namespace

bool IsDeviceAddress(std::uint32_t packedAddress)
{
    const bool any = packedAddress == 0;
    const bool broadcast = packedAddress == 0xFFFFFFFFu;
    const bool multicast = (packedAddress & 0xF0000000u) == 0xE0000000u;
    return !any && !broadcast && !multicast;
}

ConnectResult TimedConnect(std::uint32_t packedAddress, std::chrono::seconds wait, std::uint16_t port)
{
    net::Socket socket = net::Socket::CreateTcp();
    // A socket that cannot be made non-blocking would hold the caller in connect() for the system's own time-out.
    if (!socket.Valid() || !socket.SetBlocking(false))
        return Failed(ConnectFailure::CreateFailed);

    // The same outcome as a refused attempt, which is what such a connect gives where no device can answer.
    if (!IsDeviceAddress(packedAddress))
        return Failed(ConnectFailure::TimedOut);

    const sockaddr_in address = net::MakeSocketAddress(net::UnpackAddress(packedAddress), port);
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, std::chrono::seconds(0));
    if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return {ConnectFailure::None, std::move(socket)};
    // EINTR leaves the attempt running, like EINPROGRESS; anything else (a refusal
    // on loopback, no route) has already failed and can never become a connection.
    if (errno != EINPROGRESS && errno != EINTR)
        return Failed(ConnectFailure::TimedOut);

    for (;;) {
        pollfd p{socket.Fd(), POLLIN | POLLOUT, 0};
        const int ready = ::poll(&p, 1, net::PollTimeout(deadline));
        if (ready > 0)
            break;
        if (ready == 0)
            return Failed(ConnectFailure::TimedOut);
        if (errno != EINTR)
            return Failed(ConnectFailure::WaitFailed);
    }

    // A refused attempt also wakes the wait; only SO_ERROR tells it from a connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return Failed(ConnectFailure::TimedOut);
    return {ConnectFailure::None, std::move(socket)};
}

const char* ConnectFailureText(ConnectFailure failure, const ConnectTexts& texts)
{
    switch (failure) {
    case ConnectFailure::None:
        break;
    case ConnectFailure::CreateFailed:
        return texts.createFailed;
    case ConnectFailure::WaitFailed:
        return texts.waitFailed;
    case ConnectFailure::TimedOut:
        return texts.timedOut;
    }
    return nullptr;
}

} // namespace tarnel::link
