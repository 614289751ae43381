#include "DesktopAPI.h"

#include "ComputerName.h"
#include "DeviceIdentity.h"
#include "InstallationSettings.h"
#include "NetworkReplyPtr.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace DesktopAPI {
namespace {

QUrl endpoint(const char *path)
{
    QUrl url = serviceBaseURL();
    url.setPath(url.path() + QLatin1StringView(path));
    return url;
}

using ReplyPtr = NetworkReplyPtr;

QNetworkRequest makeRequest(const QUrl &url, const QString &bearer = {})
{
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    if (!bearer.isNull())
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    return request;
}

QCoro::Task<ReplyPtr> postJson(const QUrl &url, QByteArray body, QString bearer = {})
{
    QNetworkRequest request = makeRequest(url, bearer);
    request.setRawHeader("Content-Type", "application/json");
    ReplyPtr reply(sharedSession().post(request, body));
    co_await reply.get();
    co_return reply;
}

struct Reply {
    ReplyPtr reply;
    // Null when the reply never became an HTTP response (no connection, time-out, TLS failure).
    std::optional<qint64> status;
    bool transportFailed = false;
};

Reply inspect(ReplyPtr reply)
{
    Reply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        result.status = status.toLongLong();
    // Qt reports HTTP error statuses as reply errors too (codes 201-299 and 401-499, and 400 as an
    // invalid protocol operation); every other error means the exchange itself broke, even after a
    // status line (a dropped body, a time-out).
    const int error = reply->error();
    const bool statusError = (error >= 201 && error <= 299) || (error >= 401 && error <= 499)
        || (error == QNetworkReply::ProtocolInvalidOperationError && result.status == 400);
    result.transportFailed = error != QNetworkReply::NoError && !statusError;
    result.reply = std::move(reply);
    return result;
}

QCoro::Task<AuthResponseBody> authenticateAt(const QUrl &url, QByteArray body, QString fallback)
{
    const Reply reply = inspect(co_await postJson(url, std::move(body)));
    if (reply.transportFailed || !reply.status)
        throw DesktopAPIError::network();
    const auto decoded = AuthResponseBody::fromJson(reply.reply->readAll());
    if (!decoded)
        throw DesktopAPIError::decoding();
    if (*reply.status == 200 && decoded->accessToken)
        co_return *decoded;
    throw DesktopAPIError::invalidCredentials(decoded->errorDescription.value_or(decoded->error.value_or(fallback)));
}

QByteArray refreshBody(const QString &refreshToken)
{
    return orderedJsonObject({{QStringLiteral("refresh_token"), refreshToken}});
}

} // namespace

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
    co_return co_await authenticateAt(authenticateURL(), std::move(body), QStringLiteral("Authentication failed."));
}

QCoro::Task<AuthResponseBody> refreshSession(QString refreshToken)
{
    QByteArray body = refreshBody(refreshToken);
    co_return co_await authenticateAt(refreshURL(), std::move(body), QStringLiteral("Refresh failed."));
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
    if (reply.transportFailed)
        throw DesktopAPIError::network();
    if (!reply.status)
        throw DesktopAPIError::http(-1);
    if (*reply.status < 200 || *reply.status > 299)
        throw DesktopAPIError::http(*reply.status);
    const auto decoded = DeviceRegisterResponseBody::fromJson(reply.reply->readAll());
    if (!decoded)
        throw DesktopAPIError::decoding();
    co_return *decoded;
}

QCoro::Task<bool> isDeviceApproved(QString accessToken, qint64 deviceId)
{
    ReplyPtr sent(sharedSession().get(makeRequest(devicesURL(), accessToken)));
    co_await sent.get();
    const Reply reply = inspect(std::move(sent));
    if (reply.transportFailed || reply.status != 200)
        co_return false;
    const auto decoded = ApprovedDevicesResponseBody::fromJson(reply.reply->readAll());
    if (!decoded)
        co_return false;
    for (const ApprovedDeviceSummary &device : decoded->devices) {
        if (device.id == deviceId)
            co_return true;
    }
    co_return false;
}

} // namespace DesktopAPI
