#pragma once

#include <chrono>

class QSettings;

namespace tarnel::delivery {

// The setting that says how long a panel may take no byte before its send fails.
inline constexpr const char* kPanelStallKey = "PanelStallSeconds";
inline constexpr int kMaxPanelStallSeconds = 24 * 60 * 60;

// Whole seconds from 1 to a day; nothing stored, or anything else, gives the default.
std::chrono::milliseconds ReadPanelStallLimit(const QSettings& settings);
// The same from the program's own settings.
std::chrono::milliseconds ReadPanelStallLimit();

} // namespace tarnel::delivery
