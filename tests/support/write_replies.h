#pragma once

#include "link/modbus_frames.h"

#include <cstdint>
#include <vector>

// Replies a PCS gives to a single-register write, for scripting a fake PCS.
namespace tarnel::testing_support {

// The request echoed, with `status` in byte 2.
inline std::vector<std::uint8_t> WriteEcho(std::int32_t reg, std::int32_t value, std::uint8_t status = 0)
{
    const auto request = link::BuildWriteRegisterRequest(reg, value);
    std::vector<std::uint8_t> reply(request.begin(), request.end());
    reply[2] = status;
    return reply;
}

// A refusal: the register echoed, the value not (AB CD), the status in byte 2.
inline std::vector<std::uint8_t> WriteRefusal(std::int32_t reg, std::uint8_t status)
{
    auto reply = WriteEcho(reg, 0, status);
    reply[10] = 0xAB;
    reply[11] = 0xCD;
    return reply;
}

} // namespace tarnel::testing_support
