#pragma once

#include "panel_end.h"

#include <QByteArray>
#include <QString>

#include "net/ipv4.h"

#include <cstdint>

namespace tarnel::session {
struct PanelResult;
}

namespace tarnel::delivery {

// One panel's part of a transfer, as the window's update server and the fan-out of tarnel-cli both tell it.
struct PanelReport
{
    net::Ipv4 peer{};
    std::uint16_t peerPort = 0;
    std::uint64_t handed = 0;       // bytes the connection took
    std::uint64_t acknowledged = 0; // of those, the bytes the panel was seen to acknowledge
    double seconds = 0;             // from the feed's start to this panel's end; the window's server does not time it
    // Hex digest of exactly the acknowledged bytes; empty when the file failed or changed, or when it is not known.
    QByteArray sha256;
    PanelEnd end = PanelEnd::Stalled;
};

// What a panel has acknowledged of the `handed` bytes, when the system counts `unacknowledged` of them still
// owed: never less than `seen`, what it was seen to acknowledge before, and `seen` itself while the count cannot
// be told (negative).
std::uint64_t AcknowledgedSoFar(std::uint64_t handed, long unacknowledged, std::uint64_t seen);

// The digest of what a panel acknowledged, where it tells something: nothing acknowledged has none.
QString AcknowledgedSha256(const PanelReport& panel);

// How a transfer-ended record counts a panel that was handed every byte and whose acknowledgement this system
// cannot see (PanelEnd::Unconfirmed): the window's record gives what it was handed, tarnel-cli's what it was
// seen to acknowledge.
enum class UnseenCount
{
    Handed,
    Acknowledged,
};

// The session log's entry for one panel's part, fed for the PCS `pcs`: the panel as address:port, the bytes it
// acknowledged (see UnseenCount), its end's name, and AcknowledgedSha256.
session::PanelResult PanelRecord(const PanelReport& panel, const QString& pcs, UnseenCount unseen);

} // namespace tarnel::delivery
