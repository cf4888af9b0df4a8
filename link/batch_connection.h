#pragma once

#include "texts.h"
#include "timed_connect.h"

#include "net/socket.h"

#include <chrono>
#include <cstdint>

namespace tarnel::link {

// The Batch group's connection to the PCS: made by "Connect", written over by
// batch setting. It holds nothing until a Connect succeeds, and nothing again
// after one fails.
extern net::Socket g_batchSocket;

// How long "Connect" waits for the PCS to take the connection.
inline constexpr std::chrono::seconds kBatchConnectWait{2};

// What a failed batch connection shows.
inline constexpr ConnectTexts kBatchConnectTexts{texts::kFailedToCreateSocket, texts::kFailedToConnectToPcs,
                                                 texts::kWaitingTimeOut};

// A new batch connection to the packed address: blocking once made, with the reply limit on its receives.
ConnectResult OpenBatchConnection(std::uint32_t packedAddress, std::chrono::seconds wait = kBatchConnectWait);

// "Connect": the earlier connection is never used again once a new attempt
// starts; a new one is made to the packed address and left blocking, with the
// reply limit on its receives.
ConnectFailure ConnectBatch(std::uint32_t packedAddress, std::chrono::seconds wait = kBatchConnectWait);

} // namespace tarnel::link
