/*
 * Builds an eight-corner star polygon from a rectangle and fills it with one solid colour.
 * Painting and QML callers go through the same outline function, so both get the same corners. A
 * new size or colour only schedules a repaint, which reads the current values when it runs.
 */
#include "ui/illustration/FourPointStar.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <numbers>

FourPointStar::FourPointStar(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // Sizes change rarely: keep the painted texture until then.
    connect(this, &QQuickItem::widthChanged, this, [this] {
        update();
    });
    connect(this, &QQuickItem::heightChanged, this, [this] {
        update();
    });
}

QPolygonF FourPointStar::outline(const QRectF &rect)
{
    const QPointF centre = rect.center();
    const double outer = std::min(rect.width(), rect.height()) / 2;
    const double inner = outer * 0.1;
    // Clockwise on screen (y grows downwards) from the top, 45 degrees apart; exact unit
    // vectors keep the tips exactly on the axes.
    constexpr double diagonal = std::numbers::sqrt2 / 2;
    constexpr std::array<QPointF, 8> directions{
        {{0, -1}, {diagonal, -diagonal}, {1, 0}, {diagonal, diagonal}, {0, 1}, {-diagonal, diagonal}, {-1, 0}, {-diagonal, -diagonal}}};
    QPolygonF corners;
    corners.reserve(8);
    // Even k gives a tip, odd k a waist corner. A 100 by 60 rect has outer 30 and inner 3: the
    // first corner lies 30 above the centre, the next about 2.1 right and 2.1 up.
    for (std::size_t k = 0; k < directions.size(); ++k)
        corners.append(centre + directions[k] * (k % 2 == 0 ? outer : inner));
    return corners;
}

QList<QPointF> FourPointStar::outlineOf(const QRectF &rect)
{
    return outline(rect);
}

void FourPointStar::setColor(const QColor &color)
{
    // Writing the same colour again costs neither a signal nor a repaint.
    if (color == m_color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void FourPointStar::paint(QPainter *painter)
{
    QPainterPath path;
    path.addPolygon(outline(QRectF(0, 0, width(), height())));
    path.closeSubpath();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(path, m_color);
}
