#pragma once

// Every text the firmware delivery shows, in one place, exactly as the operator reads it.
namespace tarnel::delivery::texts {

// Transfer outcomes
inline constexpr const char* kConnectionDown = "Connection down!";
inline constexpr const char* kTransferError = "Update failed: Binary file transfer error!";
inline constexpr const char* kSentSuccessfully = "Binary file sent successful!";
inline constexpr const char* kWaitForHmi =
    "Please wait HMI to enter home page, which indicates updating accomplished！";

// Every byte handed to the panels, where this system cannot see what they acknowledged: %1 the bytes.
// Short enough for the status list's width with any count below 4 GiB.
inline constexpr const char* kHandedUnconfirmed =
    "All %1 bytes handed over; the HMI's acknowledgement cannot be seen here.";

// A panel whose connection failed during the transfer: %1 its address, %2 the bytes it had been handed.
inline constexpr const char* kPanelLost = "Panel %1: connection lost after %2 bytes of the firmware.";

// The file-error box: %1 is the file's full path, %2 the reason.
inline constexpr const char* kFileErrorFormat = "Firmware file \"%1\":\n%2";
inline constexpr const char* kNoFileChosen = "No file has been chosen. Use \"Choose firmware\" first.";
inline constexpr const char* kCannotOpen = "The file cannot be opened (%1).";
inline constexpr const char* kIsDirectory = "This is a folder, not a file.";
inline constexpr const char* kNotRegularFile = "This is not an ordinary file (a device, pipe or socket).";
inline constexpr const char* kLocked = "Another program holds this file locked. Close it there and try again.";
inline constexpr const char* kLockFailed = "The file cannot be locked against writers (%1); nothing was sent.";
inline constexpr const char* kTooLarge =
    "The file is 4 GiB or larger. Only files below 4 GiB can be sent; nothing was sent.";
inline constexpr const char* kReadFailed = "Reading the file failed during the transfer (%1). The transfer was ended.";
inline constexpr const char* kEndedEarly = "The file became shorter while it was being sent. The transfer was ended.";
inline constexpr const char* kChanged =
    "The file was changed by another program while it was being sent. Send it again.";

} // namespace tarnel::delivery::texts
