#pragma once

#include "net/socket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tarnel::link {

// How long the PCS may take for one reply, whoever waits for it.
inline constexpr std::chrono::milliseconds kReplyTimeLimit{5000};

// Gathers one Modbus TCP reply into `buffer`, however TCP splits it. Once the
// 6-byte header is in, the reply is complete at 6 + its length field (or when
// the buffer is full); it stops earlier at peer close, error, or when `limit`
// (one deadline for the whole reply, from the call) runs out. Never reads past
// the buffer. Works whatever the socket's blocking mode and receive limit.
// Returns the count of bytes received, 0 when nothing arrived.
// With `whileWaiting` or `giveUp`, the wait is cut into short slices: between
// them `whileWaiting` runs, and the wait ends early when `giveUp` says so; the
// deadline stays the same.
std::size_t ReceiveReply(net::Socket& socket, std::span<std::uint8_t> buffer, std::chrono::milliseconds limit,
                         const std::function<void()>& whileWaiting = {}, const std::function<bool()>& giveUp = {});

// Drops whatever already waits on the connection, without waiting for more.
// Returns the count of bytes dropped.
std::size_t DiscardPending(net::Socket& socket);

} // namespace tarnel::link
