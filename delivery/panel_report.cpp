/*
 * Turns a panel's transfer counts into the figures and digest that the session log records.
 */
#include "panel_report.h"

#include "session/events.h"

#include <algorithm>

namespace tarnel::delivery {

std::uint64_t AcknowledgedSoFar(std::uint64_t handed, long unacknowledged, std::uint64_t seen)
{
    if (unacknowledged < 0)
        return seen;
    // Capping what is taken off at `handed` keeps the unsigned result from wrapping: 100 handed
    // with 130 owed gives 0.
    const std::uint64_t acknowledged =
        handed - std::min<std::uint64_t>(handed, static_cast<std::uint64_t>(unacknowledged));
    return std::max(seen, acknowledged);
}

QString AcknowledgedSha256(const PanelReport& panel)
{
    return panel.acknowledged > 0 ? QString::fromLatin1(panel.sha256) : QString();
}

session::PanelResult PanelRecord(const PanelReport& panel, const QString& pcs, UnseenCount unseen)
{
    // Only the byte count switches to `handed`; the digest still follows `acknowledged`, so it can
    // be empty beside a nonzero count.
    const bool countHanded = unseen == UnseenCount::Handed && panel.end == PanelEnd::Unconfirmed;
    return {.panel = session::Endpoint(QString::fromStdString(net::FormatDottedQuad(panel.peer)), panel.peerPort),
            .bytes = countHanded ? panel.handed : panel.acknowledged,
            .outcome = QLatin1String(PanelEndName(panel.end)),
            .pcs = pcs,
            .sha256 = AcknowledgedSha256(panel)};
}

} // namespace tarnel::delivery
