#pragma once

#include "net/socket.h"

#include <functional>
#include <string>

namespace tarnel::auth {

// What one identity read of a connected PCS gave.
enum class IdentityResult
{
    Confirmed,   // the identity of a PCS of ours
    OtherDevice, // a well-formed reply of another device
    NoAnswer,    // nothing, or no well-formed reply, within the reply limit
    GaveUp,      // `giveUp` said so before the reply was in
};

// Sends the identity read on the connection and judges the one reply, waiting
// at most the reply limit. Bytes that wait before the request can only belong
// to an earlier read (a reply that came after its limit, the rest of a cut
// frame) and are dropped first. Leaves the connection blocking.
IdentityResult ReadIdentity(net::Socket& socket, const std::function<bool()>& giveUp = {});

// The same, with the identity text the reply carried (registers 0x0011.., two characters each, up to the
// first NUL; bytes outside printable ASCII as \xNN); empty when no well-formed reply came.
struct IdentityReading
{
    IdentityResult result = IdentityResult::NoAnswer;
    std::string text;
};
IdentityReading ReadIdentityText(net::Socket& socket, const std::function<bool()>& giveUp = {});

// The one name of a result in reports and the session log: "confirmed", "other device", "no answer",
// "stopped".
const char* IdentityResultName(IdentityResult result);
// The name of an identity read that never began: the connection was refused or timed out.
inline constexpr const char* kIdentityRefused = "refused";

} // namespace tarnel::auth
