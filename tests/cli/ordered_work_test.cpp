#include "cli/ordered_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnel::cli {

namespace {

using namespace std::chrono_literals;

// Items finish out of order (the early ones slowest); each is handed on in the order given, and never more
// than the workers asked for run at once.
TEST(RunInOrder, HandsEachItemOnInOrderWithAtMostTheWorkersAtOnce)
{
    for (const std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
        SCOPED_TRACE(workers);
        constexpr std::size_t kCount = 12;
        std::atomic<int> running = 0;
        std::atomic<int> most = 0;
        std::vector<int> finished(kCount, 0);
        std::vector<std::size_t> handed;
        const std::size_t count = RunInOrder(
            kCount, workers,
            [&](std::size_t i) {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (kCount - i)));
                finished[i] = 1;
                --running;
            },
            [&](std::size_t i) {
                // Handed only once it is finished, on the calling thread.
                EXPECT_EQ(finished[i], 1) << i;
                handed.push_back(i);
            });
        EXPECT_EQ(count, kCount);
        std::vector<std::size_t> order(kCount);
        for (std::size_t i = 0; i < kCount; ++i)
            order[i] = i;
        EXPECT_EQ(handed, order);
        EXPECT_LE(most.load(), static_cast<int>(std::min(workers, kCount)));
        if (workers > 1) {
            EXPECT_GT(most.load(), 1); // they do run side by side
        }
    }
}

// Once stopped, no item is begun; those begun are handed on, in order, and the rest not waited for.
TEST(RunInOrder, AStopBeginsNothingMoreAndHandsOnAPrefix)
{
    std::atomic<bool> stop = false;
    std::atomic<int> begun = 0;
    std::vector<std::size_t> handed;
    const std::size_t count = RunInOrder(
        100, 2,
        [&](std::size_t i) {
            ++begun;
            if (i == 3)
                stop = true;
            std::this_thread::sleep_for(5ms);
        },
        [&](std::size_t i) { handed.push_back(i); }, [&] { return stop.load(); });
    EXPECT_GE(count, 4U); // 0 to 3 were begun before the stop, and finish
    EXPECT_LE(count, 5U); // the other worker may have taken one more just then
    EXPECT_EQ(static_cast<int>(count), begun.load());
    ASSERT_EQ(handed.size(), count);
    for (std::size_t i = 0; i < handed.size(); ++i)
        EXPECT_EQ(handed[i], i);
}

TEST(RunInOrder, NothingToDoHandsNothing)
{
    bool called = false;
    EXPECT_EQ(RunInOrder(
                  0, 4, [&](std::size_t) { called = true; }, [&](std::size_t) { called = true; }),
              0U);
    EXPECT_FALSE(called);
}

} // namespace

} // namespace tarnel::cli
