#include "DesktopAPIError.h"

DesktopAPIError::DesktopAPIError(Kind kind, qint64 status, const QString &text)
    : m_kind(kind)
    , m_status(status)
    , m_text(text)
{
    m_what = message().toUtf8();
}

DesktopAPIError DesktopAPIError::invalidCredentials(const QString &message)
{
    return {Kind::invalidCredentials, 0, message};
}

DesktopAPIError DesktopAPIError::http(qint64 status)
{
    return {Kind::http, status, {}};
}

DesktopAPIError DesktopAPIError::network()
{
    return {Kind::network, 0, {}};
}

DesktopAPIError DesktopAPIError::decoding()
{
    return {Kind::decoding, 0, {}};
}

DesktopAPIError DesktopAPIError::insecureAddress()
{
    return {Kind::insecureAddress, 0, {}};
}

QString DesktopAPIError::message() const
{
    switch (m_kind) {
    case Kind::invalidCredentials:
        return m_text;
    case Kind::http:
        return QStringLiteral("The server returned an error (%1).").arg(m_status);
    case Kind::network:
        return QStringLiteral("Couldn't reach the server. Check your connection.");
    case Kind::decoding:
        return QStringLiteral("The server response could not be read.");
    case Kind::insecureAddress:
        return QStringLiteral("The service address must start with https://. Nothing was sent.");
    }
    Q_UNREACHABLE();
}
