#include "stop_signals.h"

#include "net/termination.h"

#include <windows.h>

#include <atomic>
#include <memory>

namespace tarnel::pcssim {

namespace {

std::unique_ptr<net::Wakeup> g_stop;
std::atomic<DWORD> g_event{CTRL_C_EVENT};
// How long the handler holds the process for a closed console: Windows ends the process once the
// handler returns. The simulator stops its threads meanwhile and ends by itself.
constexpr DWORD kStopGraceMs = 10000;

BOOL WINAPI OnConsoleStop(DWORD event)
{
    g_event.store(event);
    g_stop->Set();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(kStopGraceMs);
    return TRUE;
}

} // namespace

StopSignals::StopSignals()
{
    g_stop = std::make_unique<net::Wakeup>();
    m_handle = g_stop->Handle();
    ::SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

StopSignals::~StopSignals() = default;

bool StopSignals::Valid() const
{
    return m_handle != net::kNoSocket;
}

net::SocketHandle StopSignals::Handle() const
{
    return m_handle;
}

std::string StopSignals::Take()
{
    switch (g_event.load()) {
    case CTRL_C_EVENT:
        return "Ctrl-C";
    case CTRL_BREAK_EVENT:
        return "Ctrl-Break";
    default:
        return "the console's close";
    }
}

} // namespace tarnel::pcssim
