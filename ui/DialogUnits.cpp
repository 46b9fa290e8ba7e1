/*
 * Scales dialog units to pixels: BaseUnitsOf measures a font, and both DluToPixels multiply by the
 * result through MulDiv, widths in quarters and heights in eighths.
 */
#include "ui/DialogUnits.h"

#include <QFontMetrics>
#include <cstdint>
#include <cstdlib>

namespace kes::ui {

DialogBaseUnits BaseUnitsFromMetrics(int alphabetWidth, int fontHeight) {
    // The width per letter pair is halved with rounding up: 340 / 26 is 13, and (13 + 1) / 2 gives
    // 7.
    return {(alphabetWidth / 26 + 1) / 2, fontHeight};
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnitsFromMetrics(width, metrics.height());
}

int MulDiv(int a, int b, int c) {
    if (c == 0) return 0;
    const int64_t product = static_cast<int64_t>(a) * b;
    const int64_t half = std::llabs(c) / 2;
    const bool negative = (product < 0) != (c < 0);
    // Half the divisor goes onto the magnitude and the sign is put back last: 7 * 2 / 4 becomes
    // (14 + 2) / 4 = 4, and -7 * 2 / 4 gives -4.
    const int64_t magnitude = (std::llabs(product) + half) / std::llabs(c);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

QRect DluToPixels(const DluRect& r, DialogBaseUnits units) {
    return {MulDiv(r.x, units.x, 4), MulDiv(r.y, units.y, 8), MulDiv(r.width, units.x, 4),
            MulDiv(r.height, units.y, 8)};
}

QSize DluToPixels(int width, int height, DialogBaseUnits units) {
    return {MulDiv(width, units.x, 4), MulDiv(height, units.y, 8)};
}

QFont DialogFont(int pointSize) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(pointSize);
    return font;
}

}  // namespace kes::ui
