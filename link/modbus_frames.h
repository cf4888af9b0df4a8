#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Device link. Not `namespace link` on its own: POSIX declares a global
// function link() in <unistd.h>, and the two names cannot share the global scope.
namespace tarnel::link {

// What the PCS holds in registers 0x0011..0x0013, two characters per register, high byte first.
inline constexpr std::string_view kIdentityText = "TRQ517";

// Receive buffer sizes: the echo of an accepted write, and the full identity reply.
inline constexpr std::size_t kWriteReplySize = 12;
inline constexpr std::size_t kIdentityReplySize = 25;

// Read holding registers: eight registers from 0x0011.
std::array<std::uint8_t, 12> BuildIdentityRequest();

enum class IdentityOutcome
{
    BadFrame,
    OtherDevice,
    Confirmed
};

// Judges what one receive delivered, as if placed in a zeroed 25-byte buffer.
IdentityOutcome CheckIdentityReply(std::span<const std::uint8_t> received);

// Write single register; only the low 16 bits of each number are sent.
std::array<std::uint8_t, 12> BuildWriteRegisterRequest(std::int32_t reg, std::int32_t value);

enum class WriteOutcome
{
    Confirmed,
    NotInRemoteMode,
    WrongRegister,
    ExceedingRange,
    Failed
};

// Judges the bytes that arrived for one write of `value`; an empty span means no reply.
WriteOutcome CheckWriteRegisterReply(std::span<const std::uint8_t> received, std::int32_t value);

// Read holding registers: the one register `reg` (its low 16 bits), for reading a written value back.
std::array<std::uint8_t, 12> BuildReadRegisterRequest(std::int32_t reg);

// Header, function, byte count and one register.
inline constexpr std::size_t kReadRegisterReplySize = 11;

// The register's value from what one receive delivered for that read; nullopt for an exception reply, a short
// or malformed one, or none.
std::optional<std::uint16_t> CheckReadRegisterReply(std::span<const std::uint8_t> received);

// The operator's text for an outcome; registerLine is the parameter file's line as read.
// Empty for a confirmed write.
std::string WriteOutcomeMessage(WriteOutcome outcome, std::string_view registerLine);

} // namespace tarnel::link
