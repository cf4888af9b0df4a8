#pragma once

// Every text the device link gives the operator, in one place, exactly as the operator reads it.
namespace tarnel::link::texts {

inline constexpr const char* kNoDatabaseAdded = "No database added";
inline constexpr const char* kParameterSettingComplete = "Parameter setting complete";
inline constexpr const char* kParameterSettingFailed = "Parameter setting failed";
inline constexpr const char* kNotInRemoteMode = "PCS is not in remote mode";
// Joined straight to the end of the register line as read.
inline constexpr const char* kWrongRegister = "Wrong register";
inline constexpr const char* kExceedingDataRange =
    "Exeeding data range"; // misspelt on purpose: operators know this exact text

// Marks where an overlong register line was cut.
inline constexpr const char* kCut = "…";

} // namespace tarnel::link::texts
