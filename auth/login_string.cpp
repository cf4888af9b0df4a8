/*
 * Assembles code and address in one fixed buffer; the returned views point into it, so a later
 * SetAddress changes the bytes under them.
 */
#include "login_string.h"

#include <algorithm>
#include <string>

namespace tarnel::auth {

LoginString::LoginString(std::string_view accessCode)
{
    std::copy_n(accessCode.begin(), std::min(accessCode.size(), kCodeLength), m_buffer.begin());
}

void LoginString::SetAddress(const net::Ipv4& address)
{
    const std::string text = net::FormatDottedQuad(address); // at most 15 characters
    std::copy(text.begin(), text.end(), m_buffer.begin() + kCodeLength);
    m_length = kCodeLength + text.size();
    // Nine code bytes plus 15 address characters put this zero at index 24 at most, the last of
    // the 25-byte buffer.
    m_buffer[m_length] = '\0';
}

std::span<const std::uint8_t> LoginString::Bytes() const
{
    return {reinterpret_cast<const std::uint8_t*>(m_buffer.data()), m_length};
}

std::string_view LoginString::AddressText() const
{
    return {m_buffer.data() + kCodeLength, m_length - kCodeLength};
}

} // namespace tarnel::auth
