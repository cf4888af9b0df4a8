#include "login.h"

#include "texts.h"

#include <utility>

namespace tarnel::auth {

std::string MaskedLoginLine(const LoginString& login)
{
    return std::string(LoginString::kCodeLength, texts::kMaskCharacter) + std::string(login.AddressText());
}

bool SendLogin(net::Socket& socket, const LoginString& login)
{
    socket.SetBlocking(true);
    const std::span<const std::uint8_t> bytes = login.Bytes();
    return socket.Send(bytes) == static_cast<long>(bytes.size());
}

LoginOutcome LogIn(net::Socket& socket, std::string_view accessCode, const net::Ipv4& local,
                   const std::function<bool()>& giveUp)
{
    LoginOutcome outcome;
    link::IdentityReading reading = link::ReadIdentity(socket, giveUp);
    outcome.identity = reading.result;
    outcome.identityText = std::move(reading.text);
    outcome.identityMs = reading.took.count();
    if (outcome.identity != link::IdentityResult::Confirmed)
        return outcome;
    LoginString login(accessCode);
    login.SetAddress(local);
    outcome.masked = MaskedLoginLine(login);
    outcome.sent = SendLogin(socket, login);
    return outcome;
}

} // namespace tarnel::auth
