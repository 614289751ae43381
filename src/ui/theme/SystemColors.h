#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// The desktop platform's standard accent colours that the views name as "cyan" and "purple".
// Qt's own colour names mean other shades (its cyan is #00FFFF, its purple #800080), so the
// views take these instead: the standard system cyan and purple of the product's first platform.
class SystemColors : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    /// The standard cyan, #32ADE6.
    Q_PROPERTY(QColor cyan READ cyan CONSTANT)
    /// The standard purple, #AF52DE.
    Q_PROPERTY(QColor purple READ purple CONSTANT)

public:
    using QObject::QObject;

    [[nodiscard]] static QColor cyan()
    {
        return QColor(0x32, 0xAD, 0xE6);
    }
    [[nodiscard]] static QColor purple()
    {
        return QColor(0xAF, 0x52, 0xDE);
    }
};
