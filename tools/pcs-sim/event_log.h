#pragma once

#include <string>

namespace tarnel::pcssim {

// One line per event on stderr, with the time of day (UTC, milliseconds).
// Safe from every thread; lines never interleave.
void Log(const std::string& text);

} // namespace tarnel::pcssim
