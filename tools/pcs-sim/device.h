#pragma once

#include "options.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnel::pcssim {

// The Modbus TCP side of the PCS: its holding registers and what it answers to
// one complete request. Shared by every connection, so it locks its state.
class Device
{
public:
    explicit Device(const Options& options);

    struct Answer
    {
        std::vector<std::uint8_t> reply; // empty: close the connection instead
        std::string event;               // the log line's text
        bool identity = false;           // a read that covered the identity registers was answered
    };

    // `adu` is one whole request: the 7-byte header and its PDU, its length field already checked.
    Answer Handle(std::span<const std::uint8_t> adu);

    struct Write
    {
        std::uint16_t reg;
        std::uint16_t value;
        int status = -1; // -1 accepted, else the status a refusal carried
    };
    std::vector<Write> Writes() const;

private:
    Answer Read(std::span<const std::uint8_t> adu);
    Answer WriteRegister(std::span<const std::uint8_t> adu);
    std::optional<std::uint8_t> RefusalStatus(std::uint16_t reg, std::uint16_t value) const;

    const Options& m_options;
    mutable std::mutex m_mutex;
    std::array<std::uint16_t, 65536> m_registers{};
    std::uint64_t m_writeCount = 0;
    std::vector<Write> m_writes;
};

// Frames a reply like the request's header: same transaction and unit, protocol 0, the length of `pdu` + 1.
std::vector<std::uint8_t> MakeReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> pdu);

} // namespace tarnel::pcssim
