#pragma once

#include "errors/QuorvinexError.h"

// The failure of the service calls that throw; its message is shown to the user as it stands.
class DesktopAPIError : public QuorvinexError
{
public:
    // insecureAddress: the address is not https, so nothing was sent. certificateNotVerified: the
    // TLS handshake failed while the installation names a CA file of its own to check the service by.
    enum class Kind { invalidCredentials, http, network, decoding, insecureAddress, certificateNotVerified };

    [[nodiscard]] static DesktopAPIError invalidCredentials(const QString &message);
    [[nodiscard]] static DesktopAPIError http(qint64 status);
    [[nodiscard]] static DesktopAPIError network();
    [[nodiscard]] static DesktopAPIError decoding();
    [[nodiscard]] static DesktopAPIError insecureAddress();
    // `problem`: why the CA file gave no certificate, or empty.
    [[nodiscard]] static DesktopAPIError certificateNotVerified(const QString &caFile, const QString &problem);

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
