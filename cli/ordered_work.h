#pragma once

#include <cstddef>
#include <functional>

namespace tarnel::cli {

// Runs `work(i)` for each i from 0 to `count` - 1 on up to `workers` threads at once, each taking the next i
// in turn, and calls `done(i)` on the calling thread in the order of i, as soon as work(i) and every one
// before it have finished (so a listing keeps its order while slow items go on beside it). Once `stop` says
// so, no further i is begun, and the items no worker reached are not waited for. Returns how many were
// handed to `done`: 0 to `count`, always a prefix.
std::size_t RunInOrder(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& work,
                       const std::function<void(std::size_t)>& done, const std::function<bool()>& stop = {});

} // namespace tarnel::cli
