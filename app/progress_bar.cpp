#include "progress_bar.h"

#include <QLatin1StringView>

#include <algorithm>
#include <climits>

namespace tarnel {

QString CProgressBar::text() const
{
    // Other formats, and the cases without a percentage, as QProgressBar makes them.
    if (format() != QLatin1StringView("%p%") || value() < minimum() || value() == INT_MIN ||
        (minimum() == 0 && maximum() == 0))
        return QProgressBar::text();
    // Taken in 64 bits, since the range between two ints can exceed an int.
    const qint64 steps = qint64{maximum()} - minimum();
    const int percent =
        steps == 0
            ? 100
            : static_cast<int>(static_cast<double>(qint64{value()} - minimum()) * 100.0 / static_cast<double>(steps));
    // A null text means that nothing is cached yet.
    if (percent != m_percent || minimum() != m_minimum || maximum() != m_maximum || locale() != m_locale ||
        m_text.isNull()) {
        m_percent = percent;
        m_minimum = minimum();
        m_maximum = maximum();
        m_locale = locale();
        m_text = QProgressBar::text();
    }
    return m_text;
}

void CProgressBar::Follow(int position)
{
    const int shown = value();
    if (position == shown)
        return;
    const qint64 steps = qint64{maximum()} - minimum();
    // Which of `parts` equal steps of the range a position falls in.
    const auto part = [&](int at, qint64 parts) { return steps <= 0 ? 0 : (qint64{at} - minimum()) * parts / steps; };
    // The whole bar's width: the drawn groove is no wider, so no step of the drawing is missed.
    const qint64 pixels = std::max<qint64>(1, qRound(width() * devicePixelRatioF()));
    if (shown < minimum() || position <= minimum() || position >= maximum() || position < shown ||
        part(position, pixels) != part(shown, pixels) || part(position, 100) != part(shown, 100))
        setValue(position);
}

} // namespace tarnel
