#pragma once

#include "firmware_transfer.h"

namespace tarnel::session {
class SessionLog;
struct Firmware;
} // namespace tarnel::session

namespace tarnel::delivery {

class UpdateServers;

// The window's transfer of `file` with its bookkeeping: the file goes out through the newest of `servers`
// (none when there is none yet), which counts its panels' parts as this transfer's; the SHA-256 of exactly
// what went out is read from the same open file beside it; each panel's end is decided, and the
// transfer-ended record is written to `log`. `image` names the image there (name, path, signature); its size
// and digest are what this transfer measured. Every wait passes the window's events through `view`. What
// the window shows is the outcome. The file stays open; the caller closes it.
TransferOutcome RunWindowTransfer(FirmwareFile& file, UpdateServers& servers, TransferView& view,
                                  session::SessionLog& log, const session::Firmware& image);

} // namespace tarnel::delivery
