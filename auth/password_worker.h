#pragma once

#include "access_code.h"

#include <chrono>
#include <memory>
#include <thread>

class QObject;

namespace tarnel::net {
class HostServices;
}

namespace tarnel::auth {

class WorkerHost;

// How long the worker waits for the PCS to take the connection.
inline constexpr std::chrono::seconds kPasswordConnectWait(3);

// Exit codes of the two outcomes that end the program.
inline constexpr int kExitSocketLayerFailed = -1;
inline constexpr int kExitNoAddressLeft = 0;

// The password worker: on a thread of its own, one pass checks the typed
// password, confirms the PCS identity once per local address, moves the update
// server when needed and sends the PCS the login string. It reaches the window
// only through `host`, whose calls it hands to the thread of `uiContext` and
// waits for.
class PasswordWorker
{
public:
    PasswordWorker(WorkerHost& host, QObject* uiContext, const net::HostServices& services, AccessCode accessCode);
    // Stops the pass and waits for it briefly; a pass still inside a network
    // wait then ends on its own without touching the window again.
    ~PasswordWorker();
    PasswordWorker(const PasswordWorker&) = delete;
    PasswordWorker& operator=(const PasswordWorker&) = delete;

    // Starts a pass; false (and nothing done) while one runs or once stopped.
    bool Start();
    bool Running() const;
    // The window is going: every wait of the pass gives up, and nothing more reaches the window.
    void Stop();
    // Position in the PC's address list of the current or last attempt; kept from pass to pass.
    int LocalAddressIndex() const;

    // What a pass shares with the window; it outlives the window when a pass does.
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    AccessCode m_accessCode;
    std::thread m_thread;
};

} // namespace tarnel::auth
