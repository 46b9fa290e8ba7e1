/*
 * Paints the icon from vector shapes on a transparent pixmap, once for each size the icon holds,
 * so that small sizes are drawn afresh rather than shrunk from a larger picture.
 */
#include "ui/AppIcon.h"

#include <QPainter>
#include <QPainterPath>

namespace kes::ui {

QPixmap AppIconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below are placed on a 32 by 32 grid: at size 16 the factor is 0.5, so the arrow's
    // tip at (26, 4) lands on (13, 2).
    p.scale(size / 32.0, size / 32.0);

    // Camera body: a rounded box with a lens, on a short mount.
    p.setPen(QPen(QColor(0x1f, 0x2d, 0x3d), 1.2));
    p.setBrush(QColor(0x5b, 0x7d, 0xa3));
    p.drawRoundedRect(QRectF(2.5, 9.5, 19, 11), 2.5, 2.5);
    p.setBrush(QColor(0x1f, 0x2d, 0x3d));
    p.drawEllipse(QPointF(8, 15), 3.6, 3.6);
    p.setBrush(QColor(0xcf, 0xe3, 0xf7));
    p.drawEllipse(QPointF(8, 15), 1.6, 1.6);
    p.setBrush(QColor(0x8a, 0x99, 0xa8));
    p.drawRect(QRectF(13, 20.5, 4, 5));
    p.drawRect(QRectF(9, 25.5, 12, 3));

    // Upgrade arrow.
    QPainterPath arrow;
    arrow.moveTo(26, 4);
    arrow.lineTo(31, 11);
    arrow.lineTo(28, 11);
    arrow.lineTo(28, 20);
    arrow.lineTo(24, 20);
    arrow.lineTo(24, 11);
    arrow.lineTo(21, 11);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x1b, 0x5e, 0x20), 1.0));
    p.setBrush(QColor(0x43, 0xa0, 0x47));
    p.drawPath(arrow);
    return pixmap;
}

QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(AppIconPixmap(size));
    return icon;
}

}  // namespace kes::ui
