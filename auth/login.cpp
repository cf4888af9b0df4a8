#include "login.h"

#include "auth_texts.h"

#include <chrono>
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
    const auto start = std::chrono::steady_clock::now();
    IdentityReading reading = ReadIdentityText(socket, giveUp);
    outcome.identity = reading.result;
    outcome.identityText = std::move(reading.text);
    outcome.identityMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (outcome.identity != IdentityResult::Confirmed)
        return outcome;
    LoginString login(accessCode);
    login.SetAddress(local);
    outcome.masked = MaskedLoginLine(login);
    outcome.sent = SendLogin(socket, login);
    return outcome;
}

} // namespace tarnel::auth
