/*
 * Builds the errors that the service calls throw. Each named factory fixes the kind and passes a
 * status or a text where that kind has one; the private constructor runs both through describe to
 * get the message for the base class, so kind and wording cannot drift apart.
 */
#include "service/DesktopAPIError.h"

namespace
{

// Only http uses `status`, and only the two kinds that return `text` use that; the others have a
// fixed sentence. Status 503 gives "The server returned an error (503)."
QString describe(DesktopAPIError::Kind kind, qint64 status, const QString &text)
{
    switch (kind) {
    case DesktopAPIError::Kind::invalidCredentials:
        return text;
    case DesktopAPIError::Kind::http:
        return QStringLiteral("The server returned an error (%1).").arg(status);
    case DesktopAPIError::Kind::network:
        return QStringLiteral("Couldn't reach the server. Check your connection.");
    case DesktopAPIError::Kind::decoding:
        return QStringLiteral("The server response could not be read.");
    case DesktopAPIError::Kind::insecureAddress:
        return QStringLiteral("The service address must start with https://. Nothing was sent.");
    case DesktopAPIError::Kind::certificateNotVerified:
        return text;
    }
    // Each kind returns above. A new kind needs its own case, as reaching this line is undefined
    // behaviour.
    Q_UNREACHABLE();
}

} // namespace

DesktopAPIError::DesktopAPIError(Kind kind, qint64 status, const QString &text)
    : QuorvinexError(describe(kind, status, text))
    , m_kind(kind)
    , m_status(status)
{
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

DesktopAPIError DesktopAPIError::certificateNotVerified(const QString &caFile, const QString &problem)
{
    QString text =
        QStringLiteral("The service's certificate could not be checked with the installation's CA file (%1, set as tls/extra_ca_file).")
            .arg(caFile);
    // Appended after arg has run, so a %1 inside the problem text stays as it is.
    if (!problem.isEmpty())
        text += QLatin1Char(' ') + problem;
    return {Kind::certificateNotVerified, 0, text};
}
