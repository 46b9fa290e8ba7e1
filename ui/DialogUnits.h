// Dialog units to pixels, the way Windows places the controls of a dialog template: the base
// units come from the dialog font (average width of the letters A-Z and a-z, and the font's
// height); a dialog unit is a quarter of the average width across and an eighth of the
// height down.
#pragma once

#include <QFont>
#include <QRect>

#include "dialog/DialogTemplates.h"

namespace kes::ui {

struct DialogBaseUnits {
    int x = 0;  // average character width in pixels
    int y = 0;  // character height in pixels
};

// The base units from a width of the 52 letters "A".."Z","a".."z" together and a font height,
// rounded as the platform does it.
DialogBaseUnits BaseUnitsFromMetrics(int alphabetWidth, int fontHeight);
DialogBaseUnits BaseUnitsOf(const QFont& font);

// a * b / c, rounded half away from zero (the platform's MulDiv); 0 when c is 0.
int MulDiv(int a, int b, int c);

QRect DluToPixels(const DluRect& r, DialogBaseUnits units);
QSize DluToPixels(int width, int height, DialogBaseUnits units);

// The dialog font: a sans font at the template's point size.
QFont DialogFont(int pointSize);

}  // namespace kes::ui
