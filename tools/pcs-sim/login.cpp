#include "login.h"

#include "net/ipv4.h"

#include <algorithm>
#include <cstring>

namespace tarnel::pcssim {

Login JudgeLogin(std::span<const std::uint8_t> bytes, std::string_view accessCode)
{
    const std::string text(bytes.begin(), bytes.end());
    if (text.size() < accessCode.size() || text.compare(0, accessCode.size(), accessCode) != 0)
        return {false, std::nullopt, "wrong access code"};
    const std::string address = text.substr(accessCode.size());
    // Only digits and dots, 7 to 15 of them: inet_pton alone would also take what
    // follows a terminator, and the PC sends none.
    const bool plain =
        std::all_of(address.begin(), address.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    net::Ipv4 bytesOut{};
    if (!plain || address.size() < 7 || address.size() > 15 || !net::ParseAddressText(address, bytesOut))
        return {false, std::nullopt, "no address after the access code"};
    return {true, bytesOut, {}};
}

} // namespace tarnel::pcssim
