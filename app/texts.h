#pragma once

// Every text the window shows, in one place, exactly as the operator reads it.
namespace tarnel::app::texts {

inline constexpr const char* kDialogCaption = "Orvik firmware update tool";
inline constexpr const char* kAboutCaption = "关于 Tarnel";
inline constexpr const char* kAboutMenuItem = "关于 Tarnel(&A)...";
inline constexpr const char* kAboutVersion = "Tarnel 1.0 版";
inline constexpr const char* kAboutSecondLine = "PCS 固件更新与参数设置工具";
inline constexpr const char* kAboutOk = "确定";
inline constexpr const char* kDialogFont = "宋体";

// Start-up and local address
inline constexpr const char* kFailedToLoadSocketLibrary = "Failed to load socket library";
inline constexpr const char* kResolveError = "error";

// Connect (Batch group): link/texts.h, shared with the command line

// Update server
inline constexpr const char* kSocketInitFailed = "WindowSocket initial failed!";
inline constexpr const char* kSocketInitFailedCaption = "Send";
inline constexpr const char* kFailedToEstablishServer = "Failed to establish server！";
inline constexpr const char* kFailedToListen = "Failed to listen to server！";
inline constexpr const char* kServerEstablished = "Server established, waiting for connection…！";
inline constexpr const char* kServerReinstituted = "Server reinstitute, waiting for connection…！";
inline constexpr const char* kJoinSuffix = "join";
// A close request while the firmware goes out waits for its last byte.
inline constexpr const char* kClosesAfterTransfer = "The window closes when the transfer has ended.";
// The last panel line once the status list holds its limit of them.
inline constexpr const char* kPeerLinesDropped = "Status list full: further lines from the panels are not shown.";

// The session log
inline constexpr const char* kSessionLogUnwritable =
    "Session log cannot be written (%1): outcomes of this session are not recorded.";
// The chosen firmware: its name, size and SHA-256, to check against the release note.
inline constexpr const char* kFirmwareIdentity = "Firmware %1: %2, SHA-256 %3";
inline constexpr const char* kFirmwareUnreadable = "Firmware %1 cannot be read (%2): no SHA-256.";
// With trusted keys configured: who signed the chosen image and what it says of itself, or why it is refused.
inline constexpr const char* kFirmwareSigned = "Firmware %1: signed by key %2, trusted comment \"%3\"";
inline constexpr const char* kFirmwareNotApproved =
    "Firmware %1 is not approved (%2): %3. Trusted keys: %4. UPDATE NOW sends nothing of it.";
inline constexpr const char* kNotSent = "Firmware %1 was not sent: it is not approved (%2): %3. Trusted keys: %4.";

} // namespace tarnel::app::texts
