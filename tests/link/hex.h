/*
 * Converts between byte sequences and readable hex text, so that tests can write and compare
 * frames as strings.
 */
#pragma once

#include <QByteArray>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::link_test {

// "00 06 01" -> {0x00, 0x06, 0x01}; blanks are ignored.
inline std::vector<std::uint8_t> Hex(const std::string& text)
{
    const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(text));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Gives upper-case pairs parted by single blanks, {0x01, 0x2C} as "01 2C"; expected strings must
// match that form exactly. Needs contiguous one-byte elements.
template <typename Bytes> std::string ToHex(const Bytes& bytes)
{
    QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return raw.toHex(' ').toUpper().toStdString();
}

} // namespace tarnel::link_test
