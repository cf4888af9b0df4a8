#pragma once

namespace tarnel::delivery {

// How one panel's part of a transfer ended, in the fan-out of tarnel-cli and in the window's transfer alike.
enum class PanelEnd
{
    Acknowledged, // the panel acknowledged every byte of the unchanged file
    Stalled,      // took or acknowledged no byte for the stall limit: reset
    Reset,        // the panel reset its connection
    Closed,       // the connection failed otherwise (closed by the panel)
    Stopped,      // the feed ended before this panel had the whole image (a stop, or another panel's failure)
    FileFailed,   // reading the firmware failed, or it ended early
    FileChanged,  // the file was written to during the feed: its image is not the one announced
    Failed,       // waiting on the connections failed
    Partial,      // acknowledged all it was handed, but it joined after the image had begun
    Unconfirmed,  // handed every byte, but this system cannot tell what the panel acknowledged
};

// The one name of a panel's end in reports and the session log: "acknowledged", "stalled", "reset",
// "closed", "stopped", "file failed", "file changed", "failed", "partial", "unconfirmed".
const char* PanelEndName(PanelEnd end);

// A transfer the window made with no panel connected to its server: the unit's word for it, "no panel".
inline constexpr const char* kNoPanelName = "no panel";

} // namespace tarnel::delivery
