/*
 * Keeps two steps apart: OpenBatchConnection makes and configures a socket owned by its result,
 * and ConnectBatch moves that socket into the shared g_batchSocket.
 */
#include "batch_connection.h"

#include "reply.h"

#include <utility>

namespace tarnel::link {

net::Socket g_batchSocket;

ConnectResult OpenBatchConnection(std::uint32_t packedAddress, std::chrono::seconds wait)
{
    ConnectResult result = TimedConnect(packedAddress, wait);
    if (result.failure == ConnectFailure::None) {
        result.socket.SetBlocking(true);
        result.socket.SetReceiveTimeout(kReplyTimeLimit);
    }
    return result;
}

ConnectFailure ConnectBatch(std::uint32_t packedAddress, std::chrono::seconds wait)
{
    // Closed before the attempt, so a failed connect leaves no socket here instead of the earlier
    // one.
    g_batchSocket.Close();
    ConnectResult result = OpenBatchConnection(packedAddress, wait);
    if (result.failure == ConnectFailure::None)
        g_batchSocket = std::move(result.socket);
    return result.failure;
}

} // namespace tarnel::link
