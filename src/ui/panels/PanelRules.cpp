/*
 * Maps the app phase to the panel's layout, its content and the controls that are usable. The
 * functions are static and keep no state, so a view gets a new answer only by asking again with
 * new arguments. The two switches have no default, which lets a compiler warn about an unhandled
 * phase; the returns after them cover a value outside the enumerators.
 */
#include "ui/panels/PanelRules.h"

using Phase = AppPhase::Case;

PanelRules::Arrangement PanelRules::arrangement(AppPhase::Case phase, bool modelsReady)
{
    switch (phase) {
    case Phase::Approved:
        // The models matter in this phase alone; until they are ready the approved screen stays in
        // one column.
        return modelsReady ? Arrangement::Dashboard : Arrangement::SingleColumn;
    case Phase::ReadyToRequest:
    case Phase::Requesting:
    case Phase::RequestFailed:
    case Phase::PendingApproval:
        return Arrangement::TwoColumn;
    case Phase::SignedOut:
    case Phase::Authenticating:
    case Phase::AuthFailed:
        return Arrangement::SingleColumn;
    }
    return Arrangement::SingleColumn;
}

PanelRules::Content PanelRules::content(AppPhase::Case phase)
{
    switch (phase) {
    case Phase::AuthFailed:
    case Phase::SignedOut:
    case Phase::Authenticating:
        return Content::SignIn;
    case Phase::RequestFailed:
    case Phase::ReadyToRequest:
    case Phase::Requesting:
        return Content::Pairing;
    case Phase::PendingApproval:
        return Content::Waiting;
    case Phase::Approved:
        return Content::Approved;
    }
    return Content::SignIn;
}

bool PanelRules::showsAccountControls(AppPhase::Case phase)
{
    // Derived from content(), so a phase moved to or from the sign-in screen takes these controls
    // along.
    return content(phase) != Content::SignIn;
}

bool PanelRules::canSignIn(AppPhase::Case phase, const QString &username, const QString &password)
{
    return phase != Phase::Authenticating && !username.isEmpty() && !password.isEmpty();
}

bool PanelRules::canRaiseRequest(AppPhase::Case phase)
{
    return phase != Phase::Requesting;
}
