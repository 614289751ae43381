#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// What the views ask of this computer, read afresh at every call.
class PlatformInfo : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Platform)
    QML_SINGLETON

public:
    using QObject::QObject;

    // The processor test the engines make before loading a model.
    Q_INVOKABLE [[nodiscard]] static bool supportsOnDeviceModels();
    // The name the pairing request sends as the device's name.
    Q_INVOKABLE [[nodiscard]] static QString computerDisplayName();
};
