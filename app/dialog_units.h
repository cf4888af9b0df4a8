#pragma once

#include <QRect>

class QFont;

namespace tarnel {

// Converts dialog units to pixels for a dialog font: one horizontal unit is a
// quarter of the font's average character width, one vertical unit an eighth
// of its height.
class DialogUnits
{
public:
    explicit DialogUnits(const QFont& font);
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }
    int X(int units) const;
    int Y(int units) const;
    QRect Map(int x, int y, int cx, int cy) const;

private:
    int m_baseX;
    int m_baseY;
};

// The dialog font: "宋体" 9 pt, with a CJK face installed on this system behind it.
QFont DialogFont();

} // namespace tarnel
