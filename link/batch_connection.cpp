#include "batch_connection.h"

namespace tarnel::link {

net::Socket g_batchSocket;

} // namespace tarnel::link
