#pragma once

#include "net/host.h"

#include <optional>
#include <string>
#include <vector>

namespace tarnel::testing_support {

// A PC with the local addresses a test chooses. Tests give it loopback
// addresses only, so nothing the tool announces or binds leaves this machine.
class FakeHost : public net::HostServices
{
public:
    bool usable = true;
    std::optional<std::string> hostName = std::string("tarnel-test-pc");
    // nullopt: the PC's addresses cannot be read.
    std::optional<std::vector<net::Ipv4>> addresses = std::vector<net::Ipv4>{{127, 0, 0, 1}};

    bool StartUp() const override { return usable; }
    std::optional<std::string> HostName() const override { return hostName; }
    std::optional<std::vector<net::Ipv4>> LocalAddresses() const override { return addresses; }
};

} // namespace tarnel::testing_support
