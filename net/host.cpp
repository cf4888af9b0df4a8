#include "host.h"

#include <utility>

// The lookup's order; the system's side of it is in host_posix.cpp and host_windows.cpp.
namespace tarnel::net {

LocalAddressLookup LookUpLocalAddresses(const HostServices& host)
{
    LocalAddressLookup lookup;
    if (!host.StartUp()) {
        lookup.failure = LookupFailure::SocketLayer;
        return lookup;
    }
    // The name is read first, as the PC's addresses belong to it.
    if (!host.HostName().has_value()) {
        lookup.failure = LookupFailure::HostName;
        return lookup;
    }
    std::optional<std::vector<Ipv4>> addresses = host.LocalAddresses();
    if (!addresses.has_value()) {
        lookup.failure = LookupFailure::Addresses;
        return lookup;
    }
    lookup.addresses = std::move(*addresses);
    return lookup;
}

const HostServices& SystemHost()
{
    static const HostServices host;
    return host;
}

} // namespace tarnel::net
