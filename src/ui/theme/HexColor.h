#pragma once

#include <QColor>
#include <QObject>
#include <QStringView>
#include <QtQml/qqmlregistration.h>

// The colour of a hexadecimal text: AARRGGBB, RRGGBB or RGB after trimming what is not
// alphanumeric from both ends; any other length is opaque black. Never fails; any thread.
[[nodiscard]] QColor colorFromHex(QStringView text);

// Hex.color("8B5CF6") for the views. (QtQuick.Controls brings a Color singleton of its own, which
// would shadow this one under that name.)
class HexColorFactory : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Hex)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE [[nodiscard]] QColor color(const QString &text) const
    {
        return colorFromHex(text);
    }
};
