#include "stop_signals.h"

#include <signal.h> // NOLINT(modernize-deprecated-headers): POSIX sigset_t and pthread_sigmask
#include <sys/signalfd.h>
#include <unistd.h>

namespace tarnel::pcssim {

StopSignals::StopSignals()
{
    // Every thread inherits the blocked signals; only the signalfd below sees them.
    sigset_t stopSignals;
    ::sigemptyset(&stopSignals);
    ::sigaddset(&stopSignals, SIGINT);
    ::sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    m_handle = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

StopSignals::~StopSignals()
{
    if (m_handle >= 0)
        ::close(m_handle);
}

bool StopSignals::Valid() const
{
    return m_handle >= 0;
}

net::SocketHandle StopSignals::Handle() const
{
    return m_handle;
}

std::string StopSignals::Take()
{
    signalfd_siginfo info{};
    const ssize_t n = ::read(m_handle, &info, sizeof info);
    return n == sizeof info && info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
}

} // namespace tarnel::pcssim
