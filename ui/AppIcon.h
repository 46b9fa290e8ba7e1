// The program's icon, drawn in code: a dome camera with an upward arrow (a firmware upgrade).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kes::ui {

QPixmap AppIconPixmap(int size);
QIcon AppIcon();

}  // namespace kes::ui
