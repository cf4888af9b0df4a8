#include "identity_read.h"

#include "link/modbus_frames.h"
#include "link/reply.h"

#include <array>
#include <cstdint>
#include <span>

namespace tarnel::auth {

IdentityResult ReadIdentity(net::Socket& socket, const std::function<bool()>& giveUp)
{
    socket.SetBlocking(true);
    socket.SetReceiveTimeout(link::kReplyTimeLimit);
    link::DiscardPending(socket);
    socket.Send(link::BuildIdentityRequest()); // a failed send shows in the receive that follows

    std::array<std::uint8_t, link::kIdentityReplySize> reply{};
    // Short slices when the caller may give up, so that it is not held for the whole limit.
    const std::size_t got = link::ReceiveReply(socket, reply, link::kReplyTimeLimit, {}, giveUp);
    if (giveUp && giveUp())
        return IdentityResult::GaveUp;
    switch (link::CheckIdentityReply(std::span<const std::uint8_t>(reply.data(), got))) {
    case link::IdentityOutcome::Confirmed:
        return IdentityResult::Confirmed;
    case link::IdentityOutcome::OtherDevice:
        return IdentityResult::OtherDevice;
    case link::IdentityOutcome::BadFrame:
        break;
    }
    return IdentityResult::NoAnswer;
}

const char* IdentityResultName(IdentityResult result)
{
    switch (result) {
    case IdentityResult::Confirmed:
        return "confirmed";
    case IdentityResult::OtherDevice:
        return "other device";
    case IdentityResult::NoAnswer:
        return "no answer";
    case IdentityResult::GaveUp:
        return "stopped";
    }
    return "no answer";
}

} // namespace tarnel::auth
