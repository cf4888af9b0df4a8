/*
 * Pins the frames byte for byte and the judgement of replies without any socket. Requests are
 * built and compared as hex text; replies are written as hex, turned into bytes and passed to the
 * check functions, whose outcome is compared with the table's. The write check and the identity
 * check return enums, the read-back check an optional value, and the message table turns write
 * outcomes into the text shown. Most cases differ from a good frame in one place, so a failing row
 * points at the byte that matters.
 */
#include "hex.h"
#include "link/modbus_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>

namespace tarnel {

using link::IdentityOutcome;
using link::WriteOutcome;
using link_test::Hex;
using link_test::ToHex;

namespace {

TEST(IdentityRequest, IsTheFixedReadOfEightRegistersFrom0x0011)
{
    // Bytes 4-5 hold the length 6, which counts the bytes from the unit on: 01, function 03, start
    // 0x0011 and count 0x0008.
    EXPECT_EQ(ToHex(link::BuildIdentityRequest()), "00 00 00 00 00 06 01 03 00 11 00 08");
}

// --- Write request -------------------------------------------------------------------------------------------------

struct RequestCase
{
    // Wider than the 16 bits on the wire, as is the value, so that the table can feed in negative
    // and too large numbers.
    std::int32_t reg;
    std::int32_t value;
    std::string hex;
};

// GoogleTest prints a failing parameter through this operator; the rows have no name, so the two
// numbers identify them.
std::ostream& operator<<(std::ostream& os, const RequestCase& c)
{
    return os << "register " << c.reg << " value " << c.value;
}

class WriteRequestTable : public ::testing::TestWithParam<RequestCase>
{
};

// Numbers outside 16 bits are neither refused nor clamped when a request is built; the upper bits
// are dropped. The write reply check is what later keeps such a value from being confirmed.
TEST_P(WriteRequestTable, SendsLow16BitsBigEndian)
{
    const RequestCase& c = GetParam();
    EXPECT_EQ(ToHex(link::BuildWriteRegisterRequest(c.reg, c.value)), c.hex);
}

// 70000 is 0x11170, so 11 70 goes out, both as a value and as a register; -100 is 0xFFFFFF9C and
// goes out as FF 9C; -1 as a register becomes FF FF.
INSTANTIATE_TEST_SUITE_P(Cases, WriteRequestTable,
                         ::testing::Values(RequestCase{4097, 300, "00 00 00 00 00 06 01 06 10 01 01 2C"},
                                           RequestCase{4097, -100, "00 00 00 00 00 06 01 06 10 01 FF 9C"},
                                           RequestCase{4097, 70000, "00 00 00 00 00 06 01 06 10 01 11 70"},
                                           RequestCase{0, 0, "00 00 00 00 00 06 01 06 00 00 00 00"},
                                           RequestCase{1, 65535, "00 00 00 00 00 06 01 06 00 01 FF FF"},
                                           RequestCase{70000, 5, "00 00 00 00 00 06 01 06 11 70 00 05"},
                                           RequestCase{-1, 5, "00 00 00 00 00 06 01 06 FF FF 00 05"}));

// --- Write reply ---------------------------------------------------------------------------------------------------

struct WriteReplyCase
{
    // Only printed on failure. The test names come from the row's index, so blanks and commas are
    // allowed here, unlike in a table that builds names from this field.
    const char* name;
    std::string reply;
    // The number the write asked for, before it was cut to 16 bits.
    std::int32_t value;
    WriteOutcome outcome;
    std::size_t received = std::string::npos; // how much of the buffer one receive delivered; all of it by default
};

std::ostream& operator<<(std::ostream& os, const WriteReplyCase& c)
{
    return os << c.name;
}

// The order of judgement that the rows fix: first the echo in bytes 10-11, which needs all 12
// bytes, then the status in byte 2, which needs three. F0, 02 and 03 have outcomes of their own;
// other statuses, or a reply too short to hold one, give Failed.
class WriteReplyTable : public ::testing::TestWithParam<WriteReplyCase>
{
};

TEST_P(WriteReplyTable, Outcome)
{
    const WriteReplyCase& c = GetParam();
    const std::vector<std::uint8_t> buffer = Hex(c.reply);
    // The default npos is cut down to the buffer's size, giving the whole reply; a row with 2
    // hands over two bytes while the rest still lies behind them in memory.
    const std::size_t received = std::min(c.received, buffer.size());
    EXPECT_EQ(link::CheckWriteRegisterReply(std::span(buffer).first(received), c.value), c.outcome);
}

// The echo is read as an unsigned number from 0 to 65535 and compared with the full value. 01 2C
// is 300 and confirms 300; FF 9C is 65436, not -100; 11 70 is 4464, not 70000. The last two
// therefore fall through to the status byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteReplyTable,
    ::testing::Values(
        WriteReplyCase{"echo", "00 00 00 00 00 06 01 06 10 01 01 2C", 300, WriteOutcome::Confirmed},
        // Only bytes 10-11 decide a confirmation: other bytes may hold anything, byte 2 included.
        WriteReplyCase{"echo with other bytes changed", "AB CD F0 FF 12 34 56 78 9A BC 01 2C", 300,
                       WriteOutcome::Confirmed},
        WriteReplyCase{"zero echoed", "00 00 00 00 00 06 01 06 00 01 00 00", 0, WriteOutcome::Confirmed},
        WriteReplyCase{"65535 echoed", "00 00 00 00 00 06 01 06 00 01 FF FF", 65535, WriteOutcome::Confirmed},
        // The echo is compared with the whole number: these two can never be confirmed.
        WriteReplyCase{"-100 echoed, byte 2 zero", "00 00 00 00 00 06 01 06 10 01 FF 9C", -100, WriteOutcome::Failed},
        WriteReplyCase{"-100 echoed, byte 2 F0", "00 00 F0 00 00 06 01 06 10 01 FF 9C", -100,
                       WriteOutcome::NotInRemoteMode},
        WriteReplyCase{"70000 echoed, byte 2 zero", "00 00 00 00 00 06 01 06 10 01 11 70", 70000, WriteOutcome::Failed},
        WriteReplyCase{"70000 echoed, byte 2 03", "00 00 03 00 00 06 01 06 10 01 11 70", 70000,
                       WriteOutcome::ExceedingRange},
        WriteReplyCase{"byte 2 F0", "00 00 F0 00 00 06 01 06 10 01 00 00", 300, WriteOutcome::NotInRemoteMode},
        WriteReplyCase{"byte 2 02", "00 00 02 00 00 06 01 06 10 01 00 00", 300, WriteOutcome::WrongRegister},
        WriteReplyCase{"byte 2 03", "00 00 03 00 00 06 01 06 10 01 00 00", 300, WriteOutcome::ExceedingRange},
        WriteReplyCase{"byte 2 00", "00 00 00 00 00 06 01 06 10 01 00 00", 300, WriteOutcome::Failed},
        WriteReplyCase{"byte 2 01", "00 00 01 00 00 06 01 06 10 01 00 00", 300, WriteOutcome::Failed},
        WriteReplyCase{"byte 2 FF", "00 00 FF 00 00 06 01 06 10 01 00 00", 300, WriteOutcome::Failed},
        // Short replies: missing bytes never confirm, not even a value of 0 that zeros would match.
        WriteReplyCase{"empty", "", 0, WriteOutcome::Failed},
        WriteReplyCase{"2 bytes", "00 00", 0, WriteOutcome::Failed},
        // Judged without the byte after the two that arrived, whatever the rest of the buffer holds.
        WriteReplyCase{"2 bytes of a longer buffer whose next byte is F0", "00 00 F0 00 00 06 01 06 10 01 00 00", 0,
                       WriteOutcome::Failed, 2},
        WriteReplyCase{"3 bytes, status 02", "00 00 02", 0, WriteOutcome::WrongRegister},
        WriteReplyCase{"9 bytes, status F0", "00 00 F0 00 00 06 01 06 10", 0, WriteOutcome::NotInRemoteMode},
        WriteReplyCase{"11 bytes ending in the value's high byte", "00 00 00 00 00 06 01 06 00 00 00", 0,
                       WriteOutcome::Failed},
        WriteReplyCase{"11 bytes, status 03", "00 00 03 00 00 06 01 06 00 00 00", 0, WriteOutcome::ExceedingRange},
        // A standard exception carries its code in byte 8; the PCS's status byte 2 is 00 here.
        WriteReplyCase{"standard exception reply", "00 00 00 00 00 03 01 86 02", 300, WriteOutcome::Failed}));

// --- Identity reply ------------------------------------------------------------------------------------------------

struct IdentityCase
{
    const char* name;
    std::string reply;
    // BadFrame says the reply is not a well-formed answer to the identity read; OtherDevice says
    // that it is one, but names something else.
    IdentityOutcome outcome;
};

std::ostream& operator<<(std::ostream& os, const IdentityCase& c)
{
    return os << c.name;
}

class IdentityReplyTable : public ::testing::TestWithParam<IdentityCase>
{
};

// Two stages are told apart. Bytes 6-8 must be 01 03 10, else the result is BadFrame, also when
// the reply ends before them. Then bytes 9-14 must hold the identity exactly, upper case included,
// else it is OtherDevice: the 12-byte row passes the first stage and ends inside the second. Bytes
// 0-5 and those from 15 on have no say, so 15 bytes are enough.
TEST_P(IdentityReplyTable, Outcome)
{
    const IdentityCase& c = GetParam();
    EXPECT_EQ(link::CheckIdentityReply(Hex(c.reply)), c.outcome);
}

// "TRQ517" is 54 52 51 35 31 37.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityReplyTable,
    ::testing::Values(
        IdentityCase{"identity", "00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::Confirmed},
        IdentityCase{"identity, unexamined bytes set",
                     "FF FF FF FF FF FF 01 03 10 54 52 51 35 31 37 AA AA AA AA AA AA AA AA AA AA",
                     IdentityOutcome::Confirmed},
        // Registers 0x0014.. are not examined, so a reply cut after byte 14 still identifies.
        IdentityCase{"cut after the identity", "00 00 00 00 00 13 01 03 10 54 52 51 35 31 37",
                     IdentityOutcome::Confirmed},
        IdentityCase{"more than 25 bytes",
                     "00 00 00 00 00 13 01 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00 99",
                     IdentityOutcome::Confirmed},
        IdentityCase{"lower case", "00 00 00 00 00 13 01 03 10 74 72 71 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::OtherDevice},
        IdentityCase{"another model", "00 00 00 00 00 13 01 03 10 54 52 51 35 31 38 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::OtherDevice},
        IdentityCase{"zero byte in the identity",
                     "00 00 00 00 00 13 01 03 10 54 52 00 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::OtherDevice},
        IdentityCase{"cut inside the identity", "00 00 00 00 00 13 01 03 10 54 52 51", IdentityOutcome::OtherDevice},
        IdentityCase{"byte count 0F", "00 00 00 00 00 13 01 03 0F 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::BadFrame},
        IdentityCase{"byte count 11", "00 00 00 00 00 13 01 03 11 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::BadFrame},
        IdentityCase{"unit 02", "00 00 00 00 00 13 02 03 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::BadFrame},
        IdentityCase{"function 04", "00 00 00 00 00 13 01 04 10 54 52 51 35 31 37 00 00 00 00 00 00 00 00 00 00",
                     IdentityOutcome::BadFrame},
        IdentityCase{"exception reply", "00 00 00 00 00 03 01 83 02", IdentityOutcome::BadFrame},
        IdentityCase{"cut before the byte count", "00 00 00 00 00 13 01 03", IdentityOutcome::BadFrame},
        IdentityCase{"empty", "", IdentityOutcome::BadFrame}));

// --- Messages ------------------------------------------------------------------------------------------------------

struct MessageCase
{
    WriteOutcome outcome;
    // The register line as it stands in the parameter file, blanks and trailing text included, not
    // a parsed number.
    std::string line;
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const MessageCase& c)
{
    // The outcome appears as its number, and the line in quotes so that blanks at its ends can be
    // seen.
    return os << static_cast<int>(c.outcome) << " \"" << c.line << '"';
}

class WriteMessageTable : public ::testing::TestWithParam<MessageCase>
{
};

// The text is compared to the letter, so a changed spelling, blank or separator fails here.
TEST_P(WriteMessageTable, ExactText)
{
    const MessageCase& c = GetParam();
    EXPECT_EQ(link::WriteOutcomeMessage(c.outcome, c.line), c.message);
}

// Only WrongRegister and ExceedingRange repeat the line, untrimmed and with nothing put between it
// and the text: " 12 " gives " 12 Wrong register". The other two failures leave it out, and
// Confirmed gives an empty string.
INSTANTIATE_TEST_SUITE_P(Cases, WriteMessageTable,
                         ::testing::Values(MessageCase{WriteOutcome::Confirmed, "4097", ""},
                                           MessageCase{WriteOutcome::NotInRemoteMode, "4097",
                                                       "PCS is not in remote mode"},
                                           MessageCase{WriteOutcome::WrongRegister, "4097", "4097Wrong register"},
                                           MessageCase{WriteOutcome::WrongRegister, " 12 ", " 12 Wrong register"},
                                           MessageCase{WriteOutcome::ExceedingRange, "4097", "4097Exeeding data range"},
                                           MessageCase{WriteOutcome::Failed, "4097", "Parameter setting failed"}));

// --- Read-back of one register --------------------------------------------------------------------------------------

TEST(ReadRegisterRequest, ReadsOneRegisterItsLow16Bits)
{
    // 4097 is 0x1001, and the closing 00 01 is the number of registers to read. The register is
    // cut to 16 bits just as in a write request, so 70000 reads 0x1170, the same register that a
    // write to 70000 reaches.
    EXPECT_EQ(ToHex(link::BuildReadRegisterRequest(4097)), "00 00 00 00 00 06 01 03 10 01 00 01");
    EXPECT_EQ(ToHex(link::BuildReadRegisterRequest(0)), "00 00 00 00 00 06 01 03 00 00 00 01");
    EXPECT_EQ(ToHex(link::BuildReadRegisterRequest(70000)), "00 00 00 00 00 06 01 03 11 70 00 01");
    EXPECT_EQ(ToHex(link::BuildReadRegisterRequest(-1)), "00 00 00 00 00 06 01 03 FF FF 00 01");
}

struct ReadReplyCase
{
    const char* name;
    std::string reply;
    // Empty when the reply gives no value. That must stay distinct from 0, which is a valid
    // register content.
    std::optional<std::uint16_t> value;
};

std::ostream& operator<<(std::ostream& os, const ReadReplyCase& c)
{
    return os << c.name;
}

class ReadReplyTable : public ::testing::TestWithParam<ReadReplyCase>
{
};

TEST_P(ReadReplyTable, Value)
{
    const ReadReplyCase& c = GetParam();
    // An empty optional equals only another empty one, so the "zero" row fails if a register
    // holding 0 is reported as no value.
    EXPECT_EQ(link::CheckReadRegisterReply(Hex(c.reply)), c.value);
}

// A good reply has 11 bytes: a header with length 5, then 01 03 02 and the value, high byte first,
// so 01 2C is 1 * 256 + 44 = 300. Size alone does not make a reply good: the padded exception also
// has 11 bytes and must give nothing because its function is 83. Unlike the write check, which
// lets most bytes hold anything once the echo matches, this one refuses another protocol, unit,
// function or byte count; the transaction number in bytes 0-1 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyTable,
    ::testing::Values(ReadReplyCase{"one register", "00 00 00 00 00 05 01 03 02 01 2C", 300},
                      ReadReplyCase{"zero", "00 00 00 00 00 05 01 03 02 00 00", 0},
                      ReadReplyCase{"65535", "00 00 00 00 00 05 01 03 02 FF FF", 65535},
                      ReadReplyCase{"another transaction number is no matter", "12 34 00 00 00 05 01 03 02 00 07", 7},
                      ReadReplyCase{"empty", "", std::nullopt},
                      ReadReplyCase{"cut after the high byte", "00 00 00 00 00 05 01 03 02 01", std::nullopt},
                      ReadReplyCase{"exception reply", "00 00 00 00 00 03 01 83 02", std::nullopt},
                      ReadReplyCase{"exception with padding", "00 00 00 00 00 03 01 83 02 00 00", std::nullopt},
                      ReadReplyCase{"exception bit with a read's length", "00 00 00 00 00 05 01 83 02 01 2C",
                                    std::nullopt},
                      ReadReplyCase{"two registers", "00 00 00 00 00 07 01 03 04 00 01 00 02", std::nullopt},
                      ReadReplyCase{"another unit", "00 00 00 00 00 05 02 03 02 01 2C", std::nullopt},
                      ReadReplyCase{"another protocol", "00 00 00 01 00 05 01 03 02 01 2C", std::nullopt},
                      ReadReplyCase{"a write echo", "00 00 00 00 00 06 01 06 10 01 01 2C", std::nullopt}));

} // namespace

} // namespace tarnel
