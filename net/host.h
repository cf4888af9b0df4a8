#pragma once

#include "ipv4.h"

#include <optional>
#include <string>
#include <vector>

namespace net {

// What the tool learns about its own PC: whether sockets can be made, its host
// name and the IPv4 addresses that name resolves to. An interface, so that the
// window and the worker can be run against a PC with any set of addresses.
class HostServices
{
public:
    virtual ~HostServices() = default;
    // True when the socket layer is usable: a socket can be created.
    virtual bool StartUp() const;
    virtual std::optional<std::string> HostName() const;
    // The IPv4 addresses of a name in the resolver's order; nullopt when it cannot be resolved.
    virtual std::optional<std::vector<Ipv4>> ResolveIpv4(const std::string& name) const;
};

// The real PC.
const HostServices& SystemHost();

} // namespace net
