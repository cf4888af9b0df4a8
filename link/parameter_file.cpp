/*
 * Turns bytes from memory or from an open file into lines, and those lines into register/value
 * pairs. A LineReader pulls chunks through its fill callback, so LinesOf and ParameterFile::Open
 * differ in the callback they supply while the splitting is the same. ParameterReader holds its
 * LineReader by reference and takes two lines per pair, so the reader must outlive it and both
 * share one position. A ParameterFile yields lines after a successful Open; before that, and after
 * Close, its reader has no callback and ends at once.
 */
#include "parameter_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

ParameterFile::~ParameterFile()
{
    Close();
}

bool ParameterFile::Open(const std::string& path)
{
    Close();
    // Non-blocking only for the open itself, so a pipe of that name cannot hold the window.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    // Only a regular file: a directory or a device of that name is not a parameter file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // m_fd is not set yet, so Close would not release this descriptor.
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_fd = fd;
    // The callback borrows the descriptor by number; m_fd remains the owner.
    m_lines = LineReader([fd](char* buffer, std::size_t size) -> long {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 ? -1 : static_cast<long>(n);
        }
    });
    return true;
}

void ParameterFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Drops the callback along with the descriptor, as the system may give the same number to
    // another file.
    m_lines = LineReader(nullptr);
}

} // namespace tarnel::link
