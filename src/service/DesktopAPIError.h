#pragma once

#include "errors/QuorvinexError.h"

// The failure of the service calls that throw; its message is shown to the user as it stands.
class DesktopAPIError : public QuorvinexError
{
public:
    // insecureAddress: the address is not https, so nothing was sent.
    enum class Kind { invalidCredentials, http, network, decoding, insecureAddress };

    [[nodiscard]] static DesktopAPIError invalidCredentials(const QString &message);
    [[nodiscard]] static DesktopAPIError http(qint64 status);
    [[nodiscard]] static DesktopAPIError network();
    [[nodiscard]] static DesktopAPIError decoding();
    [[nodiscard]] static DesktopAPIError insecureAddress();

    [[nodiscard]] Kind kind() const
    {
        return m_kind;
    }
    [[nodiscard]] qint64 status() const
    {
        return m_status;
    }

    bool operator==(const DesktopAPIError &other) const
    {
        return m_kind == other.m_kind && m_status == other.m_status && message() == other.message();
    }

private:
    DesktopAPIError(Kind kind, qint64 status, const QString &text);

    Kind m_kind;
    qint64 m_status;
};
