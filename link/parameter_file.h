#pragma once

#include "net/file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::link {

// Splits bytes into lines as a text-mode read does: a line ends at LF, which is
// removed; a CR right before that LF goes with it (CR LF reads as LF). Any other
// CR is an ordinary character, so a file with CR-only line ends is one line.
// A last line without a line end still counts. Lines may be of any length.
class LineReader
{
public:
    // Fills `buffer` with up to `size` bytes; 0 at the end, -1 on a read error.
    using Fill = std::function<long(char* buffer, std::size_t size)>;

    explicit LineReader(Fill fill);

    // The next line without its line end; nullopt at the end or after a read error.
    std::optional<std::string> ReadLine();
    bool Failed() const { return m_failed; }

private:
    bool Refill();

    Fill m_fill;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_atEnd = false;
    bool m_failed = false;
};

// The line's leading decimal integer: leading white space, an optional sign, then
// digits up to the first other character. A line that does not begin so reads as
// 0 (hexadecimal too). Beyond the signed 32-bit range the number saturates at
// INT32_MAX or INT32_MIN, as the platform's atoi does.
std::int32_t LeadingInteger(std::string_view line);

// One register/value pair, with the register line exactly as read (for the operator's message).
struct ParameterPair
{
    std::string registerLine;
    std::int32_t reg = 0;
    std::int32_t value = 0;

    bool operator==(const ParameterPair&) const = default;
};

// The pairs a batch writes, in order, one asked for at a time: a file read as it is written
// (ParameterReader), or pairs judged before the first write (PairList).
class PairSequence
{
public:
    PairSequence() = default;
    virtual ~PairSequence() = default;
    PairSequence(const PairSequence&) = delete;
    PairSequence& operator=(const PairSequence&) = delete;

    // The next pair; nullopt at the end, or once a read has failed.
    virtual std::optional<ParameterPair> Next() = 0;
    // A read failed before the end.
    virtual bool Failed() const = 0;
};

// Pairs of lines by position: a register line, then a value line. Blank lines
// are lines like any other. A register line without a value line ends the pairs.
class ParameterReader final : public PairSequence
{
public:
    explicit ParameterReader(LineReader& lines) : m_lines(lines) {}
    std::optional<ParameterPair> Next() override;
    bool Failed() const override { return m_lines.Failed(); }

private:
    LineReader& m_lines;
};

// Pairs already read, given in their order; nothing of them can fail to be read.
class PairList final : public PairSequence
{
public:
    explicit PairList(std::vector<ParameterPair> pairs) : m_pairs(std::move(pairs)) {}
    std::optional<ParameterPair> Next() override;
    bool Failed() const override { return false; }

private:
    std::vector<ParameterPair> m_pairs;
    std::size_t m_next = 0;
};

// Lines of an in-memory file; `content` must outlive the reader.
LineReader LinesOf(std::string_view content);

// Every pair of an in-memory parameter file.
std::vector<ParameterPair> ReadParameterPairs(std::string_view content);

// Every line that `lines` gives, read to the end; nullopt when a read failed.
std::optional<std::vector<std::string>> ReadAllLines(LineReader& lines);

// The strict reading of a parameter file, for the command line: every line is a plain decimal
// integer (an optional sign, then digits, nothing else), a register line holds 0-65535 and a
// value line -32768-65535, and the lines come in pairs. The window keeps its own reading
// (ParameterReader), which existing files rely on.
inline constexpr std::int64_t kLowestRegister = 0;
inline constexpr std::int64_t kHighestRegister = 65535;
inline constexpr std::int64_t kLowestValue = -32768;
inline constexpr std::int64_t kHighestValue = 65535;

// Why `line` is not a plain decimal integer from `min` to `max` ("a blank line", "text after the number",
// "outside 0..65535", ...); nullopt when it is one, and then `number` holds it.
std::optional<std::string> StrictIntegerFault(std::string_view line, std::int64_t min, std::int64_t max,
                                              std::int64_t& number);

struct StrictPair
{
    int line = 0; // of the register; its value is on the next line
    std::int32_t reg = 0;
    std::int32_t value = 0;
};

struct StrictFault
{
    int line = 0;
    std::string reason; // quotes the line's text (QuotedLine)
};

// The pairs of `lines` (numbered from 1), or the first line that is not as the strict reading wants.
struct StrictParameters
{
    std::vector<StrictPair> pairs;
    std::optional<StrictFault> fault;
};
StrictParameters ReadStrictParameters(const std::vector<std::string>& lines);

// A line as a message quotes it: at most `longest` bytes (not inside a UTF-8 character, then "…"), and
// control characters as \xNN.
std::string QuotedLine(std::string_view line, std::size_t longest = 40);

// The parameter file on disk, opened for reading only. It is never created or written.
class ParameterFile
{
public:
    ParameterFile() = default;
    ~ParameterFile();
    ParameterFile(const ParameterFile&) = delete;
    ParameterFile& operator=(const ParameterFile&) = delete;

    // False when the file is missing, unreadable or not a regular file.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_fd != net::kNoFile; }
    void Close();

    // Lines of the open file, from its start.
    LineReader& Lines() { return m_lines; }

private:
    net::FileHandle m_fd = net::kNoFile;
    LineReader m_lines{nullptr};
};

} // namespace tarnel::link
