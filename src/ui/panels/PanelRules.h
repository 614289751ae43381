#pragma once

#include "session/AppPhase.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Which screen the window shows and when its controls are enabled, from the root state's phase
// and the two downloads. The views only bind to these answers.
class PanelRules : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // How the panel below the title bar is arranged.
    enum class Arrangement { Dashboard, TwoColumn, SingleColumn };
    Q_ENUM(Arrangement)
    // What the left (or only) column shows.
    enum class Content { SignIn, Pairing, Waiting, Approved };
    Q_ENUM(Content)

    using QObject::QObject;

    Q_INVOKABLE [[nodiscard]] static PanelRules::Arrangement arrangement(AppPhase::Case phase, bool modelsReady);
    Q_INVOKABLE [[nodiscard]] static PanelRules::Content content(AppPhase::Case phase);
    // The title bar's logo and "Sign Out" button: shown once the user is signed in.
    Q_INVOKABLE [[nodiscard]] static bool showsAccountControls(AppPhase::Case phase);
    // "Sign In" needs both fields filled (a space counts) and no sign-in under way.
    Q_INVOKABLE [[nodiscard]] static bool canSignIn(AppPhase::Case phase, const QString &username, const QString &password);
    // "Raise Request" is refused only while a request is under way; the phone number is optional.
    Q_INVOKABLE [[nodiscard]] static bool canRaiseRequest(AppPhase::Case phase);
};
