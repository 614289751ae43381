#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// The footer links of this installation, from its settings.
class InstallationLinks : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Installation)
    QML_SINGLETON
    /// The maker's introduction page.
    Q_PROPERTY(QUrl introductionPageURL READ introductionPageURL CONSTANT)
    /// "mailto:" and the support address; empty when the installation names none.
    Q_PROPERTY(QUrl contactMailURL READ contactMailURL CONSTANT)

public:
    using QObject::QObject;

    [[nodiscard]] static QUrl introductionPageURL();
    [[nodiscard]] static QUrl contactMailURL();
};
