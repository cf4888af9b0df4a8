#include "host.h"

#include "socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace net {

bool HostServices::StartUp() const
{
    return Socket::CreateTcp().Valid();
}

std::optional<std::string> HostServices::HostName() const
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    return std::string(name);
}

std::optional<std::vector<Ipv4>> HostServices::ResolveIpv4(const std::string& name) const
{
    // No AI_ADDRCONFIG: it hides every IPv4 address when only loopback is up.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return std::nullopt;
    std::vector<Ipv4> addresses;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr)
            continue;
        Ipv4 bytes;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        if (std::find(addresses.begin(), addresses.end(), bytes) == addresses.end())
            addresses.push_back(bytes);
    }
    ::freeaddrinfo(list);
    return addresses;
}

const HostServices& SystemHost()
{
    static const HostServices host;
    return host;
}

} // namespace net
