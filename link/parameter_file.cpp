#include "parameter_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarnel::link {

namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

// A fixed set, independent of the locale and well defined for a negative char, which std::isspace
// is not.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

LineReader::LineReader(Fill fill) : m_fill(std::move(fill)) {}

bool LineReader::Refill()
{
    // After the end or an error the callback is not called again, so m_failed keeps its verdict.
    if (m_atEnd || !m_fill)
        return false;
    if (m_buffer.size() < kChunk)
        m_buffer.resize(kChunk);
    const long n = m_fill(m_buffer.data(), m_buffer.size());
    if (n <= 0) {
        m_atEnd = true;
        m_failed = n < 0;
        return false;
    }
    // ReadLine refills when m_pos has reached m_end, so overwriting the buffer loses no unread
    // bytes.
    m_pos = 0;
    m_end = static_cast<std::size_t>(n);
    return true;
}

std::optional<std::string> LineReader::ReadLine()
{
    std::string line;
    // Set once a byte has been seen: "5\n" gives one line, not a second empty one.
    bool any = false;
    for (;;) {
        if (m_pos == m_end && !Refill()) {
            // The end (or a read error): what was gathered is a last line without a line end.
            if (any && !m_failed)
                return line;
            return std::nullopt;
        }
        any = true;
        const char* begin = m_buffer.data() + m_pos;
        const std::size_t left = m_end - m_pos;
        const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
        if (lf == nullptr) {
            line.append(begin, left);
            m_pos = m_end;
            continue;
        }
        line.append(begin, static_cast<std::size_t>(lf - begin));
        m_pos += static_cast<std::size_t>(lf - begin) + 1;
        // Tested on the gathered line, not on the chunk, so a CR LF split between two refills
        // still loses its CR.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
}

std::int32_t LeadingInteger(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && IsSpace(line[i]))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    // Gathered as a magnitude up to one past INT32_MAX, the size of INT32_MIN; beyond it, saturate.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    // Clamping at each digit keeps the product under 2.2e10, so no count of digits can overflow 64
    // bits.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        magnitude = std::min(kLimit, magnitude * 10 + (line[i] - '0'));
    if (negative)
        return static_cast<std::int32_t>(-magnitude);
    // 2147483648 becomes 2147483647 here, while with a minus sign it is exactly INT32_MIN.
    return static_cast<std::int32_t>(std::min(magnitude, kLimit - 1));
}

std::optional<ParameterPair> ParameterReader::Next()
{
    std::optional<std::string> registerLine = m_lines.ReadLine();
    if (!registerLine)
        return std::nullopt;
    const std::optional<std::string> valueLine = m_lines.ReadLine();
    if (!valueLine)
        return std::nullopt; // that register is not written
    ParameterPair pair;
    pair.reg = LeadingInteger(*registerLine);
    pair.value = LeadingInteger(*valueLine);
    pair.registerLine = std::move(*registerLine);
    return pair;
}

std::optional<ParameterPair> PairList::Next()
{
    if (m_next == m_pairs.size())
        return std::nullopt;
    return m_pairs[m_next++];
}

LineReader LinesOf(std::string_view content)
{
    // The captured view is itself the read position: each call copies from its front and then
    // shortens it, hence mutable.
    return LineReader([content](char* buffer, std::size_t size) mutable -> long {
        const std::size_t n = std::min(size, content.size());
        if (n == 0)
            return 0;
        std::memcpy(buffer, content.data(), n);
        content.remove_prefix(n);
        return static_cast<long>(n);
    });
}

std::vector<ParameterPair> ReadParameterPairs(std::string_view content)
{
    LineReader lines = LinesOf(content);
    ParameterReader reader(lines);
    std::vector<ParameterPair> pairs;
    while (std::optional<ParameterPair> pair = reader.Next())
        pairs.push_back(std::move(*pair));
    return pairs;
}

std::optional<std::vector<std::string>> ReadAllLines(LineReader& lines)
{
    std::vector<std::string> all;
    while (std::optional<std::string> line = lines.ReadLine())
        all.push_back(std::move(*line));
    if (lines.Failed())
        return std::nullopt;
    return all;
}

std::string QuotedLine(std::string_view line, std::size_t longest)
{
    std::size_t cut = std::min(line.size(), longest);
    // Not inside a UTF-8 character.
    if (cut < line.size())
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back)
            --cut;
    std::string quoted;
    for (const char c : line.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    if (cut < line.size())
        quoted += "…";
    return quoted;
}

std::optional<std::string> StrictIntegerFault(std::string_view line, std::int64_t min, std::int64_t max,
                                              std::int64_t& number)
{
    if (line.empty())
        return std::string("a blank line");
    if (IsSpace(line.front()))
        return std::string("white space before the number");
    std::size_t i = 0;
    const bool negative = line[0] == '-';
    if (line[0] == '+' || line[0] == '-')
        ++i;
    const std::size_t digits = i;
    // Gathered up to far past the widest bound; more digits cannot bring it back.
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    std::int64_t magnitude = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        magnitude = std::min(kCap, magnitude * 10 + (line[i] - '0'));
    if (i == digits)
        return std::string(line.front() == '#' || line.front() == ';' ? "a comment" : "not a decimal number");
    if (i < line.size()) {
        if (i == digits + 1 && line[digits] == '0' && (line[i] == 'x' || line[i] == 'X'))
            return std::string("a hexadecimal number (write it in decimal)");
        if (line.find_first_not_of(" \t\v\f\r", i) == std::string_view::npos)
            return std::string("white space after the number");
        return std::string("text after the number");
    }
    number = negative ? -magnitude : magnitude;
    if (number < min || number > max)
        return "outside " + std::to_string(min) + ".." + std::to_string(max);
    return std::nullopt;
}

namespace {

// "register \"0x10\": a hexadecimal number ...", or "a blank line where a register should be".
std::string StrictFaultText(const char* what, std::string_view line, const std::string& reason)
{
    if (line.empty())
        return "a blank line where a " + std::string(what) + " should be";
    return std::string(what) + " \"" + QuotedLine(line) + "\": " + reason;
}

} // namespace

StrictParameters ReadStrictParameters(const std::vector<std::string>& lines)
{
    StrictParameters result;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        const int registerLine = static_cast<int>(i) + 1;
        std::int64_t reg = 0;
        if (std::optional<std::string> fault = StrictIntegerFault(lines[i], kLowestRegister, kHighestRegister, reg)) {
            result.fault = StrictFault{registerLine, StrictFaultText("register", lines[i], *fault)};
            return result;
        }
        if (i + 1 == lines.size()) {
            result.fault = StrictFault{registerLine, "register " + std::to_string(reg) + " has no value line after it"};
            return result;
        }
        std::int64_t value = 0;
        if (std::optional<std::string> fault = StrictIntegerFault(lines[i + 1], kLowestValue, kHighestValue, value)) {
            result.fault = StrictFault{registerLine + 1, StrictFaultText("value", lines[i + 1], *fault)};
            return result;
        }
        result.pairs.push_back({registerLine, static_cast<std::int32_t>(reg), static_cast<std::int32_t>(value)});
    }
    return result;
}

ParameterFile::~ParameterFile()
{
    Close();
}

bool ParameterFile::Open(const std::string& path)
{
    Close();
    // The open never waits, so a pipe of that name cannot hold the window.
    int error = 0;
    const net::FileHandle fd = net::OpenForReading(path, error);
    if (fd == net::kNoFile)
        return false;
    // Only a regular file: a directory or a device of that name is not a parameter file.
    const std::optional<net::FileStatus> status = net::StatusOf(fd, error);
    if (!status || status->kind != net::FileKind::Regular) {
        net::CloseFile(fd);
        return false;
    }
    net::MakeReadsBlocking(fd);
    m_fd = fd;
    m_lines = LineReader([fd](char* buffer, std::size_t size) -> long {
        int readError = 0;
        const long n = net::ReadFile(fd, reinterpret_cast<std::uint8_t*>(buffer), size, readError);
        return n < 0 ? -1 : n;
    });
    return true;
}

void ParameterFile::Close()
{
    if (m_fd != net::kNoFile) {
        net::CloseFile(m_fd);
        m_fd = net::kNoFile;
    }
    m_lines = LineReader(nullptr);
}

} // namespace tarnel::link
