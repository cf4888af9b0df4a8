#pragma once

#include "net/ipv4.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnel::pcssim {

// The login string the PC sends after a confirmed identity read: the access
// code, then the dotted-decimal address at which it serves, nothing else.
struct Login
{
    bool accepted = false;
    std::optional<net::Ipv4> address; // set when accepted
    std::string refusal;              // why not, when refused
};

Login JudgeLogin(std::span<const std::uint8_t> bytes, std::string_view accessCode);

} // namespace tarnel::pcssim
