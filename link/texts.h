#pragma once

// Every text the device link gives the operator, in one place, exactly as the operator reads it.
namespace tarnel::link::texts {

// Connect (Batch group)
inline constexpr const char* kFailedToCreateSocket = "Failed to create monitoring socket!";
inline constexpr const char* kFailedToConnectToPcs = "Failed to connect to PCS";
inline constexpr const char* kWaitingTimeOut = "Waiting time out!";

inline constexpr const char* kNoDatabaseAdded = "No database added";
inline constexpr const char* kParameterSettingComplete = "Parameter setting complete";
inline constexpr const char* kParameterSettingFailed = "Parameter setting failed";
// Only a front end that can be stopped mid-batch (the command line's Ctrl-C) shows it.
inline constexpr const char* kParameterSettingStopped = "Parameter setting stopped";
inline constexpr const char* kNotInRemoteMode = "PCS is not in remote mode";
// Joined straight to the end of the register line as read.
inline constexpr const char* kWrongRegister = "Wrong register";
inline constexpr const char* kExceedingDataRange =
    "Exeeding data range"; // misspelt on purpose: operators know this exact text

// An identity read that did not confirm, as a caller's reason begins; the first is followed by the identity
// the device gave, quoted in brackets.
inline constexpr const char* kOtherDeviceAnswered = "another device answered the identity read";
inline constexpr const char* kNoIdentityAnswer = "no answer to the identity read";

// Marks where an overlong register line was cut.
inline constexpr const char* kCut = "…";

} // namespace tarnel::link::texts
