#pragma once

// Every text the password worker shows, exactly as the operator reads it.
namespace tarnel::auth::texts {

inline constexpr const char* kWrongPassword = "Wrong password!";
inline constexpr const char* kFailedToCreateSocket = "Failed to create monitoring socket!";
inline constexpr const char* kFailedToConnectToTarget = "Failed to connect to target!";
inline constexpr const char* kWaitingTimeout = "Waiting timeout!";
inline constexpr const char* kSocketLayerFailed = "WSAStartup failed!";
inline constexpr const char* kFailedToObtainLocalName = "Failed to obtain local name!";
inline constexpr const char* kFailedToObtainLocalIp = "Failed to obtain local IP!";
inline constexpr const char* kDataReceiveError = "Data receive error!";
inline constexpr const char* kServerAddressNormal = "Server IP address normal!";
inline constexpr const char* kServerAddressCheckSuccess = "Server IP address Check success!";
inline constexpr const char* kServerAddressCheckFailed = "Server IP address Check failed!";
inline constexpr const char* kPasswordSent = "Password sent successful！";
// The login string did not go out whole: the connection to the PCS failed.
inline constexpr const char* kPasswordNotSent = "Failed to send password: the connection to the PCS was lost!";

// Start-up, when the stored access code is not of the required form. It never names the code.
inline constexpr const char* kAccessCodeRefused =
    "The stored access code is not valid: it must be three capital letters followed by six digits.\n"
    "No password will be accepted until the setting is corrected.";
// Follows it: where the setting is. %1 the key, %2 the settings file's full path.
inline constexpr const char* kAccessCodeSettingWhere = "The setting is %1 in %2.";

// The status line hides the access code behind one of these per character.
inline constexpr char kMaskCharacter = '*';

} // namespace tarnel::auth::texts
