#pragma once

#include "net/ipv4.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tarnel::pcssim {

// A register whose writes are refused with status 0x03 outside [min, max].
// A negative bound reads the register's 16 bits as a signed number.
struct RangeRule
{
    std::uint16_t reg = 0;
    int min = 0;
    int max = 0;
};

// From the `from`-th write on (counted from 1 over every connection) each write is refused with `status`.
struct RefuseFrom
{
    std::uint64_t from = 1;
    std::uint8_t status = 0xF0;
};

struct Options
{
    net::Ipv4 listenAddress{127, 0, 0, 1};
    std::uint16_t listenPort = 502;
    std::string identity = "TRQ517";

    std::optional<RefuseFrom> refuseFrom;
    std::set<std::uint16_t> wrongRegisters;
    std::vector<RangeRule> ranges;
    std::map<std::uint16_t, std::uint16_t> alter; // register -> the value an accepted write leaves in it

    bool silent = false;
    std::chrono::milliseconds delay{0};
    bool split = false;
    std::optional<std::uint64_t> closeAfter;

    std::string accessCode = "QTZ415263";
    int panels = 1;
    std::uint16_t panelPort = 6000;
    std::optional<net::Ipv4> panelTo;
    std::optional<net::Ipv4> panelFrom;
    std::chrono::milliseconds idle{2000};
    // The panels count what arrives but hash none of it (for benchmarks, where hashing would set the pace).
    bool noHash = false;
    std::map<int, std::uint64_t> resetAfter; // panel number -> bytes
    std::map<int, std::uint64_t> slowRead;   // panel number -> bytes per second
    // After a panel's transfer ended cleanly the PCS restarts: it forgets every open Modbus connection
    // (each is reset) and for this long it takes no connection: each is reset, or with
    // `restartRefuses` refused (nothing listens).
    std::chrono::milliseconds restart{0};
    bool restartRefuses = false;
    // The restart leaves open connections alone (as a communications module that stays up would).
    bool restartKeepsConnections = false;
    // After a panel's transfer ended cleanly, `after` later, its link goes silent for `span`: nothing
    // is answered or accepted, but every connection is kept and served again afterwards.
    struct LinkDrop
    {
        std::chrono::milliseconds after{0};
        std::chrono::milliseconds span{0};
    };
    std::optional<LinkDrop> linkDrop;
    // After a panel's transfer ended cleanly, it connects again this much later (once).
    std::optional<std::chrono::milliseconds> panelAgain;

    std::string summaryPath;
};

// What the command line asked for: run with options, or leave at once with
// the text to print and the exit code.
struct Leave
{
    std::string text;
    bool toStdout = false;
    int exitCode = 0;
};

std::variant<Options, Leave> ParseOptions(const std::vector<std::string>& arguments);

} // namespace tarnel::pcssim
