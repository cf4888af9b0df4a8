#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::testing_support {

struct ChildResult
{
    bool exitedNormally = false; // false: killed, crashed or over its time
    int exitCode = -1;
    std::string output; // what the body returned
};

// Runs `body` in a forked copy of this process, so that it may lower limits or
// use up resources without touching the test itself. The child sees the
// objects made before the fork; only the forking thread goes with it. The
// child is killed when it runs longer than `limit`.
ChildResult RunInChild(const std::function<std::string()>& body, std::chrono::seconds limit = std::chrono::seconds(60));

// Descriptors taken by UseUpDescriptors, and the limit as it was before.
struct TakenDescriptors
{
    bool lowered = false; // whether the limit could be lowered
    rlimit before{};
    std::vector<int> fds;
};

// Lowers the soft descriptor limit to `limit` and takes every free descriptor
// below it; FreeDescriptors gives them back and puts the limit back as it was.
TakenDescriptors UseUpDescriptors(int limit);
void FreeDescriptors(TakenDescriptors& taken);

// The number of descriptors this process has open.
int OpenDescriptorCount();

} // namespace tarnel::testing_support
