#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr_in;

namespace tarnel::net {

// An IPv4 address as four bytes, field 0 (the leftmost number) first, which is
// also network byte order.
using Ipv4 = std::array<std::uint8_t, 4>;

// Packed form of an address field: field 0 in bits 24-31.
std::uint32_t PackAddress(const Ipv4& bytes);
Ipv4 UnpackAddress(std::uint32_t packed);

// "%d.%d.%d.%d", field 0 first; 7 to 15 characters.
std::string FormatDottedQuad(const Ipv4& bytes);

// Reads dotted-decimal text from text[start]. Each field is stored the moment
// it ends, so a refusal later in the text leaves the fields before it stored
// and the others untouched. True only when the text ends right after field 4.
bool ParseDottedQuad(const char* text, std::size_t start, std::uint8_t out[4]);

// Reads strict dotted-decimal text ("a.b.c.d", each field 0-255, nothing else), as inet_pton does.
bool ParseAddressText(const std::string& text, Ipv4& bytes);

// A socket address for the address and port.
sockaddr_in MakeSocketAddress(const Ipv4& bytes, std::uint16_t port);
Ipv4 AddressOf(const sockaddr_in& address);

} // namespace tarnel::net
