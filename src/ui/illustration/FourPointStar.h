#pragma once

#include <QColor>
#include <QPolygonF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// A slim four-pointed sparkle filling the item: its tips touch the middle of each side of the
// largest centred square, its waist is a tenth of that. Painted once per size (antialiased) into a
// texture, so effects take it as a static source and a fill can use it as a mask.
class FourPointStar : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    /// The solid fill; a gradient fill masks a gradient with this item.
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit FourPointStar(QQuickItem *parent = nullptr);

    // The closed outline for `rect`: eight corners clockwise from the top tip, alternately at the
    // outer radius (half the shorter side) and the inner radius (a tenth of it), 45 degrees apart.
    [[nodiscard]] static QPolygonF outline(const QRectF &rect);
    // The same corners, for QML.
    Q_INVOKABLE [[nodiscard]] static QList<QPointF> outlineOf(const QRectF &rect);

    [[nodiscard]] QColor color() const
    {
        return m_color;
    }
    void setColor(const QColor &color);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void colorChanged();

private:
    QColor m_color = Qt::white;
};
