#include "termination.h"

#include "ipv4.h"
#include "socket_address.h"

#include <windows.h>

#include <atomic>

namespace tarnel::net {

namespace {

// How long a console handler holds the process for a close, log-off or shut-down: Windows ends
// the process once the handler returns, and itself after a few seconds at the latest.
constexpr DWORD kStopGraceMs = 10000;
bool EndsTheProcess(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

std::atomic<void (*)()> g_onStop{nullptr};

BOOL WINAPI OnConsoleStop(DWORD event)
{
    if (auto* onStop = g_onStop.load())
        onStop();
    if (EndsTheProcess(event))
        ::Sleep(kStopGraceMs); // the process ends itself meanwhile, once it has stopped
    return TRUE;
}

} // namespace

void EndOnTermination()
{
    // A process started with Ctrl-C ignored inherits that; the default handler ends it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
}

void CatchStopRequests(void (*onStop)())
{
    g_onStop.store(onStop);
    ::SetConsoleCtrlHandler(OnConsoleStop, TRUE);
}

Wakeup::Wakeup()
{
    // A connected pair over loopback: the write end's byte makes the read end readable.
    Socket listener = Socket::CreateTcp();
    Socket writer = Socket::CreateTcp();
    if (!listener.Valid() || !writer.Valid())
        return;
    sockaddr_in address = MakeSocketAddress({127, 0, 0, 1}, 0);
    if (!listener.Bind(address) || !listener.Listen(1) || !listener.LocalAddress(address) || !writer.Connect(address))
        return;
    sockaddr_in peer{};
    sockaddr_in own{};
    Socket reader = listener.Accept(&peer);
    // Only our own writer may be the other end.
    if (!reader.Valid() || !writer.LocalAddress(own) || own.sin_port != peer.sin_port)
        return;
    m_read = reader.Release();
    m_write = writer.Release();
}

Wakeup::~Wakeup()
{
    if (m_read != kNoSocket)
        ::closesocket(m_read);
    if (m_write != kNoSocket)
        ::closesocket(m_write);
}

bool Wakeup::Valid() const
{
    return m_read != kNoSocket;
}

SocketHandle Wakeup::Handle() const
{
    return m_read;
}

void Wakeup::Set()
{
    const char one = 1;
    ::send(m_write, &one, 1, 0);
}

bool Wakeup::IsSet() const
{
    PollEntry entry{m_read, kPollIn, 0};
    return Poll({&entry, 1}, 0) > 0;
}

void Wakeup::Clear()
{
    // The read end is non-blocking: take every byte that waits.
    char bytes[64];
    while (::recv(m_read, bytes, sizeof bytes, 0) > 0) {
    }
}

} // namespace tarnel::net
