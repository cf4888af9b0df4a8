#include "batch_connection.h"

#include "reply.h"

#include <utility>

namespace tarnel::link {

net::Socket g_batchSocket;

ConnectFailure ConnectBatch(std::uint32_t packedAddress, std::chrono::seconds wait)
{
    g_batchSocket.Close();
    ConnectResult result = TimedConnect(packedAddress, wait);
    if (result.failure != ConnectFailure::None)
        return result.failure;
    g_batchSocket = std::move(result.socket);
    g_batchSocket.SetBlocking(true);
    g_batchSocket.SetReceiveTimeout(kReplyTimeLimit);
    return ConnectFailure::None;
}

} // namespace tarnel::link
