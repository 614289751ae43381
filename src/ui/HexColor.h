#pragma once

#include <QColor>
#include <QObject>
#include <QStringView>
#include <QtQml/qqmlregistration.h>

// The colour of a hexadecimal text: AARRGGBB, RRGGBB or RGB after trimming what is not
// alphanumeric from both ends; any other length is opaque black. Never fails; any thread.
[[nodiscard]] QColor colorFromHex(QStringView text);

// Color.hex("8B5CF6") for the views.
class HexColorFactory : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Color)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE [[nodiscard]] QColor hex(const QString &text) const { return colorFromHex(text); }
};
