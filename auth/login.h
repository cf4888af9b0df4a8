#pragma once

#include "login_string.h"

#include "link/identity_probe.h"
#include "net/ipv4.h"
#include "net/socket.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnel::auth {

// The status line that stands for a login string: the access code masked, the address as sent.
// Only this line is ever shown or logged, never the code.
std::string MaskedLoginLine(const LoginString& login);

// Sends the whole login string on the connection, made blocking first; false when it did not go
// out whole (a login the PCS never got in full is no success).
bool SendLogin(net::Socket& socket, const LoginString& login);

struct LoginOutcome
{
    link::IdentityResult identity = link::IdentityResult::NoAnswer;
    std::string identityText;    // the identity the PCS gave (see link::ReadIdentity); empty when none
    std::int64_t identityMs = 0; // the identity read's round trip
    bool sent = false;           // the login string went out whole
    std::string masked;          // the masked line, once the login was built
};

// A unit's login on a connected PCS: the identity read and, when it is confirmed, the login
// string that names `local` as the address where its panel finds the update server.
LoginOutcome LogIn(net::Socket& socket, std::string_view accessCode, const net::Ipv4& local,
                   const std::function<bool()>& giveUp = {});

} // namespace tarnel::auth
