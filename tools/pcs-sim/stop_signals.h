#pragma once

#include "net/socket.h"

#include <string>

namespace tarnel::pcssim {

// SIGINT and SIGTERM (on Windows Ctrl-C, Ctrl-Break and a closed console) as something a poll
// waits on: stop_signals_posix.cpp or stop_signals_windows.cpp.
class StopSignals
{
public:
    // Takes the signals away from every thread: make it before any thread starts.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool Valid() const;
    // Readable once a stop came.
    net::SocketHandle Handle() const;
    // Which stop came ("SIGINT", "SIGTERM", "Ctrl-C", ...), once Handle() is readable.
    std::string Take();

private:
    net::SocketHandle m_handle = net::kNoSocket;
};

} // namespace tarnel::pcssim
