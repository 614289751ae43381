#include "service/ReplyOutcome.h"

#include <QNetworkReply>

namespace
{

// Qt files most HTTP error statuses as reply errors too (407 as a proxy error, 418 as an invalid
// operation, a redirect it does not follow as a redirect error): a reply with a status is decided by
// that status and its body, unless the exchange broke after the status line.
bool exchangeBroke(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        return false;
    }
}

} // namespace

ReplyOutcome ReplyOutcome::of(const QNetworkReply &reply)
{
    ReplyOutcome outcome;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        outcome.status = status.toInt();
    const QNetworkReply::NetworkError error = reply.error();
    // Qt files no successful status as an error, so an error beside one is the exchange breaking.
    outcome.transportFailed = error != QNetworkReply::NoError && (!outcome.status || outcome.isSuccess() || exchangeBroke(error));
    outcome.timedOut = error == QNetworkReply::OperationCanceledError;
    return outcome;
}
