#pragma once

#include "net/socket.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace tarnel::link {

inline constexpr std::uint16_t kModbusPort = 502;

enum class ConnectFailure
{
    None,
    CreateFailed,
    WaitFailed,
    Refused,     // the PCS's own answer: nothing listens there
    Unreachable, // the attempt failed for another reason of the system's (no route, no device's address, ...)
    TimedOut     // the wait ran out with no answer at all
};

struct ConnectResult
{
    ConnectFailure failure;
    net::Socket socket; // connected and still non-blocking when failure is None; invalid otherwise
    // For Refused and Unreachable: the system's reason (ECONNREFUSED, EHOSTUNREACH, ...); 0 otherwise.
    int error = 0;
};

// False for addresses that can never be a device: 0.0.0.0 (on Linux it
// reaches this PC itself), the limited broadcast and multicast (224.0.0.0/4).
bool IsDeviceAddress(std::uint32_t packedAddress);

// Connects to the packed address (field 0 in bits 24-31) without blocking, waiting
// at most `wait` for the attempt to finish. A refused attempt is never a
// connection: it ends as Refused at once, without waiting out the time; an
// address that is no device's ends as Unreachable, without any attempt.
ConnectResult TimedConnect(std::uint32_t packedAddress, std::chrono::seconds wait, std::uint16_t port = kModbusPort);

// A connection over a link that may lose packets: up to `tries` attempts of `wait` each, kRetryPause
// apart, until one connects. A refusal is the PCS's own answer and ends the attempts at once, as do an
// address that is no device's and `giveUp`; the result is that of the last attempt.
inline constexpr std::chrono::milliseconds kRetryPause{500};
ConnectResult RetriedConnect(std::uint32_t packedAddress, std::chrono::seconds wait, int tries,
                             const std::function<bool()>& giveUp = {}, std::uint16_t port = kModbusPort);

// The three texts a failed connection shows, which differ between its users.
struct ConnectTexts
{
    const char* createFailed;
    const char* waitFailed;
    const char* timedOut; // also for a refused or unreachable PCS: the operator is shown one text for all three
};

// The text for `failure`; null for None.
const char* ConnectFailureText(ConnectFailure failure, const ConnectTexts& texts);

} // namespace tarnel::link
