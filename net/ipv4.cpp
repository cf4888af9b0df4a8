#include "ipv4.h"

#include "socket_address.h"

#include <cstring>

namespace tarnel::net {

std::uint32_t PackAddress(const Ipv4& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Ipv4 UnpackAddress(std::uint32_t packed)
{
    return {static_cast<std::uint8_t>(packed >> 24), static_cast<std::uint8_t>(packed >> 16),
            static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed)};
}

std::string FormatDottedQuad(const Ipv4& b)
{
    std::string text;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 0)
            text += '.';
        text += std::to_string(unsigned{b[i]});
    }
    return text;
}

bool ParseDottedQuad(const char* text, std::size_t start, std::uint8_t out[4])
{
    const char* p = text + start;
    if (*p == '\0')
        return false;
    for (int field = 0;; ++p) {
        unsigned value = 0;
        int digits = 0;
        for (; *p != '.' && *p != '\0'; ++p) {
            // The three-digit limit also keeps value at 999 or less, so it cannot overflow.
            // Leading zeros count as digits: "010" is 10, "0010" is refused.
            if (*p < '0' || *p > '9' || digits == 3)
                return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++digits;
        }
        // No digits means an empty field, as in "1..2.3" or after the last dot of "1.2.3.".
        if (digits == 0 || value > 255)
            return false;
        out[field++] = static_cast<std::uint8_t>(value);
        if (*p == '\0')
            return field == 4;
        // Leaving here keeps a fifth field from being written past out[3].
        if (field == 4)
            return false; // a '.' after the fourth field
    }
}

sockaddr_in MakeSocketAddress(const Ipv4& bytes, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The bytes are already in network order, so unlike the port they need no swap.
    std::memcpy(&address.sin_addr, bytes.data(), 4);
    return address;
}

bool ParseAddressText(const std::string& text, Ipv4& bytes)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    std::memcpy(bytes.data(), &address, 4);
    return true;
}

Ipv4 AddressOf(const sockaddr_in& address)
{
    Ipv4 bytes;
    std::memcpy(bytes.data(), &address.sin_addr, 4);
    return bytes;
}

} // namespace tarnel::net
