#include "login.h"

#include <arpa/inet.h>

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
    in_addr a{};
    if (!plain || address.size() < 7 || address.size() > 15 || ::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return {false, std::nullopt, "no address after the access code"};
    net::Ipv4 bytesOut{};
    std::memcpy(bytesOut.data(), &a.s_addr, 4);
    return {true, bytesOut, {}};
}

} // namespace tarnel::pcssim
