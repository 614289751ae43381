#pragma once

#include <QObject>
#include <QString>

// The session and pairing phase that decides what the window shows. A value: equal when the
// cases are equal and, for the two failures, their texts too.
class AppPhase
{
    Q_GADGET
    /// Which case this is.
    Q_PROPERTY(AppPhase::Case value READ value CONSTANT)
    /// The text shown for authFailed and requestFailed; empty otherwise.
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    // Capitalised because QML only reads enumerators that begin with a capital letter.
    enum class Case { AuthFailed, RequestFailed, SignedOut, Authenticating, ReadyToRequest, Requesting, PendingApproval, Approved };
    Q_ENUM(Case)

    AppPhase() = default;

    [[nodiscard]] static AppPhase authFailed(const QString &message)
    {
        return {Case::AuthFailed, message};
    }
    [[nodiscard]] static AppPhase requestFailed(const QString &message)
    {
        return {Case::RequestFailed, message};
    }
    [[nodiscard]] static AppPhase signedOut()
    {
        return {Case::SignedOut, {}};
    }
    [[nodiscard]] static AppPhase authenticating()
    {
        return {Case::Authenticating, {}};
    }
    [[nodiscard]] static AppPhase readyToRequest()
    {
        return {Case::ReadyToRequest, {}};
    }
    [[nodiscard]] static AppPhase requesting()
    {
        return {Case::Requesting, {}};
    }
    [[nodiscard]] static AppPhase pendingApproval()
    {
        return {Case::PendingApproval, {}};
    }
    [[nodiscard]] static AppPhase approved()
    {
        return {Case::Approved, {}};
    }

    [[nodiscard]] Case value() const
    {
        return m_value;
    }
    [[nodiscard]] QString message() const
    {
        return m_message;
    }

    friend bool operator==(const AppPhase &, const AppPhase &) = default;

private:
    AppPhase(Case value, QString message)
        : m_value(value)
        , m_message(std::move(message))
    {
    }

    Case m_value = Case::SignedOut;
    QString m_message;
};

QDebug operator<<(QDebug debug, const AppPhase &phase);
