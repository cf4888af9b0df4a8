#include "dialog_units.h"

#include "texts.h"

#include <QFont>
#include <QFontMetrics>
#include <QStringList>

namespace tarnel {

namespace {

// Rounds to the nearest integer, halves away from zero, for a positive denominator: 50 * 7 / 4 is
// (350 + 2) / 4 = 88, and -50 gives -88. The product is 64-bit so that it cannot overflow.
int MulDiv(int value, int numerator, int denominator)
{
    const long long product = static_cast<long long>(value) * numerator;
    return static_cast<int>((product + (product >= 0 ? denominator / 2 : -denominator / 2)) / denominator);
}

} // namespace

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // The average width over the 52 Latin letters, rounded, as dialog managers measure it.
    const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halves the width per letter pair, rounding up: 338 pixels give 13, then 14 / 2 = 7.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
}

int DialogUnits::X(int units) const
{
    return MulDiv(units, m_baseX, 4);
}

int DialogUnits::Y(int units) const
{
    return MulDiv(units, m_baseY, 8);
}

QRect DialogUnits::Map(int x, int y, int cx, int cy) const
{
    // Position and size are rounded separately, so a right edge can differ by a pixel from X(x +
    // cx): with a base of 7, X(3) + X(3) is 10 but X(6) is 11.
    return QRect(X(x), Y(y), X(cx), Y(cy));
}

QFont DialogFont()
{
    QFont font;
    font.setFamilies(QStringList{QString::fromUtf8(app::texts::kDialogFont), QStringLiteral("SimSun"),
                                 QStringLiteral("NSimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                                 QStringLiteral("Noto Sans CJK SC")});
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

} // namespace tarnel
