#include "identity_probe.h"

#include "modbus_frames.h"
#include "reply.h"
#include "texts.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

namespace tarnel::link {

namespace {

using Clock = std::chrono::steady_clock;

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

IdentityReading Judged(net::Socket& socket, const std::function<bool()>& giveUp)
{
    socket.SetBlocking(true);
    socket.SetReceiveTimeout(kReplyTimeLimit);
    DiscardPending(socket);
    socket.Send(BuildIdentityRequest()); // a failed send shows in the receive that follows

    std::array<std::uint8_t, kIdentityReplySize> reply{};
    // Short slices when the caller may give up, so that it is not held for the whole limit.
    const std::size_t got = ReceiveReply(socket, reply, kReplyTimeLimit, {}, giveUp);
    if (giveUp && giveUp())
        return {IdentityResult::GaveUp, {}};
    const std::span<const std::uint8_t> received(reply.data(), got);
    switch (CheckIdentityReply(received)) {
    case IdentityOutcome::Confirmed:
        return {IdentityResult::Confirmed, TextOf(received)};
    case IdentityOutcome::OtherDevice:
        return {IdentityResult::OtherDevice, TextOf(received)};
    case IdentityOutcome::BadFrame:
        break;
    }
    return {IdentityResult::NoAnswer, {}};
}

std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

} // namespace

IdentityReading ReadIdentity(net::Socket& socket, const std::function<bool()>& giveUp)
{
    const Clock::time_point start = Clock::now();
    IdentityReading reading = Judged(socket, giveUp);
    reading.took = Since(start);
    return reading;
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

std::string IdentityFailureText(const IdentityReading& reading)
{
    switch (reading.result) {
    case IdentityResult::OtherDevice:
        return std::string(texts::kOtherDeviceAnswered) + " (\"" + reading.text + "\")";
    case IdentityResult::NoAnswer:
        return texts::kNoIdentityAnswer;
    case IdentityResult::Confirmed:
    case IdentityResult::GaveUp:
        break;
    }
    return {};
}

ConnectResult ProbeConnect(std::uint32_t packedAddress, const ProbeOptions& options)
{
    return RetriedConnect(packedAddress, options.wait, options.tries, options.giveUp, options.port);
}

IdentityProbe ProbeIdentity(std::uint32_t packedAddress, const ProbeOptions& options)
{
    IdentityProbe probe;
    const Clock::time_point start = Clock::now();
    probe.connection = ProbeConnect(packedAddress, options);
    probe.connectTook = Since(start);
    if (probe.Connected())
        probe.reading = ReadIdentity(probe.connection.socket, options.giveUp);
    probe.whole = Since(start);
    return probe;
}

const char* ProbeResultName(const IdentityProbe& probe)
{
    return probe.Connected() ? IdentityResultName(probe.reading.result) : kIdentityRefused;
}

} // namespace tarnel::link
