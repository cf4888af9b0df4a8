#pragma once

#include "net/ipv4.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnel::auth {

// What tells the PCS where the update server listens: the access code followed
// at once by the dotted-decimal text of the local address, 16 to 24 bytes of
// ASCII, with no header, length or terminator on the wire. One buffer serves
// every attempt; each address is written behind the code and ends the string
// there, so a shorter address leaves nothing of a longer one behind.
class LoginString
{
public:
    static constexpr std::size_t kCodeLength = 9;

    explicit LoginString(std::string_view accessCode);

    void SetAddress(const net::Ipv4& address);

    // The bytes that go on the wire.
    std::span<const std::uint8_t> Bytes() const;
    std::string_view AddressText() const;
    // Zero-terminated, for reading the address text back from position kCodeLength.
    const char* CStr() const { return m_buffer.data(); }

private:
    std::array<char, 25> m_buffer{};
    std::size_t m_length = kCodeLength;
};

} // namespace tarnel::auth
