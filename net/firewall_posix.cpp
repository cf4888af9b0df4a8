#include "firewall.h"

namespace tarnel::net {

// No firewall is read here: what one does is the system's own business, and nothing is said.
std::optional<FirewallState> ReadFirewall()
{
    return std::nullopt;
}

std::string RunningProgramPath()
{
    return {};
}

bool IsPortReservedError(int /*code*/)
{
    return false;
}

} // namespace tarnel::net
