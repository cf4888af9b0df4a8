#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether the system's firewall lets an operator panel reach the update server, and what to do
// when it does not. The decision is platform-free; only reading the firewall is Windows' (the
// firewall's COM interface), and elsewhere nothing is read, so nothing is said.
namespace tarnel::net {

// Profile bits as Windows numbers them (NET_FW_PROFILE2_*).
inline constexpr long kProfileDomain = 1;
inline constexpr long kProfilePrivate = 2;
inline constexpr long kProfilePublic = 4;
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolAny = 256;

struct FirewallRule
{
    std::string name;
    std::string application; // the program's full path; empty: every program
    std::string localPorts;  // empty or "*": every port; else numbers and ranges, "6000" or "5000-7000,80"
    int protocol = kProtocolAny;
    long profiles = 0x7FFFFFFF; // the profiles it applies to
    bool enabled = true;
    bool inbound = true;
    bool allow = true;
};

struct FirewallProfile
{
    long type = kProfilePublic;
    bool enabled = true;          // the firewall is on in this profile
    bool blockAllInbound = false; // "Block all incoming connections", allowed ones too
    bool inboundAllowed = false;  // what happens to an inbound connection no rule names
};

struct FirewallState
{
    long currentProfiles = 0; // the profiles of the networks the PC is on now
    std::vector<FirewallProfile> profiles;
    std::vector<FirewallRule> rules;
};

enum class InboundVerdict
{
    Open,              // the panel gets through, or nothing can be told
    NoAllowRule,       // no rule allows the program and the profile blocks what no rule names
    BlockRule,         // a rule blocks it (block rules win over allow rules)
    AllInboundBlocked, // the profile blocks every inbound connection
};

struct InboundJudgement
{
    InboundVerdict verdict = InboundVerdict::Open;
    long profile = 0; // the profile that blocks
    std::string rule; // the blocking rule's name (BlockRule)
};

// Judges an inbound TCP connection to `port` of `program` (its full path) under every current profile.
InboundJudgement JudgeInbound(const FirewallState& state, const std::string& program, std::uint16_t port);
// The name of the rule the installer adds for a program file ("tarnel.exe").
std::string PanelRuleName(const std::string& programFile);
// The command that adds that rule, as an administrator types it.
std::string PanelRuleCommand(const std::string& program, std::uint16_t port);
// What the operator reads when the firewall keeps the panel out: one or two lines, none when Open.
std::vector<std::string> InboundBlockedLines(const InboundJudgement& judgement, const std::string& program,
                                             std::uint16_t port);

// The system's firewall as it is now; nullopt where it cannot be read or there is none to read.
std::optional<FirewallState> ReadFirewall();
// Tests put their own reading in place of the system's; nullptr restores the system's.
using FirewallReader = std::optional<FirewallState> (*)();
void SetFirewallReaderForTests(FirewallReader reader);
// The running program's full path, as firewall rules name it (UTF-8).
std::string RunningProgramPath();
// For an update server on `port` that no panel joined: what the firewall does about it, as lines;
// none when it lets the panel in or cannot be read.
std::vector<std::string> PanelKeptOutByFirewall(std::uint16_t port);

// A bind refused because the system reserved the port for itself (Windows' excluded port ranges,
// error 10013), and what the operator reads then.
bool IsPortReservedError(int code);
std::string PortReservedText(std::uint16_t port);

} // namespace tarnel::net
