/*
 * Turns one complete request into the reply bytes and the log text for it. Handle picks a path by
 * function code: reads copy from the register array, writes go through the configured refusal
 * rules before they touch it, and other functions get an exception. MakeReply frames reads and
 * exceptions, while a write answers with a copy of the request, altered when refused. Registers,
 * write count and write history share one mutex, which both paths take only after the request's
 * length is checked.
 */
#include "device.h"

#include <algorithm>
#include <cstdio>

namespace tarnel::pcssim {

namespace {

constexpr std::uint16_t kIdentityFirst = 0x0011;
constexpr int kIdentityRegisters = 3; // the six characters the tool compares
constexpr int kMaxReadQuantity = 125; // the most registers one read may ask for

enum : std::uint8_t
{
    kIllegalFunction = 0x01,
    kIllegalDataAddress = 0x02,
    kIllegalDataValue = 0x03,
};

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    // High byte first, so 0x00 0x11 gives 0x0011. There is no bounds check; Read and WriteRegister
    // check for 12 bytes before they call this.
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string StatusMeaning(std::uint8_t status)
{
    switch (status) {
    case 0xF0:
        return "not in remote mode";
    case 0x02:
        return "wrong register";
    case 0x03:
        return "out of range";
    default:
        return "refused";
    }
}

Device::Answer Exception(std::span<const std::uint8_t> adu, std::uint8_t code, const std::string& why)
{
    // An exception repeats the function code with its top bit set, so 0x03 comes back as 0x83.
    const std::uint8_t pdu[] = {static_cast<std::uint8_t>(adu[7] | 0x80), code};
    return {MakeReply(adu, pdu),
            "function " + Hex(adu[7], 2) + " answered with exception " + Hex(code, 2) + " (" + why + ")"};
}

} // namespace

std::vector<std::uint8_t> MakeReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> pdu)
{
    // The length field counts the unit byte and the PDU. A read of 8 registers has an 18-byte PDU,
    // so the field says 19 and the whole frame is 25 bytes.
    const std::size_t length = pdu.size() + 1;
    std::vector<std::uint8_t> reply(7 + pdu.size());
    reply[0] = request[0];
    reply[1] = request[1];
    reply[4] = static_cast<std::uint8_t>(length >> 8);
    reply[5] = static_cast<std::uint8_t>(length);
    reply[6] = request[6];
    std::copy(pdu.begin(), pdu.end(), reply.begin() + 7);
    return reply;
}

// The options are held by reference, so they must outlive the device.
Device::Device(const Options& options) : m_options(options)
{
    // Two characters to a register, the first in the high byte; what is left over stays zero.
    for (std::size_t i = 0; i < options.identity.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(options.identity[i]);
        // TRQ517 fills three registers: 0x5452, 0x5135 and 0x3137.
        std::uint16_t& reg = m_registers[kIdentityFirst + i / 2];
        reg = static_cast<std::uint16_t>(i % 2 == 0 ? (c << 8) | (reg & 0xFF) : (reg & 0xFF00) | c);
    }
}

Device::Answer Device::Handle(std::span<const std::uint8_t> adu)
{
    switch (adu[7]) {
    case 0x03:
        return Read(adu);
    case 0x06:
        return WriteRegister(adu);
    default:
        return Exception(adu, kIllegalFunction, "illegal function");
    }
}

Device::Answer Device::Read(std::span<const std::uint8_t> adu)
{
    if (adu.size() != 12)
        return {{}, "malformed read request (" + std::to_string(adu.size()) + " bytes), closing"};
    const std::uint16_t first = Word(adu, 8);
    const std::uint16_t quantity = Word(adu, 10);
    if (quantity == 0 || quantity > kMaxReadQuantity)
        return Exception(adu, kIllegalDataValue, "illegal data value: " + std::to_string(quantity) + " registers");
    // The sum is an int and can't wrap: one register from 0xFFFF gives 0x10000 and passes, two are
    // refused.
    if (first + quantity > 0x10000)
        return Exception(adu, kIllegalDataAddress, "illegal data address");

    // The quantity check above keeps the byte count at 250 or less, so it fits its single byte.
    std::vector<std::uint8_t> pdu{0x03, static_cast<std::uint8_t>(quantity * 2)};
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < quantity; ++i) {
            pdu.push_back(static_cast<std::uint8_t>(m_registers[first + i] >> 8));
            pdu.push_back(static_cast<std::uint8_t>(m_registers[first + i]));
        }
    }
    // The flag needs all of 0x0011 to 0x0013. Four registers from 0x0010 set it; two from 0x0011
    // don't.
    Answer answer{
        MakeReply(adu, pdu), {}, first <= kIdentityFirst && first + quantity >= kIdentityFirst + kIdentityRegisters};
    if (first == kIdentityFirst && quantity == 8)
        answer.event = "identity read answered with \"" + m_options.identity + "\"";
    else
        answer.event = "read of " + std::to_string(quantity) + " registers from " + Hex(first, 4) + " answered";
    return answer;
}

// Call with m_mutex held and the current write already counted. The first matching rule decides:
// write count, then register, then range.
std::optional<std::uint8_t> Device::RefusalStatus(std::uint16_t reg, std::uint16_t value) const
{
    if (m_options.refuseFrom && m_writeCount >= m_options.refuseFrom->from)
        return m_options.refuseFrom->status;
    if (m_options.wrongRegisters.contains(reg))
        return 0x02;
    for (const RangeRule& rule : m_options.ranges) {
        if (rule.reg != reg)
            continue;
        // With a negative minimum 0xFFFB is compared as -5, otherwise as 65531.
        const int v = rule.min < 0 ? static_cast<std::int16_t>(value) : value;
        if (v < rule.min || v > rule.max)
            return 0x03;
    }
    return std::nullopt;
}

Device::Answer Device::WriteRegister(std::span<const std::uint8_t> adu)
{
    if (adu.size() != 12)
        return {{}, "malformed write request (" + std::to_string(adu.size()) + " bytes), closing"};
    const std::uint16_t reg = Word(adu, 8);
    const std::uint16_t value = Word(adu, 10);
    const std::string what = "write register " + std::to_string(reg) + " value " + std::to_string(value);

    std::lock_guard lock(m_mutex);
    // Counted before the rules run, so a limit of 1 refuses the very first write. Refused writes
    // count too, malformed ones don't.
    ++m_writeCount;
    std::vector<std::uint8_t> reply(adu.begin(), adu.end());
    const std::optional<std::uint8_t> refusal = RefusalStatus(reg, value);
    if (!refusal) {
        // The history keeps the value asked for, even when the register ends up holding another.
        m_writes.push_back({reg, value, -1});
        const auto altered = m_options.alter.find(reg);
        if (altered != m_options.alter.end()) {
            // The echo says the value was taken; the register says otherwise.
            m_registers[reg] = altered->second;
            return {std::move(reply), what + " accepted, register holds " + std::to_string(altered->second)};
        }
        m_registers[reg] = value;
        return {std::move(reply), what + " accepted"};
    }
    // The tool reads a refusal from byte 2 once the echoed value (bytes 10-11) differs from
    // what it wrote; the frame keeps the echo's 12 bytes so that it is gathered whole.
    const std::uint8_t status = *refusal;
    reply[2] = status;
    // Inverting both bytes guarantees a difference: 0x0005 comes back as 0xFFFA. The register
    // itself stays unchanged.
    reply[10] = static_cast<std::uint8_t>(~adu[10]);
    reply[11] = static_cast<std::uint8_t>(~adu[11]);
    m_writes.push_back({reg, value, status});
    return {std::move(reply), what + " refused with status " + Hex(status, 2) + " (" + StatusMeaning(status) + ")"};
}

std::vector<Device::Write> Device::Writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

} // namespace tarnel::pcssim
