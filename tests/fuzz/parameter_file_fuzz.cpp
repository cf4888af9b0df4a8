// default.ini as bytes of any kind.
#include "link/parameter_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The C library's reading of a leading integer, saturated at the signed 32-bit range.
std::int32_t Reference(const std::string& line)
{
    // NOLINTNEXTLINE(readability-redundant-string-cstr): strtoll stops at a zero byte, as the reader does
    const std::string cLine = line.c_str();
    errno = 0;
    const long long n = std::strtoll(cLine.c_str(), nullptr, 10);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::vector<tarnel::link::ParameterPair> pairs = tarnel::link::ReadParameterPairs(content);

    // Read again a few bytes at a time: line ends and CR LF pairs then fall across the reads.
    std::size_t at = 0;
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
    tarnel::link::LineReader lines([&](char* buffer, std::size_t room) -> long {
        const std::size_t n = std::min({room, step, size - at});
        if (n > 0)
            std::memcpy(buffer, data + at, n);
        at += n;
        return static_cast<long>(n);
    });
    tarnel::link::ParameterReader reader(lines);
    std::size_t index = 0;
    while (std::optional<tarnel::link::ParameterPair> pair = reader.Next()) {
        if (index >= pairs.size() || !(*pair == pairs[index]))
            std::abort();
        ++index;
    }
    if (index != pairs.size())
        std::abort();

    std::size_t lineEnds = 0;
    for (char c : content)
        lineEnds += c == '\n';
    if (pairs.size() * 2 > lineEnds + 1)
        std::abort();
    for (const auto& pair : pairs) {
        if (pair.registerLine.find('\n') != std::string::npos || content.find(pair.registerLine) == std::string::npos)
            std::abort();
        if (pair.reg != tarnel::link::LeadingInteger(pair.registerLine) || pair.reg != Reference(pair.registerLine))
            std::abort();
    }
    return 0;
}
