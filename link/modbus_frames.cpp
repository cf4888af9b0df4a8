#include "modbus_frames.h"

#include "texts.h"

#include <algorithm>

namespace tarnel::link {

namespace {

// Transaction 0, protocol 0, six bytes follow, unit 1.
constexpr std::array<std::uint8_t, 7> kHeader = {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01};

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint16_t kIdentityFirstRegister = 0x0011;
constexpr std::uint16_t kIdentityRegisterCount = 8;
constexpr std::uint8_t kIdentityByteCount = 2 * kIdentityRegisterCount;

// The PCS reports a refused write in byte 2, not in a standard exception code.
constexpr std::size_t kStatusByte = 2;
constexpr std::uint8_t kStatusNotInRemoteMode = 0xF0;
constexpr std::uint8_t kStatusWrongRegister = 0x02;
constexpr std::uint8_t kStatusExceedingRange = 0x03;

std::array<std::uint8_t, 12> Request(std::uint8_t function, std::uint16_t first, std::uint16_t second)
{
    std::array<std::uint8_t, 12> frame{};
    std::copy(kHeader.begin(), kHeader.end(), frame.begin());
    frame[7] = function;
    frame[8] = static_cast<std::uint8_t>(first >> 8);
    frame[9] = static_cast<std::uint8_t>(first & 0xFF);
    frame[10] = static_cast<std::uint8_t>(second >> 8);
    frame[11] = static_cast<std::uint8_t>(second & 0xFF);
    return frame;
}

} // namespace

std::array<std::uint8_t, 12> BuildIdentityRequest()
{
    return Request(kReadHoldingRegisters, kIdentityFirstRegister, kIdentityRegisterCount);
}

IdentityOutcome CheckIdentityReply(std::span<const std::uint8_t> received)
{
    // Bytes that did not arrive read as zero.
    std::array<std::uint8_t, kIdentityReplySize> reply{};
    std::copy_n(received.begin(), std::min(received.size(), reply.size()), reply.begin());

    if (reply[6] != kHeader[6] || reply[7] != kReadHoldingRegisters || reply[8] != kIdentityByteCount)
        return IdentityOutcome::BadFrame;
    const bool same =
        std::equal(kIdentityText.begin(), kIdentityText.end(), reply.begin() + 9,
                   [](char expected, std::uint8_t got) { return static_cast<std::uint8_t>(expected) == got; });
    return same ? IdentityOutcome::Confirmed : IdentityOutcome::OtherDevice;
}

std::array<std::uint8_t, 12> BuildWriteRegisterRequest(std::int32_t reg, std::int32_t value)
{
    // Conversion to an unsigned 16-bit type keeps the low 16 bits (two's complement for negatives).
    return Request(kWriteSingleRegister, static_cast<std::uint16_t>(reg), static_cast<std::uint16_t>(value));
}

WriteOutcome CheckWriteRegisterReply(std::span<const std::uint8_t> received, std::int32_t value)
{
    // Only bytes of this reply count: a short reply never confirms, whatever a zero or an older byte would say.
    if (received.size() >= kWriteReplySize) {
        const std::int32_t echoed = (received[10] << 8) | received[11];
        // Compared with the whole value, so a negative value or one above 65535 is never confirmed.
        if (echoed == value)
            return WriteOutcome::Confirmed;
    }
    if (received.size() <= kStatusByte)
        return WriteOutcome::Failed;
    switch (received[kStatusByte]) {
    case kStatusNotInRemoteMode:
        return WriteOutcome::NotInRemoteMode;
    case kStatusWrongRegister:
        return WriteOutcome::WrongRegister;
    case kStatusExceedingRange:
        return WriteOutcome::ExceedingRange;
    default:
        return WriteOutcome::Failed;
    }
}

std::array<std::uint8_t, 12> BuildReadRegisterRequest(std::int32_t reg)
{
    return Request(kReadHoldingRegisters, static_cast<std::uint16_t>(reg), 1);
}

std::optional<std::uint16_t> CheckReadRegisterReply(std::span<const std::uint8_t> received)
{
    if (received.size() < kReadRegisterReplySize)
        return std::nullopt;
    // Protocol 0, five bytes after the length field, our unit, function 3 without the exception bit, two bytes.
    if (received[2] != 0 || received[3] != 0 || received[4] != 0 || received[5] != 5 || received[6] != kHeader[6] ||
        received[7] != kReadHoldingRegisters || received[8] != 2)
        return std::nullopt;
    return static_cast<std::uint16_t>((received[9] << 8) | received[10]);
}

std::string WriteOutcomeMessage(WriteOutcome outcome, std::string_view registerLine)
{
    switch (outcome) {
    case WriteOutcome::Confirmed:
        return {};
    case WriteOutcome::NotInRemoteMode:
        return texts::kNotInRemoteMode;
    case WriteOutcome::WrongRegister:
        return std::string(registerLine) + texts::kWrongRegister;
    case WriteOutcome::ExceedingRange:
        return std::string(registerLine) + texts::kExceedingDataRange;
    case WriteOutcome::Failed:
        break;
    }
    return texts::kParameterSettingFailed;
}

} // namespace tarnel::link
