#include "identity_read.h"

#include "link/modbus_frames.h"
#include "link/reply.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

namespace tarnel::auth {

namespace {

// The text of a well-formed identity reply: the register bytes that arrived, up to the first NUL.
std::string TextOf(std::span<const std::uint8_t> received)
{
    constexpr std::size_t kFirst = 9; // header, function and byte count before the registers
    std::string text;
    for (std::size_t i = kFirst; i < received.size(); ++i) {
        const std::uint8_t byte = received[i];
        if (byte == 0)
            break;
        if (byte < 0x20 || byte > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

} // namespace

IdentityResult ReadIdentity(net::Socket& socket, const std::function<bool()>& giveUp)
{
    return ReadIdentityText(socket, giveUp).result;
}

IdentityReading ReadIdentityText(net::Socket& socket, const std::function<bool()>& giveUp)
{
    socket.SetBlocking(true);
    socket.SetReceiveTimeout(link::kReplyTimeLimit);
    link::DiscardPending(socket);
    socket.Send(link::BuildIdentityRequest()); // a failed send shows in the receive that follows

    std::array<std::uint8_t, link::kIdentityReplySize> reply{};
    // Short slices when the caller may give up, so that it is not held for the whole limit.
    const std::size_t got = link::ReceiveReply(socket, reply, link::kReplyTimeLimit, {}, giveUp);
    if (giveUp && giveUp())
        return {IdentityResult::GaveUp, {}};
    const std::span<const std::uint8_t> received(reply.data(), got);
    switch (link::CheckIdentityReply(received)) {
    case link::IdentityOutcome::Confirmed:
        return {IdentityResult::Confirmed, TextOf(received)};
    case link::IdentityOutcome::OtherDevice:
        return {IdentityResult::OtherDevice, TextOf(received)};
    case link::IdentityOutcome::BadFrame:
        break;
    }
    return {IdentityResult::NoAnswer, {}};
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
