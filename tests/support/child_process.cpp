/*
 * Runs code in a forked child and controls how many descriptors the process can still open.
 * RunInChild carries the child's string back through a pipe and then collects its exit status.
 * UseUpDescriptors and FreeDescriptors are a pair to put around code that must run with no
 * descriptor free; the limit and the descriptors belong to the whole process.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel::testing_support {

ChildResult RunInChild(const std::function<std::string()>& body, std::chrono::seconds limit)
{
    ChildResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        const std::string output = body();
        std::size_t written = 0;
        // A write may take only part of the output, so the loop carries on from there; exit code 3
        // marks a pipe that failed.
        while (written < output.size()) {
            const ssize_t n = ::write(pipeFds[1], output.data() + written, output.size() - written);
            if (n <= 0)
                ::_exit(3);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0); // no destructors, no test framework teardown in the copy
    }
    ::close(pipeFds[1]);
    // With the parent's write end closed, read returns 0 once the child is gone, which ends the
    // loop.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // The kill must precede waitpid, which would otherwise block on a child that is still running.
    if (std::chrono::steady_clock::now() >= deadline)
        ::kill(pid, SIGKILL);
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exitedNormally = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

TakenDescriptors UseUpDescriptors(int limit)
{
    TakenDescriptors taken;
    ::getrlimit(RLIMIT_NOFILE, &taken.before);
    rlimit lowered = taken.before;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    taken.lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    // Without the lowered limit the loop below would take descriptors up to the old one.
    if (!taken.lowered)
        return taken;
    for (;;) {
        // Yields the lowest free number each time: with limit 20 and 0 to 2 open, it takes 3 to 19
        // and then fails.
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        taken.fds.push_back(fd);
    }
    return taken;
}

void FreeDescriptors(TakenDescriptors& taken)
{
    for (int fd : taken.fds)
        ::close(fd);
    taken.fds.clear();
    if (taken.lowered)
        ::setrlimit(RLIMIT_NOFILE, &taken.before);
    taken.lowered = false;
}

int OpenDescriptorCount()
{
    // Stays 0 when the folder cannot be opened.
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
        --count; // the directory's own descriptor
    }
    return count;
}

} // namespace tarnel::testing_support
