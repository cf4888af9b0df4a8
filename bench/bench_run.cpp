// bench-run COMMAND [ARG...]
// Runs the command and prints, as one JSON line on stderr, its exit code, wall time, CPU time and
// peak RSS. A small process of its own forks it, so that the peak RSS the system reports for the
// child is the command's own and not that of a large parent (the driver) it was forked from.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

double Now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-run COMMAND [ARG...]\n");
        return 2;
    }
    const double start = Now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv[1], argv + 1);
        std::perror("bench-run: exec");
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        std::perror("bench-run");
        return 2;
    }
    const double wall = Now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(stderr, "{\"exit\": %d, \"wall_s\": %.6f, \"cpu_s\": %.6f, \"maxrss_kib\": %ld}\n", code, wall,
                 Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss);
    return code;
}
