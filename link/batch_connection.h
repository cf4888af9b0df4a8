#pragma once

#include "net/socket.h"

namespace tarnel::link {

// The Batch group's connection to the PCS: made by "Connect", written over by
// batch setting. It holds nothing until a Connect succeeds, and nothing again
// after one fails.
extern net::Socket g_batchSocket;

} // namespace tarnel::link
