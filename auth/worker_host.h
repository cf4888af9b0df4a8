#pragma once

#include "net/ipv4.h"

#include <QString>

#include <cstdint>

namespace tarnel::auth {

// What the password worker needs of the window. Every call runs on the
// window's thread; the worker waits for each one to finish.
class WorkerHost
{
public:
    virtual ~WorkerHost() = default;
    // Takes the text of the password edit (and keeps it as the window's password).
    virtual QString ReadPassword() = 0;
    // The PCS address of the Update group, packed (field 0 in bits 24-31).
    virtual std::uint32_t ReadPcsAddress() = 0;
    virtual void EnableChooseFirmware() = 0;
    virtual void SetServerAddress(const net::Ipv4& address) = 0;
    virtual void AppendStatusLine(const QString& line) = 0;
    // A message box; returns when the operator has closed it.
    virtual void ShowBox(const QString& text) = 0;
    // Starts the update server again on the Server PC IP; it shows its own boxes.
    virtual void RestartUpdateServer() = 0;
    // Closes the window; the program then ends with this exit code.
    virtual void EndProcess(int exitCode) = 0;
};

} // namespace tarnel::auth
