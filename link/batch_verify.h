#pragma once

#include "reply.h"

#include "net/socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarnel::link {

// One register's value read back with function 3; nullopt when no well-formed reply came within `limit`
// (or `giveUp` said so first). Drops stale bytes first, as every request on the connection does.
std::optional<std::uint16_t> ReadRegister(net::Socket& socket, std::int32_t reg,
                                          std::chrono::milliseconds limit = kReplyTimeLimit,
                                          const std::function<bool()>& giveUp = {});

// A write the PCS confirmed: register and value as sent (their low 16 bits).
struct WrittenRegister
{
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
};

// A register that does not hold what was written last into it.
struct RegisterDifference
{
    std::uint16_t reg = 0;
    std::uint16_t written = 0;
    std::optional<std::uint16_t> read; // nullopt: the read got no answer
};

struct VerifyOutcome
{
    int checked = 0; // registers read back
    std::vector<RegisterDifference> differences;
    bool stopped = false; // `giveUp` said so before every register was read (also during a read)
};

// Hears of each register read back: what was written last into it, and what it held (nullopt: no answer).
using ReadBack = std::function<void(const WrittenRegister& written, std::optional<std::uint16_t> read)>;

// Reads back each register of `writes` once, in the order of its first write, and compares it with the last
// value written into it (a register written twice holds the second value). A read that `giveUp` cuts short
// counts neither as read nor as a difference.
VerifyOutcome VerifyWrites(net::Socket& socket, const std::vector<WrittenRegister>& writes,
                           const std::function<bool()>& giveUp = {}, const ReadBack& readBack = {});

} // namespace tarnel::link
