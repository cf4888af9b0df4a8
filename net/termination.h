#pragma once

#include "socket.h"

// Ending the process from outside: log-off, shut-down, Ctrl-C, a closed terminal or console.
namespace tarnel::net {

// From now on the requests to end the process from outside end it at once, also when it was
// started with them ignored: SIGTERM, SIGINT and SIGHUP on POSIX; a console's Ctrl-C and
// Ctrl-Break on Windows (a close, log-off and shut-down end a process there anyway). No handler
// runs: each connection then ends as its own linger setting says.
void EndOnTermination();

// Calls `onStop` when the user or the system asks the process to stop, instead of ending it:
// Ctrl-C, SIGTERM and SIGHUP on POSIX (from the signal handler: store to a lock-free atomic, no
// more); Ctrl-C, Ctrl-Break, the console closed, log-off and shut-down on Windows. For the last
// three Windows ends the process once the handler returns, so the handler waits there a while for
// the process to finish its stop and end by itself.
void CatchStopRequests(void (*onStop)());

// An event a poll can wait for among sockets, set from any thread or a signal handler: an eventfd
// on Linux, a connected loopback socket pair on Windows (WSAPoll takes only sockets). Once set it
// stays set until cleared.
class Wakeup
{
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool Valid() const;
    // What a poll waits on: readable once set.
    SocketHandle Handle() const;
    void Set();
    bool IsSet() const;
    // Takes the event back, for a wait that is woken again and again.
    void Clear();

private:
    SocketHandle m_read = kNoSocket;
    SocketHandle m_write = kNoSocket;
};

} // namespace tarnel::net
