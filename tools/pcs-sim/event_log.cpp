#include "event_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace tarnel::pcssim {

void Log(const std::string& text)
{
    static std::mutex mutex;
    // The time of day in UTC, to the millisecond (the system clock counts UTC).
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::chrono::hh_mm_ss utc(now - std::chrono::floor<std::chrono::days>(now));
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "pcs-sim %02d:%02d:%02d.%03d %s\n", static_cast<int>(utc.hours().count()),
                 static_cast<int>(utc.minutes().count()), static_cast<int>(utc.seconds().count()),
                 static_cast<int>(utc.subseconds().count()), text.c_str());
    std::fflush(stderr);
}

} // namespace tarnel::pcssim
