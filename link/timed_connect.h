#pragma once

#include "net/socket.h"

#include <chrono>
#include <cstdint>

namespace tarnel::link {

inline constexpr std::uint16_t kModbusPort = 502;

enum class ConnectFailure
{
    None,
    CreateFailed,
    WaitFailed,
    TimedOut
};

struct ConnectResult
{
    ConnectFailure failure;
    net::Socket socket; // connected and still non-blocking when failure is None; invalid otherwise
};

// Connects to the packed address (field 0 in bits 24-31) without blocking, waiting
// at most `wait` for the attempt to finish. A refused attempt is never a
// connection: it ends as TimedOut at once, without waiting out the time.
ConnectResult TimedConnect(std::uint32_t packedAddress, std::chrono::seconds wait, std::uint16_t port = kModbusPort);

} // namespace tarnel::link
