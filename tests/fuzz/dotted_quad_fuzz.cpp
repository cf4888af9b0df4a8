// Dotted-quad text as an operator or a file might give it.
#include "net/ipv4.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An independent reading of the same rule: four fields of 1 to 3 digits, each at most 255, and nothing else.
bool Reference(const std::string& text, std::uint8_t out[4])
{
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == '.')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    if (fields.size() != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        const std::string& f = fields[static_cast<std::size_t>(i)];
        if (f.empty() || f.size() > 3 || f.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int value = std::atoi(f.c_str());
        if (value > 255)
            return false;
        out[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks where the reading starts; the rest is the text, up to its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string cText = text.c_str(); // NOLINT(readability-redundant-string-cstr): cut at the first zero byte
    const std::size_t start = data[0] % (cText.size() + 1);

    std::uint8_t got[4] = {1, 2, 3, 4};
    const bool ok = tarnel::net::ParseDottedQuad(cText.c_str(), start, got);
    std::uint8_t expected[4] = {};
    const bool expectedOk = Reference(cText.substr(start), expected);
    if (ok != expectedOk || (ok && std::memcmp(got, expected, 4) != 0))
        std::abort();
    if (ok) {
        // What is read can be written back and read again unchanged.
        const std::string again = tarnel::net::FormatDottedQuad({got[0], got[1], got[2], got[3]});
        std::uint8_t round[4] = {};
        if (again.size() < 7 || again.size() > 15 || !tarnel::net::ParseDottedQuad(again.c_str(), 0, round) ||
            std::memcmp(round, got, 4) != 0)
            std::abort();
    }
    return 0;
}
