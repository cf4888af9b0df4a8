#include "reply.h"

#include <algorithm>

namespace tarnel::link {

namespace {

constexpr std::size_t kHeaderSize = 6;

// How often a waiting caller gets its turn.
constexpr int kSliceMs = 10;

} // namespace

std::size_t ReceiveReply(net::Socket& socket, std::span<std::uint8_t> buffer, std::chrono::milliseconds limit,
                         const std::function<void()>& whileWaiting, const std::function<bool()>& giveUp)
{
    const bool sliced = whileWaiting || giveUp;
    if (!socket.Valid())
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    std::size_t complete = buffer.size();
    while (got < complete) {
        // A last poll with no wait still takes bytes that are already there when time is up.
        net::PollEntry p{socket.Fd(), net::kPollIn, 0};
        const int left = net::PollTimeout(deadline);
        const int ready = net::Poll({&p, 1}, sliced ? std::min(left, kSliceMs) : left);
        if (ready < 0 && net::LastSocketError() == net::SocketError::Interrupted)
            continue;
        if (ready == 0 && sliced && left > 0) {
            if (giveUp && giveUp())
                break;
            if (whileWaiting)
                whileWaiting();
            continue;
        }
        if (ready <= 0)
            break;
        // A receive that never waits: the socket's own mode and receive limit play no part.
        const long n = socket.ReceiveNow(buffer.subspan(got, complete - got));
        if (n < 0 && (net::LastSocketError() == net::SocketError::Interrupted ||
                      net::LastSocketError() == net::SocketError::WouldBlock))
            continue;
        if (n <= 0)
            break; // peer closed or the connection failed
        got += static_cast<std::size_t>(n);
        if (got >= kHeaderSize) {
            const std::size_t length = (std::size_t{buffer[4]} << 8) | buffer[5];
            complete = std::min(buffer.size(), kHeaderSize + length);
        }
    }
    return got;
}

std::size_t DiscardPending(net::Socket& socket)
{
    if (!socket.Valid())
        return 0;
    // Only what is there now: a peer that keeps sending cannot hold the caller here.
    const long waiting = socket.PendingBytes();
    if (waiting <= 0)
        return 0;
    std::size_t dropped = 0;
    std::uint8_t sink[4096];
    while (dropped < static_cast<std::size_t>(waiting)) {
        const std::size_t want = std::min(sizeof sink, static_cast<std::size_t>(waiting) - dropped);
        const long n = socket.ReceiveNow({sink, want});
        if (n < 0 && net::LastSocketError() == net::SocketError::Interrupted)
            continue;
        if (n <= 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
    return dropped;
}

} // namespace tarnel::link
