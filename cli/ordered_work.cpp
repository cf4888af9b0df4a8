/*
 * Shares indices out to worker threads and hands the finished ones back in order. Workers take the
 * next index and set its ready flag under one mutex; the calling thread waits for the flag of the
 * lowest index not yet handed over, then calls `done` outside the lock, so a slow `done` does not
 * hold up the workers.
 */
#include "ordered_work.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel::cli {

std::size_t RunInOrder(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work,
                       const std::function<void(std::size_t)>& done, const std::function<bool()>& stop)
{
    const auto stopped = [&] { return stop && stop(); };
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<bool> ready(count, false);
    std::size_t next = 0;
    auto take = [&] {
        for (;;) {
            std::size_t mine = 0;
            {
                const std::lock_guard lock(mutex);
                if (next == count || stopped())
                    return;
                mine = next++;
            }
            work(mine);
            {
                const std::lock_guard lock(mutex);
                ready[mine] = true;
            }
            finished.notify_all();
        }
    };
    std::vector<std::jthread> threads;
    // 3 items and 8 workers make 3 threads; a `workers` of 0 counts as 1.
    const std::size_t started = std::min(count, std::max<std::size_t>(workers, 1));
    threads.reserve(started);
    for (std::size_t i = 0; i < started; ++i)
        threads.emplace_back(take);

    std::size_t handed = 0;
    while (handed < count) {
        {
            std::unique_lock lock(mutex);
            // Woken now and then to notice a stop: the workers take no new item, the running ones finish theirs.
            finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return static_cast<bool>(ready[handed]); });
            if (!ready[handed]) {
                // Indices are taken in rising order, so `next` at or below `handed` means this one
                // was never begun; a begun one is still waited for.
                if (stopped() && next <= handed)
                    break; // no worker will reach it
                continue;
            }
        }
        done(handed);
        ++handed;
    }
    return handed; // the threads join as they go
}

} // namespace tarnel::cli
