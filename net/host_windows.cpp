#include "host.h"

#include "socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// After Winsock's headers, which it needs.
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarnel::net {

bool HostServices::StartUp() const
{
    return StartSockets();
}

std::optional<std::string> HostServices::HostName() const
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    return std::string(name);
}

namespace {

// Each IPv4 address of `adapter`, in the system's order, handed to `use`.
template <typename Use> void ForEachIpv4(const IP_ADAPTER_ADDRESSES& adapter, Use use)
{
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter.FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
        const sockaddr* address = unicast->Address.lpSockaddr;
        if (address == nullptr || address->sa_family != AF_INET)
            continue;
        Ipv4 bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        use(bytes);
    }
}

} // namespace

std::vector<Ipv4> AddressesOfAdapters(const _IP_ADAPTER_ADDRESSES_LH* list)
{
    std::vector<Ipv4> addresses;
    for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr; adapter = adapter->Next) {
        // Up is what Windows says of an adapter with a link; one without (cable out) can never be
        // reached by a panel.
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        ForEachIpv4(*adapter, [&](const Ipv4& bytes) {
            if (std::find(addresses.begin(), addresses.end(), bytes) == addresses.end())
                addresses.push_back(bytes);
        });
    }
    if (addresses.empty())
        addresses.push_back({127, 0, 0, 1});
    return addresses;
}

namespace {

// The adapter list in the system's order, handed to `use`; nullopt when it cannot be read. Its size
// is asked for until it fits, as an adapter may come between two calls.
template <typename Use> auto WithAdapters(Use use) -> std::optional<decltype(use(nullptr))>
{
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto buffer = std::make_unique<std::uint8_t[]>(size);
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
        const ULONG result = ::GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
        if (result == ERROR_SUCCESS)
            return use(list);
        if (result == ERROR_NO_DATA)
            return use(nullptr);
        if (result != ERROR_BUFFER_OVERFLOW)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::vector<Ipv4>> HostServices::LocalAddresses() const
{
    if (!StartSockets())
        return std::nullopt;
    return WithAdapters([](const IP_ADAPTER_ADDRESSES* list) { return AddressesOfAdapters(list); });
}

std::optional<std::vector<Ipv4>> AssignedAddresses()
{
    return WithAdapters([](const IP_ADAPTER_ADDRESSES* list) {
        std::vector<Ipv4> addresses;
        for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr; adapter = adapter->Next)
            ForEachIpv4(*adapter, [&](const Ipv4& bytes) { addresses.push_back(bytes); });
        return addresses;
    });
}

} // namespace tarnel::net
