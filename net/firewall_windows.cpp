#include "firewall.h"
#include "windows_text.h"

#include <winsock2.h>

#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

namespace tarnel::net {

namespace {

// The firewall's policy object (NetFwPolicy2).
constexpr CLSID kNetFwPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};

template <typename T> struct Com
{
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com()
    {
        if (p != nullptr)
            p->Release();
    }
};

struct Bstr
{
    BSTR b = nullptr;
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { ::SysFreeString(b); }
    std::string Text() const
    {
        if (b == nullptr)
            return {};
        // Rules may name a program through the environment (%ProgramFiles%\...).
        const DWORD size = ::ExpandEnvironmentStringsW(b, nullptr, 0);
        if (size == 0)
            return WideToUtf8(b);
        std::wstring expanded(size, L'\0');
        ::ExpandEnvironmentStringsW(b, expanded.data(), size);
        expanded.resize(size - 1);
        return WideToUtf8(expanded);
    }
};

std::optional<FirewallRule> ReadRule(INetFwRule* rule)
{
    FirewallRule out;
    Bstr name;
    Bstr application;
    Bstr ports;
    LONG protocol = 0;
    LONG profiles = 0;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
    if (FAILED(rule->get_Name(&name.b)) || FAILED(rule->get_Protocol(&protocol)) ||
        FAILED(rule->get_Profiles(&profiles)) || FAILED(rule->get_Enabled(&enabled)) ||
        FAILED(rule->get_Direction(&direction)) || FAILED(rule->get_Action(&action)))
        return std::nullopt;
    rule->get_ApplicationName(&application.b);
    rule->get_LocalPorts(&ports.b);
    out.name = name.Text();
    out.application = application.Text();
    out.localPorts = ports.Text();
    out.protocol = static_cast<int>(protocol);
    out.profiles = profiles;
    out.enabled = enabled != VARIANT_FALSE;
    out.inbound = direction == NET_FW_RULE_DIR_IN;
    out.allow = action == NET_FW_ACTION_ALLOW;
    return out;
}

std::optional<FirewallState> ReadPolicy(INetFwPolicy2* policy)
{
    FirewallState state;
    LONG current = 0;
    if (FAILED(policy->get_CurrentProfileTypes(&current)))
        return std::nullopt;
    state.currentProfiles = current;
    for (const long type : {kProfileDomain, kProfilePrivate, kProfilePublic}) {
        const auto profile = static_cast<NET_FW_PROFILE_TYPE2>(type);
        VARIANT_BOOL enabled = VARIANT_FALSE;
        VARIANT_BOOL blockAll = VARIANT_FALSE;
        NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
        if (FAILED(policy->get_FirewallEnabled(profile, &enabled)) ||
            FAILED(policy->get_BlockAllInboundTraffic(profile, &blockAll)) ||
            FAILED(policy->get_DefaultInboundAction(profile, &inbound)))
            return std::nullopt;
        state.profiles.push_back(
            {type, enabled != VARIANT_FALSE, blockAll != VARIANT_FALSE, inbound == NET_FW_ACTION_ALLOW});
    }
    Com<INetFwRules> rules;
    Com<IUnknown> unknown;
    Com<IEnumVARIANT> items;
    if (FAILED(policy->get_Rules(&rules.p)) || rules.p == nullptr || FAILED(rules.p->get__NewEnum(&unknown.p)) ||
        unknown.p == nullptr ||
        FAILED(unknown.p->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(&items.p))))
        return std::nullopt; // without the rules nothing can be told
    for (;;) {
        VARIANT item;
        ::VariantInit(&item);
        ULONG fetched = 0;
        if (items.p->Next(1, &item, &fetched) != S_OK || fetched == 0)
            break;
        if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
            Com<INetFwRule> rule;
            if (SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(&rule.p))))
                if (std::optional<FirewallRule> read = ReadRule(rule.p))
                    state.rules.push_back(std::move(*read));
        }
        ::VariantClear(&item);
    }
    return state;
}

} // namespace

std::optional<FirewallState> ReadFirewall()
{
    // The window's thread has COM already (in another model): that is used as it is.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::optional<FirewallState> state;
    {
        Com<INetFwPolicy2> policy;
        if (SUCCEEDED(::CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                         reinterpret_cast<void**>(&policy.p))) &&
            policy.p != nullptr)
            state = ReadPolicy(policy.p);
    }
    if (SUCCEEDED(init))
        ::CoUninitialize();
    return state;
}

std::string RunningProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return WideToUtf8(path);
        }
        path.resize(path.size() * 2);
    }
}

bool IsPortReservedError(int code)
{
    return code == WSAEACCES;
}

} // namespace tarnel::net
