#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// What the views ask of this computer.
class PlatformInfo : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Platform)
    QML_SINGLETON
    /// The name the pairing request sends as the device's name, kept current as the computer is renamed.
    Q_PROPERTY(QString computerName READ computerName NOTIFY computerNameChanged)

public:
    explicit PlatformInfo(QObject *parent = nullptr);

    // The processor test the engines make before loading a model, made at every call.
    Q_INVOKABLE [[nodiscard]] static bool supportsOnDeviceModels();
    [[nodiscard]] QString computerName() const;

Q_SIGNALS:
    void computerNameChanged();
};
