#include "firewall.h"

#include <unistd.h>

namespace tarnel::net {

// No firewall is read here: what one does is the system's own business, and nothing is said.
std::optional<FirewallState> ReadFirewall()
{
    return std::nullopt;
}

std::string RunningProgramPath()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool IsPortReservedError(int /*code*/)
{
    return false;
}

} // namespace tarnel::net
