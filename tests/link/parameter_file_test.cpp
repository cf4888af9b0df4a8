/*
 * Tests how a parameter file becomes register and value pairs, from raw bytes up to files on disk.
 * Lines are taken two at a time, a register line and then its value line. The lenient reading
 * takes whatever number a line starts with, or 0, and never refuses a line; the strict reading
 * stops at the first faulty line and says why. Further tests cover the line reader's handling of
 * read errors, and which kinds of file can be opened at all.
 */
#include "child_process.h"
#include "link/parameter_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <chrono>
#include <climits>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarnel {

using link::LeadingInteger;
using link::ParameterPair;
using link::ReadParameterPairs;

namespace {

using namespace std::string_literals;

struct FileCase
{
    const char* name;
    std::string content;
    std::vector<ParameterPair> pairs;
};

// The suite below is instantiated without a name generator, so its tests are numbered; this output
// is where the case name appears.
std::ostream& operator<<(std::ostream& os, const FileCase& c)
{
    return os << c.name;
}

class ParameterFileTable : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(ParameterFileTable, PairsInFileOrder)
{
    // Compares whole pairs, including the register line as it stands in the file, with its blanks
    // and remarks.
    EXPECT_EQ(ReadParameterPairs(GetParam().content), GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterFileTable,
    ::testing::Values(
        FileCase{"empty", "", {}}, FileCase{"one pair", "4097\n300\n", {{"4097", 4097, 300}}},
        FileCase{"no final line end", "4097\n300", {{"4097", 4097, 300}}},
        FileCase{"three lines: the last register has no value", "4097\n300\n4098\n", {{"4097", 4097, 300}}},
        FileCase{"one line only", "4097", {}},
        FileCase{"trailing blank line after a pair", "4097\n300\n\n", {{"4097", 4097, 300}}},
        // The blank line is register 0, 4098 its value, and the rest pairs one line later.
        FileCase{"blank line shifts the pairing",
                 "4097\n300\n\n4098\n7\n8\n",
                 {{"4097", 4097, 300}, {"", 0, 4098}, {"7", 7, 8}}},
        FileCase{"hexadecimal reads as 0", "0x1001\n0x10\n", {{"0x1001", 0, 0}}},
        FileCase{"leading blanks and a remark",
                 "  \t4097 main voltage\n  300;volts\n",
                 {{"  \t4097 main voltage", 4097, 300}}},
        FileCase{"signs", "+12\n-1\n-0\n+65535\n", {{"+12", 12, -1}, {"-0", 0, 65535}}},
        FileCase{"a sign without digits, a word, a bracket", "-\nabc\n[x]\n+ 5\n", {{"-", 0, 0}, {"[x]", 0, 0}}},
        FileCase{"UTF-8 byte-order mark makes the first register 0",
                 "\xEF\xBB\xBF"
                 "4097\n300\n",
                 {{"\xEF\xBB\xBF"
                   "4097",
                   0, 300}}},
        FileCase{"CR LF reads as LF", "4097\r\n300\r\n4098\r\n301\r\n", {{"4097", 4097, 300}, {"4098", 4098, 301}}},
        FileCase{"CR LF without a final line end", "4097\r\n300", {{"4097", 4097, 300}}},
        // Only the CR right before the LF goes; another CR stays in the line.
        FileCase{"CR CR LF keeps one CR", "4097\r\r\n300\r\n", {{"4097\r", 4097, 300}}},
        // A CR alone does not end a line: the whole file is one register line.
        FileCase{"CR-only line ends are one line", "4097\r300\r4098\r301\r", {}},
        FileCase{"CR-only register line, LF value line", "4097\r300\n301\n", {{"4097\r300", 4097, 301}}},
        FileCase{"beyond 32 bits saturates", "99999999999\n-99999999999\n", {{"99999999999", INT_MAX, INT_MIN}}},
        FileCase{"the 32-bit limits themselves",
                 "2147483647\n-2147483648\n2147483648\n-2147483649\n",
                 {{"2147483647", INT_MAX, INT_MIN}, {"2147483648", INT_MAX, INT_MIN}}},
        FileCase{"very many digits",
                 std::string(400, '9') + "\n" + "-" + std::string(400, '7') + "\n",
                 {{std::string(400, '9'), INT_MAX, INT_MIN}}},
        FileCase{"zero bytes inside lines",
                 "12\0"
                 "34\n\0"
                 "5\n"s,
                 {{"12\0"
                   "34"s,
                   12, 0}}},
        FileCase{"leading zeros", "0004097\n000300\n", {{"0004097", 4097, 300}}}));

// The strict reading: a table of lines, each with the number it is or the reason it is refused.
TEST(StrictInteger, OnlyAPlainDecimalNumberInItsRangeIsTaken)
{
    // Both ends of the range appear with their first neighbour outside it: -32768 and 65535 are
    // taken, -32769 and 65536 are not. Numbers far too long for any integer type get the same
    // range message, so the reading must not overflow on the way there.
    const struct
    {
        std::string line;
        std::int64_t number; // when taken
        const char* fault;   // empty: taken
    } rows[] = {
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"+12", 12, ""},
        {"-32768", -32768, ""},
        {"0004097", 4097, ""},
        {"", 0, "a blank line"},
        {" 12", 0, "white space before the number"},
        {"\t12", 0, "white space before the number"},
        {"12 ", 0, "white space after the number"},
        {"12\r", 0, "white space after the number"},
        {"12 volts", 0, "text after the number"},
        {"12;volts", 0, "text after the number"},
        {"0x10", 0, "a hexadecimal number (write it in decimal)"},
        {"-0X10", 0, "a hexadecimal number (write it in decimal)"},
        {"# volts", 0, "a comment"},
        {"; volts", 0, "a comment"},
        {"x", 0, "not a decimal number"},
        {"-", 0, "not a decimal number"},
        {"+-1", 0, "not a decimal number"},
        {"\xEF\xBB\xBF"
         "12",
         0, "not a decimal number"},
        {"65536", 0, "outside -32768..65535"},
        {"-32769", 0, "outside -32768..65535"},
        {std::string(400, '9'), 0, "outside -32768..65535"},
        {"1" + std::string(30, '0'), 0, "outside -32768..65535"},
    };
    for (const auto& row : rows) {
        // No accepted row expects -1, so a number that was never stored would be noticed.
        std::int64_t number = -1;
        const std::optional<std::string> fault = link::StrictIntegerFault(row.line, -32768, 65535, number);
        EXPECT_EQ(fault.value_or(""), row.fault) << row.line;
        // The number counts only when there is no fault; for refused lines its value is not looked
        // at.
        if (!fault) {
            EXPECT_EQ(number, row.number) << row.line;
        }
    }
}

TEST(StrictParameters, PairsOrTheFirstLineThatIsRefused)
{
    const struct
    {
        const char* name;
        std::string content;
        // Compared only in rows without a fault.
        std::size_t pairs;
        int faultLine; // 0: none
        std::string reason;
    } rows[] = {
        {"empty", "", 0, 0, ""},
        {"two pairs, CR LF", "4097\r\n300\r\n4098\r\n-1\r\n", 2, 0, ""},
        {"no final line end", "4097\n300", 1, 0, ""},
        {"blank register line", "4097\n300\n\n5\n", 0, 3, "a blank line where a register should be"},
        {"blank value line", "4097\n\n", 0, 2, "a blank line where a value should be"},
        {"register beyond 16 bits", "70000\n1\n", 0, 1, "register \"70000\": outside 0..65535"},
        {"negative register", "-5\n1\n", 0, 1, "register \"-5\": outside 0..65535"},
        {"register without value", "4097\n300\n4098\n", 0, 3, "register 4098 has no value line after it"},
        {"control characters quoted", "4097\n3\x01\n", 0, 2, R"(value "3\x01": text after the number)"},
        {"long line cut", "4097\n1" + std::string(100, 'z') + "\n", 0, 2,
         "value \"1" + std::string(39, 'z') + "…\": text after the number"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        link::LineReader lines = link::LinesOf(row.content);
        const std::optional<std::vector<std::string>> all = link::ReadAllLines(lines);
        // Without this check a failed read would be dereferenced as an empty optional below.
        ASSERT_TRUE(all.has_value());
        const link::StrictParameters read = link::ReadStrictParameters(*all);
        if (row.faultLine == 0) {
            // The streamed reason is evaluated only when the expectation fails, that is, when
            // there is a fault to read it from.
            EXPECT_FALSE(read.fault.has_value()) << read.fault->reason;
            EXPECT_EQ(read.pairs.size(), row.pairs);
        } else {
            ASSERT_TRUE(read.fault.has_value());
            EXPECT_EQ(read.fault->line, row.faultLine);
            EXPECT_EQ(read.fault->reason, row.reason);
        }
    }
    // The table compares counts alone, so the contents of a pair are checked here: the line number
    // is that of the register line, and both signs are understood.
    link::LineReader lines = link::LinesOf("+4097\n-1\n");
    const link::StrictParameters read = link::ReadStrictParameters(*link::ReadAllLines(lines));
    ASSERT_EQ(read.pairs.size(), 1u);
    EXPECT_EQ(read.pairs[0].line, 1);
    EXPECT_EQ(read.pairs[0].reg, 4097);
    EXPECT_EQ(read.pairs[0].value, -1);
}

TEST(LeadingInteger, WhiteSpaceOfEveryKindIsSkipped)
{
    EXPECT_EQ(LeadingInteger(" \t\v\f\r\n42x"), 42);
    // The literal is split because \xA042 would be read as a single escape.
    EXPECT_EQ(LeadingInteger("\xA0"
                             "42"),
              0); // not white space in any byte encoding we read
    // One sign is taken at most; what follows it must be a digit, or the number is 0.
    EXPECT_EQ(LeadingInteger("--5"), 0);
    EXPECT_EQ(LeadingInteger("4 2"), 4);
}

// A line of 50 MiB is read whole, its number taken from its start, and the pairing goes on after it.
TEST(ParameterFile, LineOfFiftyMebibytes)
{
    // Five characters, the blank included, come before the filling; the size check below adds them
    // to the 50 MiB.
    std::string content = "4097 ";
    content.append(50u << 20, 'x');
    content += "\n300\n4098\n301\n";
    const std::vector<ParameterPair> pairs = ReadParameterPairs(content);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].registerLine.size(), 5u + (50u << 20));
    EXPECT_EQ(pairs[0].reg, 4097);
    EXPECT_EQ(pairs[0].value, 300);
    EXPECT_EQ(pairs[1], (ParameterPair{"4098", 4098, 301}));
}

// Bytes of any kind give pairs, every pair from two lines of the file, and never more pairs than lines.
TEST(ParameterFile, BinaryJunk)
{
    // The fixed seed gives the same bytes in every run, so a failing round can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 200; ++round) {
        std::string junk(random() % 5000, '\0');
        for (char& c : junk)
            c = static_cast<char>(random() & 0xFF);
        const std::vector<ParameterPair> pairs = ReadParameterPairs(junk);
        const auto lines = static_cast<std::size_t>(std::count(junk.begin(), junk.end(), '\n'));
        // The bytes after the last line end may form one more line, hence the + 1. Three line ends
        // with a rest make four lines and so two pairs at most, 4 <= 4.
        EXPECT_LE(pairs.size() * 2, lines + 1);
        for (const ParameterPair& p : pairs) {
            EXPECT_EQ(p.registerLine.find('\n'), std::string::npos);
            // The register line must occur in the input as it is. Dropping the CR before a line
            // end does not break this, since what remains is still one unbroken stretch.
            EXPECT_NE(junk.find(p.registerLine), std::string::npos);
            EXPECT_EQ(p.reg, LeadingInteger(p.registerLine));
        }
    }
}

TEST(LineReader, ReadErrorEndsTheLinesAndIsReported)
{
    int calls = 0;
    // Stands in for reading a file: it returns the number of bytes put into the buffer, and a
    // negative number for an error. The first call gives seven bytes, one full line and the start
    // of a second; the next call fails.
    link::LineReader lines([&](char* buffer, std::size_t) -> long {
        if (++calls > 1)
            return -1;
        std::memcpy(buffer, "4097\n30", 7); // NOLINT(bugprone-not-null-terminated-result): raw file bytes
        return 7;
    });
    EXPECT_EQ(lines.ReadLine(), "4097");
    // The first line was complete before the error came, so nothing is reported yet.
    EXPECT_FALSE(lines.Failed());
    EXPECT_EQ(lines.ReadLine(), std::nullopt) << "a line cut by a read error is not a line";
    EXPECT_TRUE(lines.Failed());
}

class ParameterFileOnDisk : public ::testing::Test
{
protected:
    // The folder belongs to the fixture object, so each test starts with an empty one that is
    // removed when the test ends.
    std::string Path(const char* name) const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }
    QTemporaryDir dir;
};

TEST_F(ParameterFileOnDisk, MissingFileIsNotOpenedAndNotCreated)
{
    link::ParameterFile file;
    EXPECT_FALSE(file.Open(Path("default.ini")));
    EXPECT_FALSE(file.IsOpen());
    // Opening must not create the file as a side effect.
    EXPECT_NE(::access(Path("default.ini").c_str(), F_OK), 0);
}

TEST_F(ParameterFileOnDisk, ReadsLinesInChunksAndLeavesTheFileUnchanged)
{
    // More than one read's worth, so a CR LF pair and lines straddle the chunks.
    std::string content;
    // Lines grow from one to five digits, so the line ends fall on varying offsets. In all this
    // makes 257780 bytes.
    for (int i = 0; i < 20000; ++i)
        content += std::to_string(i) + "\r\n" + std::to_string(i % 65536) + "\r\n";
    const std::string path = Path("default.ini");
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    ::chmod(path.c_str(), 0444);
    // The empty braces set the structure to zero, so a failed stat would not leave random values
    // to compare.
    struct stat before
    {
    };
    ::stat(path.c_str(), &before);

    // The file has mode 0444 by now, so an open that also asked for writing would fail for an
    // ordinary user.
    link::ParameterFile file;
    ASSERT_TRUE(file.Open(path));
    link::ParameterReader reader(file.Lines());
    int count = 0;
    while (std::optional<ParameterPair> pair = reader.Next()) {
        // An assertion rather than an expectation, so that one lost line does not produce
        // thousands of messages from the shifted pairs after it.
        ASSERT_EQ(pair->reg, count);
        ASSERT_EQ(pair->value, count % 65536);
        ++count;
    }
    EXPECT_EQ(count, 20000);
    // The loop also ends on a read error, because Next returns nothing in both cases; this tells
    // the two apart.
    EXPECT_FALSE(reader.Failed());
    file.Close();
    struct stat after
    {
    };
    ::stat(path.c_str(), &after);
    // Size and modification time are read again after the close, so that a change made while
    // closing would be seen too.
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ParameterFileOnDisk, DirectoryIsNoParameterFile)
{
    // On Linux a directory can be opened for reading, so a successful open call alone does not
    // show that this is a file.
    ASSERT_EQ(::mkdir(Path("default.ini").c_str(), 0755), 0);
    link::ParameterFile file;
    EXPECT_FALSE(file.Open(Path("default.ini")));
}

// A pipe of that name would hold the open until a writer came; it is refused at once.
TEST_F(ParameterFileOnDisk, PipeIsRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(Path("default.ini").c_str(), 0644), 0);
    // The open runs on its own thread, so that the test can report one that hangs instead of
    // hanging along with it.
    auto opened = std::async(std::launch::async, [&] {
        link::ParameterFile file;
        return file.Open(Path("default.ini"));
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the open waited for a writer";
    EXPECT_FALSE(opened.get());
}

// A default.ini that is refused leaves no descriptor open, however far it got.
TEST_F(ParameterFileOnDisk, RefusedFilesLeaveNoDescriptorOpen)
{
    struct Row
    {
        const char* name;
        // Creates the entry at the given path and returns 0 on success, as the system calls do.
        // The lambdas capture nothing, which is what lets them convert to a plain function
        // pointer.
        int (*make)(const char* path);
        bool opens; // a read error shows only once the lines are read
    };
    const Row rows[] = {
        {"pipe", [](const char* path) { return ::mkfifo(path, 0644); }, false},
        {"directory", [](const char* path) { return ::mkdir(path, 0755); }, false},
        // Reading this process's memory from address 0 fails with EIO.
        {"read error", [](const char* path) { return ::symlink("/proc/self/mem", path); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        const std::string path = folder.filePath(QStringLiteral("default.ini")).toStdString();
        ASSERT_EQ(row.make(path.c_str()), 0);
        // Counted after the entry is made and before the file object exists, so that a difference
        // at the end can come only from opening and reading.
        const int before = testing_support::OpenDescriptorCount();
        {
            // The inner block ends the file object before the second count. Close is not called,
            // so the descriptor has to be released by the destructor.
            link::ParameterFile file;
            ASSERT_EQ(file.Open(path), row.opens);
            if (row.opens) {
                link::ParameterReader reader(file.Lines());
                EXPECT_EQ(reader.Next(), std::nullopt);
                // The first read fails, so no pair comes and the failure is reported; an empty
                // file would also give no pair, but without the failure.
                EXPECT_TRUE(reader.Failed());
            }
        }
        EXPECT_EQ(testing_support::OpenDescriptorCount(), before);
    }
}

} // namespace

} // namespace tarnel
