/*
 * Formats a message with its UTC time and writes it to stderr under one process-wide mutex,
 * flushing before the lock is released.
 */
#include "event_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tarnel::pcssim {

void Log(const std::string& text)
{
    static std::mutex mutex;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The time is taken before the wait for the lock, so neighbouring lines can be slightly out of
    // order.
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "pcs-sim %02d:%02d:%02d.%03d %s\n", utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms),
                 text.c_str());
    std::fflush(stderr);
}

} // namespace tarnel::pcssim
