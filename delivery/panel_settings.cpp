/*
 * Reads the panel stall limit from the settings, with kSendStallLimit standing in for an unusable
 * value.
 */
#include "panel_settings.h"

#include "update_constants.h"

#include <QSettings>
#include <QString>

namespace tarnel::delivery {

std::chrono::milliseconds ReadPanelStallLimit(const QSettings& settings)
{
    const QString key = QString::fromLatin1(kPanelStallKey);
    if (!settings.contains(key))
        return kSendStallLimit;
    bool ok = false;
    // Going through text accepts a number stored as a string; "90s" clears `ok` and so gives the
    // default.
    const int seconds = settings.value(key).toString().trimmed().toInt(&ok);
    if (!ok || seconds < 1 || seconds > kMaxPanelStallSeconds)
        return kSendStallLimit;
    return std::chrono::seconds(seconds);
}

std::chrono::milliseconds ReadPanelStallLimit()
{
    const QSettings settings;
    return ReadPanelStallLimit(settings);
}

} // namespace tarnel::delivery
