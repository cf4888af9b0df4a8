#include "app_icon.h"

#include <QHash>
#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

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

namespace {

// The icon as the window system asks for it: each size is drawn when it is
// first wanted, and kept. Drawing every size up front took a few milliseconds
// of the start, for a window that shows two sizes at most (and none offscreen).
// A size that is not drawn is the next larger one scaled down, as an icon made
// of the pixmaps of kAppIconSizes gives it.
class AppIconEngine : public QIconEngine
{
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        const int side = std::min(size.width(), size.height());
        if (side <= 0)
            return {};
        const int drawn = DrawnSide(side);
        auto found = m_drawn.find(drawn);
        if (found == m_drawn.end())
            found = m_drawn.insert(drawn, AppIconPixmap(drawn));
        QPixmap pixmap = found.value();
        if (drawn > side)
            pixmap = pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // A disabled or selected look is the platform's, made from the normal one.
        if (mode != QIcon::Normal)
            return QIcon(pixmap).pixmap(pixmap.size(), mode, state);
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QSize actualSize(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override
    {
        const int side = std::min({size.width(), size.height(), kAppIconSizes.back()});
        return side > 0 ? QSize(side, side) : QSize();
    }

    QList<QSize> availableSizes(QIcon::Mode /*mode*/, QIcon::State /*state*/) override
    {
        QList<QSize> sizes;
        for (int side : kAppIconSizes)
            sizes.append(QSize(side, side));
        return sizes;
    }

    QIconEngine* clone() const override { return new AppIconEngine(*this); }
    QString key() const override { return QStringLiteral("tarnel-app-icon"); }

private:
    // The smallest drawn size that is not smaller than `side`; the largest beyond them.
    static int DrawnSide(int side)
    {
        for (int drawn : kAppIconSizes)
            if (drawn >= side)
                return drawn;
        return kAppIconSizes.back();
    }

    QHash<int, QPixmap> m_drawn;
};

} // namespace

QIcon MakeAppIcon()
{
    return QIcon(new AppIconEngine);
}

} // namespace tarnel
