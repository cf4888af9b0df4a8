#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <array>

namespace tarnel {

// The sizes the program icon is drawn at, smallest first.
inline constexpr std::array<int, 10> kAppIconSizes{16, 24, 32, 48, 64, 72, 80, 96, 128, 256};

// The program icon at every size a desktop asks for, each drawn when first asked for.
QIcon MakeAppIcon();
QPixmap AppIconPixmap(int size);
// The same drawing on an image: it needs no window system, so the build can
// write the icon files that are installed with the tool.
QImage AppIconImage(int size);

} // namespace tarnel
