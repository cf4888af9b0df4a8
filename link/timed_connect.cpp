#include "timed_connect.h"

#include "net/ipv4.h"

#include "net/socket_address.h"
#include "net/system_error.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace tarnel::link {

namespace {

ConnectResult Failed(ConnectFailure failure, int error = 0)
{
    return {failure, net::Socket(), error};
}

// An attempt that failed with the system's reason `error` (none given: as if no answer came).
ConnectResult AttemptFailed(int error)
{
    if (error == 0)
        return Failed(ConnectFailure::TimedOut);
    return Failed(net::IsConnectionRefused(error) ? ConnectFailure::Refused : ConnectFailure::Unreachable, error);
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

    // The reason such a connect gives where no device can answer.
    if (!IsDeviceAddress(packedAddress))
        return Failed(ConnectFailure::Unreachable, net::AddressNotAvailableCode());

    const sockaddr_in address = net::MakeSocketAddress(net::UnpackAddress(packedAddress), port);
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, std::chrono::seconds(0));
    if (socket.Connect(address))
        return {ConnectFailure::None, std::move(socket)};
    // An interrupted attempt goes on, like one in progress; anything else (a refusal
    // on loopback, no route) has already failed and can never become a connection.
    const net::SocketError error = net::LastSocketError();
    if (error != net::SocketError::InProgress && error != net::SocketError::Interrupted)
        return AttemptFailed(net::LastSocketErrorCode());

    // A refused attempt also wakes the wait; it is never a connection.
    int reason = 0;
    switch (net::WaitForConnect(socket, deadline, &reason)) {
    case net::ConnectWait::Connected:
        break;
    case net::ConnectWait::WaitFailed:
        return Failed(ConnectFailure::WaitFailed);
    case net::ConnectWait::Failed:
        return AttemptFailed(reason);
    case net::ConnectWait::TimedOut:
        return Failed(ConnectFailure::TimedOut);
    }
    return {ConnectFailure::None, std::move(socket)};
}

ConnectResult RetriedConnect(std::uint32_t packedAddress, std::chrono::seconds wait, int tries,
                             const std::function<bool()>& giveUp, std::uint16_t port)
{
    for (int attempt = 1;; ++attempt) {
        ConnectResult result = TimedConnect(packedAddress, wait, port);
        // Only a wait that ran out, or a route that may come back, is worth another try.
        const bool again =
            result.failure == ConnectFailure::TimedOut ||
            (result.failure == ConnectFailure::Unreachable && result.error != net::AddressNotAvailableCode());
        if (!again || attempt >= tries || (giveUp && giveUp()))
            return result;
        // The pause, in slices, so that a caller that gives up is not held.
        const auto until = std::chrono::steady_clock::now() + kRetryPause;
        while (std::chrono::steady_clock::now() < until) {
            if (giveUp && giveUp())
                return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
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
    case ConnectFailure::Refused:
    case ConnectFailure::Unreachable:
    case ConnectFailure::TimedOut:
        return texts.timedOut;
    }
    return nullptr;
}

} // namespace tarnel::link
