#pragma once

#include <QIcon>

// The program icon, drawn at every size a desktop asks for.
QIcon MakeAppIcon();
QPixmap AppIconPixmap(int size);
