#pragma once

#include "net/socket.h"

#include <functional>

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

// Short name of a result, for logs and machine-readable reports.
const char* IdentityResultName(IdentityResult result);

} // namespace tarnel::auth
