#include "host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tarnel::net {

bool HostServices::StartUp() const
{
    return true;
}

std::optional<std::string> HostServices::HostName() const
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    return std::string(name);
}

std::vector<Ipv4> AddressesOfInterfaces(const ifaddrs* list)
{
    std::vector<Ipv4> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        // Up is not enough: a port without a link (cable out, a built-in port
        // beside the USB adapter in use) can never be reached by a panel.
        const unsigned linked = IFF_UP | IFF_RUNNING;
        if ((entry->ifa_flags & linked) != linked || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        Ipv4 bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
        if (std::find(addresses.begin(), addresses.end(), bytes) == addresses.end())
            addresses.push_back(bytes);
    }
    if (addresses.empty())
        addresses.push_back({127, 0, 0, 1});
    return addresses;
}

std::optional<std::vector<Ipv4>> HostServices::LocalAddresses() const
{
    // The interfaces, not the resolver: on Linux the host name usually maps to
    // 127.0.1.1 in the hosts file, where no operator panel can reach the PC.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<Ipv4> addresses = AddressesOfInterfaces(list);
    ::freeifaddrs(list);
    return addresses;
}

std::optional<std::vector<Ipv4>> AssignedAddresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<Ipv4> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        Ipv4 bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
        addresses.push_back(bytes);
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace tarnel::net
