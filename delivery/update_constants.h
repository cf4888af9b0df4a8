#pragma once

#include <chrono>
#include <cstdint>

// What the window's update server and the fan-out to many panels share.
namespace tarnel::delivery {

inline constexpr std::uint16_t kUpdatePort = 6000;
inline constexpr int kListenBacklog = 5;
// A send to a panel that takes no byte for this long fails, and so do all
// later sends to it: the panel has stopped reading. Generous, as a panel may
// stop reading while it erases its flash; the PanelStallSeconds setting changes it.
inline constexpr std::chrono::milliseconds kSendStallLimit{120000};
// Chunks of the firmware never exceed this: the panel reads the file this way.
inline constexpr int kChunkSize = 4096;
// Files of this size or more cannot be counted in 32 bits, so they are refused.
inline constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 32;

} // namespace tarnel::delivery
