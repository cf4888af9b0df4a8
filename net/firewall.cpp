/*
 * Decides whether the firewall stops an inbound TCP connection to this program and words the
 * finding for an operator. PanelKeptOutByFirewall takes a snapshot of the firewall, JudgeInbound
 * puts the current profiles through JudgeProfile, and InboundBlockedLines turns the verdict into
 * text. Judging changes nothing; the only shared state is the replaceable reader. An unreadable
 * firewall and an Open verdict both yield no lines, so an empty result does not prove that the
 * port can be reached.
 */
#include "firewall.h"

#include <cctype>
#include <charconv>

namespace tarnel::net {

namespace {

FirewallReader g_reader = nullptr;

// Brings paths to one spelling for comparison: "C:/Apps/Tarnel.EXE" becomes "c:\apps\tarnel.exe".
// Only the copy changes.
std::string Folded(std::string path)
{
    for (char& c : path) {
        if (c == '/')
            c = '\\';
        // The cast to unsigned char is needed because tolower() is undefined for negative values,
        // which UTF-8 bytes can be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
}

bool ParsePort(std::string_view text, long& value)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    // The whole text must be a number: "80x" stops at the x and an empty text gives an error, so
    // both fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Takes the list item by item. For "5000-7000,80", port 6000 matches the range; port 80 fails
// there and matches the second item.
bool PortMatches(const std::string& ports, std::uint16_t port)
{
    if (ports.empty() || ports == "*")
        return true;
    std::string_view rest(ports);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // The list moves on before the item is judged, so an item that does not parse is passed
        // over and the loop still ends.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item == "*")
            return true;
        const std::size_t dash = item.find('-');
        long low = 0;
        long high = 0;
        // Keywords (RPC, Teredo and the like) name no number, so never this port.
        const bool parsed = dash == std::string_view::npos
                                ? ParsePort(item, low) && ParsePort(item, high)
                                : ParsePort(item.substr(0, dash), low) && ParsePort(item.substr(dash + 1), high);
        if (parsed && port >= low && port <= high)
            return true;
    }
    return false;
}

// Tells only whether the rule applies, not whether it allows or blocks; JudgeProfile looks at
// that. Profiles are bits: a rule with 6 covers Private (2) and Public (4).
bool RuleMatches(const FirewallRule& rule, const std::string& program, std::uint16_t port, long profile)
{
    return rule.enabled && rule.inbound && (rule.profiles & profile) != 0 &&
           (rule.protocol == kProtocolTcp || rule.protocol == kProtocolAny) &&
           (rule.application.empty() || Folded(rule.application) == Folded(program)) &&
           PortMatches(rule.localPorts, port);
}

// The order of the tests is the precedence: firewall off, everything blocked, block rules, allow
// rules, then the profile's default. Moving the allow loop ahead of the block loop would let an
// allow rule hide a block rule.
InboundJudgement JudgeProfile(const FirewallState& state, const FirewallProfile& profile, const std::string& program,
                              std::uint16_t port)
{
    if (!profile.enabled)
        return {};
    if (profile.blockAllInbound)
        return {InboundVerdict::AllInboundBlocked, profile.type, {}};
    for (const FirewallRule& rule : state.rules)
        if (!rule.allow && RuleMatches(rule, program, port, profile.type))
            return {InboundVerdict::BlockRule, profile.type, rule.name};
    for (const FirewallRule& rule : state.rules)
        if (rule.allow && RuleMatches(rule, program, port, profile.type))
            return {};
    if (profile.inboundAllowed)
        return {};
    return {InboundVerdict::NoAllowRule, profile.type, {}};
}

std::string ProfileName(long profile)
{
    switch (profile) {
    case kProfileDomain:
        return "Domain";
    case kProfilePrivate:
        return "Private";
    // Any value but Domain and Private lands here, also the 0 of an Open judgement, whose name is
    // never shown.
    default:
        return "Public";
    }
}

std::string FileName(const std::string& path)
{
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

InboundJudgement JudgeInbound(const FirewallState& state, const std::string& program, std::uint16_t port)
{
    // The worst of the current profiles: which network the panel comes through is not known here.
    for (const FirewallProfile& profile : state.profiles) {
        // With current profiles 6, Domain (1) is skipped while Private (2) and Public (4) are
        // judged; the first that blocks is the answer.
        if ((state.currentProfiles & profile.type) == 0)
            continue;
        InboundJudgement judgement = JudgeProfile(state, profile, program, port);
        if (judgement.verdict != InboundVerdict::Open)
            return judgement;
    }
    return {};
}

std::string PanelRuleName(const std::string& programFile)
{
    // The operator's lines and the command both take the name from here, so they agree with each
    // other.
    return "Tarnel update server (" + programFile + ")";
}

std::string PanelRuleCommand(const std::string& program, std::uint16_t port)
{
    // The quotes keep names and paths with spaces in one piece. netsh accepts localport only
    // together with a protocol such as TCP.
    return "netsh advfirewall firewall add rule name=\"" + PanelRuleName(FileName(program)) +
           "\" dir=in action=allow program=\"" + program + "\" protocol=TCP localport=" + std::to_string(port) +
           " profile=any";
}

std::vector<std::string> InboundBlockedLines(const InboundJudgement& judgement, const std::string& program,
                                             std::uint16_t port)
{
    const std::string file = FileName(program);
    const std::string where = "TCP port " + std::to_string(port) + " of " + file;
    const std::string profile = ProfileName(judgement.profile) + " profile";
    switch (judgement.verdict) {
    case InboundVerdict::Open:
        return {};
    case InboundVerdict::NoAllowRule:
        return {"The firewall (" + profile + ") keeps the panel out: no inbound rule allows " + where + ".",
                "Add the rule \"" + PanelRuleName(file) + "\" as administrator: " + PanelRuleCommand(program, port)};
    case InboundVerdict::BlockRule:
        // The block rule has to go first, since an added allow rule would still lose to it.
        return {"The firewall (" + profile + ") keeps the panel out: the inbound rule \"" + judgement.rule +
                    "\" blocks " + where + ".",
                "Disable that rule; the rule \"" + PanelRuleName(file) +
                    "\" then lets the panel in: " + PanelRuleCommand(program, port)};
    case InboundVerdict::AllInboundBlocked:
        return {"The firewall (" + profile +
                    ") keeps the panel out: it blocks all incoming connections, allowed ones "
                    "too.",
                "Turn off \"Block all incoming connections\" for that profile (Windows Security, Firewall & network "
                "protection); the rule \"" +
                    PanelRuleName(file) + "\" then lets the panel in."};
    }
    return {};
}

void SetFirewallReaderForTests(FirewallReader reader)
{
    g_reader = reader;
}

std::vector<std::string> PanelKeptOutByFirewall(std::uint16_t port)
{
    // The reading is made anew on each call, so a rule added meanwhile is seen the next time.
    const std::optional<FirewallState> state = g_reader != nullptr ? g_reader() : ReadFirewall();
    if (!state)
        return {};
    const std::string program = RunningProgramPath();
    return InboundBlockedLines(JudgeInbound(*state, program, port), program, port);
}

std::string PortReservedText(std::uint16_t port)
{
    // Windows gives 10013 (WSAEACCES) for a reserved port and for one held exclusively, so the
    // text names both causes.
    return "Port " + std::to_string(port) +
           " was refused (error 10013): Windows reserves it (Hyper-V and WinNAT reserve port ranges) or another "
           "program holds it for itself. List the reserved ranges with: netsh int ipv4 show excludedportrange "
           "protocol=tcp";
}

} // namespace tarnel::net
