#include "termination.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>

namespace tarnel::net {

void EndOnTermination()
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::signal(signal, SIG_DFL);
}

namespace {

std::atomic<void (*)()> g_onStop{nullptr};

extern "C" void OnStopSignal(int /*signal*/)
{
    if (auto* onStop = g_onStop.load())
        onStop();
}

} // namespace

void CatchStopRequests(void (*onStop)())
{
    g_onStop.store(onStop);
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr); // an SSH session that drops ends the run as Ctrl-C does
}

Wakeup::Wakeup() : m_read(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_write(m_read) {}

Wakeup::~Wakeup()
{
    if (m_read >= 0)
        ::close(m_read);
}

bool Wakeup::Valid() const
{
    return m_read >= 0;
}

SocketHandle Wakeup::Handle() const
{
    return m_read;
}

void Wakeup::Set()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_write, &one, sizeof one);
}

bool Wakeup::IsSet() const
{
    pollfd p{m_read, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void Wakeup::Clear()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_read, &count, sizeof count);
}

} // namespace tarnel::net
