// bench-run [--out FILE] COMMAND [ARG...]
// Runs the command and prints, as one JSON line on stderr (or into FILE), its exit code, wall time,
// CPU time and peak RSS. A small process of its own forks it, so that the peak RSS the system reports
// for the child is the command's own and not that of a large parent (the driver) it was forked from.
// SIGINT and SIGTERM sent to bench-run are passed on to the command.
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t g_child = 0;

extern "C" void PassOn(int signal)
{
    if (g_child > 0)
        ::kill(static_cast<pid_t>(g_child), signal);
}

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
    int first = 1;
    const char* outPath = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--out") == 0) {
        outPath = argv[2];
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: bench-run [--out FILE] COMMAND [ARG...]\n");
        return 2;
    }
    const double start = Now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv[first], argv + first);
        std::perror("bench-run: exec");
        ::_exit(127);
    }
    g_child = child;
    struct sigaction action
    {
    };
    action.sa_handler = PassOn;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    do {
        waited = child < 0 ? -1 : ::wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) {
        std::perror("bench-run");
        return 2;
    }
    const double wall = Now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = outPath != nullptr ? std::fopen(outPath, "w") : stderr;
    std::fprintf(out != nullptr ? out : stderr,
                 "{\"exit\": %d, \"wall_s\": %.6f, \"cpu_s\": %.6f, \"maxrss_kib\": %ld}\n", code, wall,
                 Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss);
    if (out != nullptr && out != stderr)
        std::fclose(out);
    return code;
}
