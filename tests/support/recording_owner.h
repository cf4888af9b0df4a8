#pragma once

#include "delivery/firmware_transfer.h"
#include "delivery/update_server.h"
#include "net/socket_address.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// What stands where the window would, for cases that drive the update servers and the transfer loop
// without it: each records what delivery tells it, and passes the events as the window does.
namespace tarnel::testing_support {

class RecordingOwner : public delivery::ServerOwner
{
public:
    struct Lost
    {
        sockaddr_in peer;
        std::uint64_t handed;
        std::uint64_t acknowledged;
    };

    void ReportClientJoined(const sockaddr_in& peer) override { joined.push_back(peer); }
    void ShowClientText(const QByteArray& line) override { texts.push_back(line); }
    void WhileSendWaits() override
    {
        ++waits;
        QCoreApplication::processEvents(); // joins and texts are still heard while a send waits
    }
    void ReportClientLost(const sockaddr_in& peer, std::uint64_t handed, std::uint64_t acknowledged) override
    {
        lost.push_back({peer, handed, acknowledged});
    }

    std::vector<sockaddr_in> joined;
    std::vector<QByteArray> texts;
    std::vector<Lost> lost;
    int waits = 0;
};

class RecordingView : public delivery::TransferView
{
public:
    void PassEvents() override
    {
        ++passes;
        QCoreApplication::processEvents();
    }
    void ShowProgress(std::uint32_t sent) override
    {
        progress.push_back(sent);
        if (atProgress)
            atProgress(sent);
    }
    QString TransferPcs() override { return pcs; }

    int passes = 0;
    std::vector<std::uint32_t> progress;
    // Runs after every chunk, with the bytes sent so far.
    std::function<void(std::uint32_t)> atProgress;
    // The PCS the transfer is for, as the window names it in the session log.
    QString pcs;
};

} // namespace tarnel::testing_support
