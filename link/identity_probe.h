#pragma once

#include "timed_connect.h"

#include "net/socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The identity probe: a connection to a PCS and its identity read, timed and named in one place
// for every caller (the password worker, the rollout, the command line).
namespace tarnel::link {

// What one identity read of a connected PCS gave.
enum class IdentityResult
{
    Confirmed,   // the identity of a PCS of ours
    OtherDevice, // a well-formed reply of another device
    NoAnswer,    // nothing, or no well-formed reply, within the reply limit
    GaveUp,      // `giveUp` said so before the reply was in
};

// One identity read: its result, the identity text the reply carried (registers 0x0011.., two characters
// each, up to the first NUL; bytes outside printable ASCII as \xNN; empty when no well-formed reply came)
// and how long the read took, request to judgement.
struct IdentityReading
{
    IdentityResult result = IdentityResult::NoAnswer;
    std::string text;
    std::chrono::milliseconds took{0};
};

// Sends the identity read on the connection and judges the one reply, waiting
// at most the reply limit. Bytes that wait before the request can only belong
// to an earlier read (a reply that came after its limit, the rest of a cut
// frame) and are dropped first. Leaves the connection blocking.
IdentityReading ReadIdentity(net::Socket& socket, const std::function<bool()>& giveUp = {});

// The one name of a result in reports and the session log: "confirmed", "other device", "no answer",
// "stopped".
const char* IdentityResultName(IdentityResult result);
// The name of an identity read that never began: the connection was refused, unreachable or timed out.
inline constexpr const char* kIdentityRefused = "refused";

// What a read that did not confirm says, for the reason a caller gives the operator: "another device
// answered the identity read ("TEXT")", "no answer to the identity read"; empty for a confirmed or
// stopped one.
std::string IdentityFailureText(const IdentityReading& reading);

// How the probe connects: up to `tries` attempts of `wait` each (see RetriedConnect), stopped by `giveUp`.
struct ProbeOptions
{
    std::chrono::seconds wait;
    int tries = 1;
    std::function<bool()> giveUp = {};
    std::uint16_t port = kModbusPort;
};

// The connection alone, for callers that hold it or read on it more than once.
ConnectResult ProbeConnect(std::uint32_t packedAddress, const ProbeOptions& options);

struct IdentityProbe
{
    ConnectResult connection; // its socket connected (and left blocking) when the connect succeeded
    std::chrono::milliseconds connectTook{0};
    IdentityReading reading;            // NoAnswer, and never taken, without a connection
    std::chrono::milliseconds whole{0}; // see Took()

    bool Connected() const { return connection.failure == ConnectFailure::None; }
    bool Confirmed() const { return Connected() && reading.result == IdentityResult::Confirmed; }
    // From the first attempt to the reply's judgement (or to the connect's failure), timed as one span.
    std::chrono::milliseconds Took() const { return whole; }
};

// Connects and, once connected, reads the identity (stopped by `options.giveUp`).
IdentityProbe ProbeIdentity(std::uint32_t packedAddress, const ProbeOptions& options);

// The one name of a probe's result: kIdentityRefused without a connection, the read's name otherwise.
const char* ProbeResultName(const IdentityProbe& probe);

} // namespace tarnel::link
