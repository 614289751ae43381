#include "DesktopAPI.h"

#include "ComputerName.h"
#include "DeviceIdentity.h"
#include "InstallationSettings.h"
#include "NetworkReplyPtr.h"
#include "ServiceLog.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>
#include <memory>

namespace DesktopAPI
{
namespace
{

QUrl endpoint(const char *path)
{
    QUrl url = serviceBaseURL();
    url.setPath(url.path() + QLatin1StringView(path));
    return url;
}

using ReplyPtr = NetworkReplyPtr;

// Where a reply came from, for the log: without a query or user name that could carry a secret.
QString origin(const QNetworkReply &reply)
{
    return reply.url().toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

// A request body that can be read once only. When a connection drops, Qt's HTTP layer re-sends
// the request on a new one if it can rewind the body; this body refuses, so the request fails
// instead of reaching the service a second time.
class SingleUseBody : public QIODevice
{
public:
    explicit SingleUseBody(QByteArray data, QObject *parent)
        : QIODevice(parent)
        , m_data(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }

    [[nodiscard]] qint64 size() const override
    {
        return m_data.size();
    }
    bool reset() override
    {
        return !m_read && QIODevice::reset();
    }
    bool seek(qint64 position) override
    {
        return (!m_read || position == pos()) && QIODevice::seek(position);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, qint64(m_data.size()) - pos());
        if (count <= 0)
            return count == 0 ? 0 : -1;
        m_read = true;
        std::memcpy(data, m_data.constData() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char *, qint64) override
    {
        return -1;
    }

private:
    const QByteArray m_data;
    bool m_read = false;
};

// The refresh goes out alone on a connection of its own: a kept-alive connection that the
// service has meanwhile closed cannot swallow it.
QNetworkAccessManager &refreshSession()
{
    static QNetworkAccessManager *session = new QNetworkAccessManager;
    return *session;
}

QCoro::Task<ReplyPtr> postJson(const QUrl &url, QByteArray body, QString bearer = {}, bool sendOnce = false)
{
    if (!isSecure(url))
        throw DesktopAPIError::insecureAddress();
    QNetworkRequest request = makeRequest(url, bearer);
    request.setRawHeader("Content-Type", "application/json");
    ReplyPtr reply;
    if (sendOnce) {
        refreshSession().clearConnectionCache();
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        auto *device = new SingleUseBody(std::move(body), nullptr);
        reply.reset(refreshSession().post(request, device));
        device->setParent(reply.get());
    } else {
        reply.reset(sharedSession().post(request, body));
    }
    co_await reply.get();
    co_return reply;
}

struct Reply {
    ReplyPtr reply;
    // Null when the reply never became an HTTP response (no connection, time-out, TLS failure).
    std::optional<qint64> status;
    bool transportFailed = false;
};

// Qt files most HTTP error statuses as reply errors too (407 as a proxy error, 418 as an invalid
// operation, a redirect it does not follow as a redirect error): a reply with a status is decided by
// that status and its body, unless the exchange broke after the status line (a cut body, a time-out).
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

Reply inspect(ReplyPtr reply)
{
    Reply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        result.status = status.toLongLong();
    const QNetworkReply::NetworkError error = reply->error();
    result.transportFailed = error != QNetworkReply::NoError && (!result.status || exchangeBroke(error));
    result.reply = std::move(reply);
    return result;
}

QCoro::Task<AuthResponseBody> authenticateAt(const QUrl &url, QByteArray body, QString fallback, bool sendOnce)
{
    const Reply reply = inspect(co_await postJson(url, std::move(body), {}, sendOnce));
    if (reply.transportFailed || !reply.status) {
        qCWarning(quorvinexService).nospace().noquote() << "POST " << origin(*reply.reply) << " failed: " << reply.reply->errorString();
        throw DesktopAPIError::network();
    }
    const auto decoded = AuthResponseBody::fromJson(reply.reply->readAll());
    if (!decoded) {
        // The body is not logged: it may hold tokens.
        qCWarning(quorvinexService).nospace().noquote()
            << "The reply of POST " << origin(*reply.reply) << " (status " << *reply.status << ") is not the expected JSON";
        throw DesktopAPIError::decoding();
    }
    if (*reply.status == 200 && decoded->accessToken)
        co_return *decoded;
    throw DesktopAPIError::invalidCredentials(decoded->errorDescription.value_or(decoded->error.value_or(fallback)));
}

QByteArray refreshBody(const QString &refreshToken)
{
    return orderedJsonObject({{QStringLiteral("refresh_token"), refreshToken}});
}

} // namespace

bool isSecure(const QUrl &url)
{
    return url.isValid() && url.scheme().compare(QLatin1StringView("https"), Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
}

QNetworkRequest makeRequest(const QUrl &url, const QString &bearer)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (!bearer.isNull())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    return request;
}

QUrl serviceBaseURL()
{
    return InstallationSettings::current().serviceBaseURL;
}

const QUrl &authenticateURL()
{
    static const QUrl url = endpoint("/authenticate");
    return url;
}

const QUrl &refreshURL()
{
    static const QUrl url = endpoint("/refresh");
    return url;
}

const QUrl &registerDeviceURL()
{
    static const QUrl url = endpoint("/network/devices/register");
    return url;
}

const QUrl &devicesURL()
{
    static const QUrl url = endpoint("/network/devices");
    return url;
}

const QUrl &baseModelVersionURL()
{
    static const QUrl url = endpoint("/model/version/macos/gemma4-finetuned");
    return url;
}

const QUrl &visionModelVersionURL()
{
    static const QUrl url = endpoint("/model/version/macos/vision");
    return url;
}

QNetworkAccessManager &sharedSession()
{
    static QNetworkAccessManager *session = new QNetworkAccessManager;
    return *session;
}

QCoro::Task<AuthResponseBody> authenticate(QString username, QString password)
{
    // Bodies are built before the co_await: GCC 12 miscompiles brace-initialised temporaries there.
    QByteArray body = AuthRequestBody{username, password}.toJson();
    co_return co_await authenticateAt(authenticateURL(), std::move(body), QStringLiteral("Authentication failed."), false);
}

QCoro::Task<AuthResponseBody> refreshSession(QString refreshToken)
{
    QByteArray body = refreshBody(refreshToken);
    // A service that rotates refresh tokens may reject a second copy of this request and end the
    // session; a failed attempt is retried later by the caller instead.
    co_return co_await authenticateAt(refreshURL(), std::move(body), QStringLiteral("Refresh failed."), true);
}

QCoro::Task<DeviceRegisterResponseBody> registerDevice(QString accessToken, std::optional<QString> contactPhone)
{
    DeviceRegisterRequestBody body;
    body.deviceUUID = DeviceIdentity::deviceUUID();
    body.macAddress = DeviceIdentity::hardwareAddress();
    body.deviceName = computerDisplayName();
    body.platform = QStringLiteral("macos");
    if (contactPhone && !contactPhone->isEmpty())
        body.contactPhone = contactPhone;

    const Reply reply = inspect(co_await postJson(registerDeviceURL(), body.toJson(), accessToken));
    if (reply.transportFailed || !reply.status)
        qCWarning(quorvinexService).nospace().noquote() << "POST " << origin(*reply.reply) << " failed: " << reply.reply->errorString();
    if (reply.transportFailed)
        throw DesktopAPIError::network();
    if (!reply.status)
        throw DesktopAPIError::http(-1);
    if (*reply.status < 200 || *reply.status > 299)
        throw DesktopAPIError::http(*reply.status);
    const auto decoded = DeviceRegisterResponseBody::fromJson(reply.reply->readAll());
    if (!decoded) {
        qCWarning(quorvinexService).nospace().noquote()
            << "The reply of POST " << origin(*reply.reply) << " (status " << *reply.status << ") is not the expected JSON";
        throw DesktopAPIError::decoding();
    }
    co_return *decoded;
}

QCoro::Task<bool> isDeviceApproved(QString accessToken, qint64 deviceId)
{
    // Asked again and again while a pairing waits: its failures are debug lines.
    if (!isSecure(devicesURL())) {
        qCDebug(quorvinexService) << "Approval not checked: the service address is not https";
        co_return false;
    }
    ReplyPtr sent(sharedSession().get(makeRequest(devicesURL(), accessToken)));
    co_await sent.get();
    const Reply reply = inspect(std::move(sent));
    if (reply.transportFailed || reply.status != 200) {
        qCDebug(quorvinexService).nospace().noquote()
            << "GET " << origin(*reply.reply) << " answered no approval: status " << reply.status.value_or(-1)
            << (reply.transportFailed ? QStringLiteral(", ") + reply.reply->errorString() : QString());
        co_return false;
    }
    const auto decoded = ApprovedDevicesResponseBody::fromJson(reply.reply->readAll());
    if (!decoded) {
        qCDebug(quorvinexService).nospace().noquote() << "The reply of GET " << origin(*reply.reply) << " is not the expected JSON";
        co_return false;
    }
    for (const ApprovedDeviceSummary &device : decoded->devices) {
        if (device.id == deviceId)
            co_return true;
    }
    co_return false;
}

} // namespace DesktopAPI
