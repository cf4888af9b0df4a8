/*
 * Paints the program icon from vector shapes whose coordinates are fractions of the side length,
 * so one drawing serves all sizes. AppIconImage does the painting, AppIconPixmap converts its
 * result, and MakeAppIcon collects one pixmap for each entry of kAppIconSizes.
 */
#include "app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tarnel {

QImage AppIconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so it is cleared before painting; the corners outside
    // the tile stay transparent.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    // A rounded tile in deep teal...
    QLinearGradient tile(0, 0, 0, s);
    tile.setColorAt(0, QColor(0x1f, 0x7a, 0x8c));
    tile.setColorAt(1, QColor(0x0b, 0x3c, 0x49));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    // At size 100 the margin is 4, which leaves a tile of 92 by 92 with corner radii of 18.
    const qreal margin = s * 0.04;
    p.drawRoundedRect(QRectF(margin, margin, s - 2 * margin, s - 2 * margin), s * 0.18, s * 0.18);

    // ...with an amber bolt for power...
    QPainterPath bolt;
    bolt.moveTo(s * 0.56, s * 0.12);
    bolt.lineTo(s * 0.26, s * 0.56);
    bolt.lineTo(s * 0.47, s * 0.56);
    bolt.lineTo(s * 0.40, s * 0.88);
    bolt.lineTo(s * 0.74, s * 0.42);
    bolt.lineTo(s * 0.53, s * 0.42);
    bolt.closeSubpath();
    p.setBrush(QColor(0xff, 0xc1, 0x3b));
    p.drawPath(bolt);

    // ...and a small upward arrow for the update, where the size leaves room for it.
    if (size >= 24) {
        // Of the sizes in kAppIconSizes, only 16 is drawn without the arrow.
        p.setBrush(QColor(0xf4, 0xf8, 0xf9));
        QPainterPath arrow;
        arrow.moveTo(s * 0.80, s * 0.58);
        arrow.lineTo(s * 0.92, s * 0.72);
        arrow.lineTo(s * 0.84, s * 0.72);
        arrow.lineTo(s * 0.84, s * 0.88);
        arrow.lineTo(s * 0.76, s * 0.88);
        arrow.lineTo(s * 0.76, s * 0.72);
        arrow.lineTo(s * 0.68, s * 0.72);
        arrow.closeSubpath();
        p.drawPath(arrow);
    }
    // The painter has to let go of the image before it is returned.
    p.end();
    return image;
}

QPixmap AppIconPixmap(int size)
{
    return QPixmap::fromImage(AppIconImage(size));
}

QIcon MakeAppIcon()
{
    QIcon icon;
    for (int size : kAppIconSizes)
        icon.addPixmap(AppIconPixmap(size));
    return icon;
}

} // namespace tarnel
