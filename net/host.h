#pragma once

#include "ipv4.h"

#include <optional>
#include <string>
#include <vector>

struct ifaddrs;
struct _IP_ADAPTER_ADDRESSES_LH; // NOLINT(bugprone-reserved-identifier): Windows' own name of its adapter list

namespace tarnel::net {

// The PC's own addresses in a list of interfaces as getifaddrs gives it: the
// IPv4 addresses of the interfaces that are up, have a link and are not
// loopback, in list order, each once; 127.0.0.1 alone when there is none.
std::vector<Ipv4> AddressesOfInterfaces(const ifaddrs* list);
// The same rule over Windows' adapter list as GetAdaptersAddresses gives it: the IPv4 unicast
// addresses of the adapters whose operational status is up and that are not loopback.
std::vector<Ipv4> AddressesOfAdapters(const _IP_ADAPTER_ADDRESSES_LH* list);

// What the tool learns about its own PC: whether its socket layer is usable,
// its host name and its own IPv4 addresses. An interface, so that the window
// and the worker can be run against a PC with any set of addresses.
class HostServices
{
public:
    virtual ~HostServices() = default;
    // True when the socket layer is usable: Winsock started on Windows. POSIX
    // has no socket library to start, so the real PC always says yes there; a
    // socket that cannot be made is reported by whoever tried to make it.
    virtual bool StartUp() const;
    virtual std::optional<std::string> HostName() const;
    // The PC's own addresses: the IPv4 addresses of its interfaces that are up,
    // have a link and are not loopback, in the order the system lists them; 127.0.0.1 alone
    // when there is none, as a PC without a network has. nullopt when the
    // interfaces cannot be read.
    virtual std::optional<std::vector<Ipv4>> LocalAddresses() const;
};

// The real PC.
const HostServices& SystemHost();

// Every IPv4 address this machine holds, on any interface, loopback and interfaces without a link
// included; nullopt when the interfaces cannot be read.
std::optional<std::vector<Ipv4>> AssignedAddresses();

// Looking up the PC's addresses: the socket layer, then the host name, then
// the interfaces; the first step that fails says so.
enum class LookupFailure
{
    None,
    SocketLayer,
    HostName,
    Addresses,
};

struct LocalAddressLookup
{
    LookupFailure failure = LookupFailure::None;
    std::vector<Ipv4> addresses; // never empty when failure is None
};

LocalAddressLookup LookUpLocalAddresses(const HostServices& host);

} // namespace tarnel::net
