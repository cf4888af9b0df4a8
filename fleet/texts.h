#pragma once

// Every text the rollout gives the operator (why a unit ended, why a connection was turned away),
// in one place, exactly as the operator reads it.
namespace tarnel::fleet::texts {

// Why a connection was turned away (a panel that joins for no unit).
inline constexpr const char* kNoUnitWaiting = "no unit is waiting for its panel";
inline constexpr const char* kNoUnknownPanelWaiting = "no unit with an unknown panel address is waiting for its panel";
inline constexpr const char* kBeforeAnyLogin = "it connected before any login asked a panel to";
// %1 the panel's address, %2 the PCS it joined for.
inline constexpr const char* kAlreadyJoined = "%1 already joined as the panel of %2, and a panel stays its unit's";
// %1 the address, %2 kRolePcs or kRolePanel.
inline constexpr const char* kNotWaiting = "it comes from %1, the %2 of a unit that is not waiting for its panel";
inline constexpr const char* kRolePcs = "PCS";
inline constexpr const char* kRolePanel = "panel";
// Why a unit ended: interrupted.
inline constexpr const char* kInterruptedBeforeIdentity = "interrupted before the identity read";
inline constexpr const char* kInterruptedDuringIdentity = "interrupted during the identity read";
inline constexpr const char* kInterruptedBeforeLogin = "interrupted before the login";
inline constexpr const char* kInterruptedWaitingForPanel = "interrupted while waiting for the panel";
// %1 the bytes its panel acknowledged.
inline constexpr const char* kInterruptedAfterBytes = "interrupted after %1 acknowledged bytes of the firmware";
inline constexpr const char* kInterruptedWaitingForPcs = "interrupted while waiting for the PCS to answer";
// A unit left alone (it took this image before): %1 the port, %2 the tries.
inline constexpr const char* kLeftAloneNoConnection =
    "no connection to port %1 for the identity read (%2 tries); it took this image before, and nothing "
    "was sent to it";
// Follows the identity probe's words for a unit left alone.
inline constexpr const char* kNothingSent = "; nothing was sent to it";
// No connection for the login: %1 the port, %2 the system's reason.
inline constexpr const char* kNoConnection = "no connection could be made to port %1 (%2)";
// %1 the port.
inline constexpr const char* kRefused = "refused the connection to port %1 (nothing listens there)";
// %1 the port, %2 the tries, %3 the seconds of each.
inline constexpr const char* kNoAnswerInTries = "unreachable: no answer on port %1 in %2 tries of %3 s";
// %1 the system's reason.
inline constexpr const char* kUnreachable = "unreachable: %1";
// Follows why a unit failed before its login.
inline constexpr const char* kLoginNotSent = "; login not sent";
// %1 the system's reason.
inline constexpr const char* kLocalAddressUnknown =
    "the local address of the connection is unknown (%1); login not sent";
// %1 the address, %2 the port, %3 the system's reason.
inline constexpr const char* kCannotListen = "the update server cannot listen at %1:%2 (%3); login not sent";
inline constexpr const char* kClosedBeforeLogin = "the PCS closed the connection before the login went out";
inline constexpr const char* kClosedAfterLogin =
    "the PCS closed the connection after the login: the access code may be wrong (see AccessCode in the "
    "settings), the PCS may be busy with another update, or it does not reach this PC's address";
// %1 the panel wait in seconds.
inline constexpr const char* kNoPanel = "no panel joined within %1 s";
// One address of kRuledOut: %1 the address, %2 how often it came.
inline constexpr const char* kRuledOutTimes = "%1 (%2 times)";
// Follows kNoPanel: %1 the addresses, %2 the panel's address, %3 where the site said so.
inline constexpr const char* kRuledOut = "; connections came only from %1, which panel=%2%3 rules out";
// Follows the file's fault.
inline constexpr const char* kPanelReset = "; its panel was reset";
// %1 the panel, %2 the bytes handed.
inline constexpr const char* kFileChanged =
    "the firmware file was written to while it went out; panel %1 was reset after %2 bytes and did not "
    "get a clean end";
// %1 the panel, %2 the size.
inline constexpr const char* kUnconfirmed =
    "panel %1 was handed all %2 bytes, but this system cannot tell what it acknowledged; not counted as "
    "updated";
// %1 the panel, %2 how it ended, %3 the bytes acknowledged, %4 the size.
inline constexpr const char* kPanelLost = "panel %1 %2 after acknowledging %3 of %4 bytes";
// Why a unit is not back. %1 "refused" or "reset the held"/"closed the held", %2 when, %3 the settle time.
inline constexpr const char* kNotBackAfterRestart =
    "its PCS %1 the connection at %2 (a restart), but did not answer the identity read again within %3 s";
// %1 the settle time.
inline constexpr const char* kNotBackSilent =
    "no restart seen within %1 s: it did not answer for a while, but silence is no proof of a restart (a "
    "restart refuses connections or resets the one held); --settle-no-restart accepts a unit that "
    "applies firmware without restarting";
// %1 the settle time.
inline constexpr const char* kNotBackAnswered =
    "answered throughout %1 s without a restart, so the new firmware is not known to run "
    "(--settle-no-restart accepts a unit that applies it without restarting)";

} // namespace tarnel::fleet::texts
