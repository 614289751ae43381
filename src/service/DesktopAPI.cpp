#include "service/DesktopAPI.h"

#include "service/ComputerName.h"
#include "service/DeviceIdentity.h"
#include "service/InstallationSettings.h"
#include "service/NetworkReplyPtr.h"
#include "service/ReplyOutcome.h"
#include "service/ServiceLog.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>
#include <memory>
#include <optional>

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
QNetworkAccessManager &refreshNetwork()
{
    static QNetworkAccessManager *network = new QNetworkAccessManager;
    return *network;
}

constexpr int maxRedirects = 10;

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(443) == b.port(443);
}

// The next request of a redirect that stays within the service's origin, or none: a 3xx without
// a Location, or to another origin, is an answer to read like any other. (Qt's own following drops
// the body of a 3xx without a Location, and the service answers some sign-ins that way.) As Qt
// does, 301, 302 and 303 turn a POST into a GET without a body.
std::optional<QNetworkRequest> redirection(const QNetworkReply &reply, QByteArray &verb, QByteArray &body)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QUrl location = reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (status < 300 || status > 399 || location.isEmpty())
        return std::nullopt;
    const QUrl target = reply.request().url().resolved(location);
    if (!sameOrigin(target, reply.request().url()))
        return std::nullopt;
    QNetworkRequest next = reply.request();
    next.setUrl(target);
    if (verb == "POST" && status != 307 && status != 308) {
        verb = "GET";
        body.clear();
        // What the POST said of its body (Qt adds its length to the request) goes with it.
        next.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        next.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
    }
    return next;
}

// A failed exchange: the network's, unless the TLS handshake failed while the installation checks
// the service with a CA file of its own, which is then the first thing to look at.
DesktopAPIError transportError(const QNetworkReply &reply)
{
    const InstallationSettings &settings = InstallationSettings::current();
    if (reply.error() == QNetworkReply::SslHandshakeFailedError && !settings.extraCAFile.isEmpty())
        return DesktopAPIError::certificateNotVerified(settings.extraCAFile, InstallationSettings::extraCAFileProblem());
    return DesktopAPIError::network();
}

// Sends the request, following redirects within the service's origin (see redirection()).
QCoro::Task<ReplyPtr> send(QNetworkRequest request, QByteArray verb, QByteArray body)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (int hop = 0;; ++hop) {
        ReplyPtr reply(verb == "GET" ? sharedNetwork().get(request) : sharedNetwork().sendCustomRequest(request, verb, body));
        co_await reply.get();
        std::optional<QNetworkRequest> next = hop < maxRedirects ? redirection(*reply, verb, body) : std::nullopt;
        if (!next)
            co_return reply;
        request = *next;
    }
}

QCoro::Task<ReplyPtr> postJson(const QUrl &url, QByteArray body, QString bearer = {}, bool sendOnce = false)
{
    if (!isSecure(url))
        throw DesktopAPIError::insecureAddress();
    QNetworkRequest request = makeRequest(url, bearer);
    request.setRawHeader("Content-Type", "application/json");
    if (!sendOnce)
        co_return co_await send(request, "POST", std::move(body));
    // Sent once only: not again on a new connection, nor to a redirect's target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    refreshNetwork().clearConnectionCache();
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    auto *device = new SingleUseBody(std::move(body), nullptr);
    ReplyPtr reply(refreshNetwork().post(request, device));
    device->setParent(reply.get());
    co_await reply.get();
    co_return reply;
}

QCoro::Task<AuthResponseBody> authenticateAt(const QUrl &url, QByteArray body, QString fallback, bool sendOnce)
{
    const ReplyPtr reply = co_await postJson(url, std::move(body), {}, sendOnce);
    const ReplyOutcome outcome = ReplyOutcome::of(*reply);
    if (outcome.transportFailed || !outcome.status) {
        qCWarning(quorvinexService).nospace().noquote() << "POST " << origin(*reply) << " failed: " << reply->errorString();
        throw transportError(*reply);
    }
    const auto decoded = AuthResponseBody::fromJson(reply->readAll());
    if (!decoded) {
        // The body is not logged: it may hold tokens.
        qCWarning(quorvinexService).nospace().noquote()
            << "The reply of POST " << origin(*reply) << " (status " << *outcome.status << ") is not the expected JSON";
        throw DesktopAPIError::decoding();
    }
    if (*outcome.status == 200 && decoded->accessToken)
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

QNetworkAccessManager &sharedNetwork()
{
    static QNetworkAccessManager *network = new QNetworkAccessManager;
    return *network;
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
    body.deviceName = ComputerName::instance().displayName();
    body.platform = QStringLiteral("macos");
    if (contactPhone && !contactPhone->isEmpty())
        body.contactPhone = contactPhone;

    const ReplyPtr reply = co_await postJson(registerDeviceURL(), body.toJson(), accessToken);
    const ReplyOutcome outcome = ReplyOutcome::of(*reply);
    if (outcome.transportFailed || !outcome.status)
        qCWarning(quorvinexService).nospace().noquote() << "POST " << origin(*reply) << " failed: " << reply->errorString();
    if (outcome.transportFailed)
        throw transportError(*reply);
    if (!outcome.status)
        throw DesktopAPIError::http(-1);
    if (!outcome.isSuccess())
        throw DesktopAPIError::http(*outcome.status);
    const auto decoded = DeviceRegisterResponseBody::fromJson(reply->readAll());
    if (!decoded) {
        qCWarning(quorvinexService).nospace().noquote()
            << "The reply of POST " << origin(*reply) << " (status " << *outcome.status << ") is not the expected JSON";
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
    const ReplyPtr reply = co_await send(makeRequest(devicesURL(), accessToken), "GET", {});
    const ReplyOutcome outcome = ReplyOutcome::of(*reply);
    if (outcome.transportFailed || outcome.status != 200) {
        qCDebug(quorvinexService).nospace().noquote()
            << "GET " << origin(*reply) << " answered no approval: status " << outcome.status.value_or(-1)
            << (outcome.transportFailed ? QStringLiteral(", ") + reply->errorString() : QString());
        co_return false;
    }
    const auto decoded = ApprovedDevicesResponseBody::fromJson(reply->readAll());
    if (!decoded) {
        qCDebug(quorvinexService).nospace().noquote() << "The reply of GET " << origin(*reply) << " is not the expected JSON";
        co_return false;
    }
    for (const ApprovedDeviceSummary &device : decoded->devices) {
        if (device.id == deviceId)
            co_return true;
    }
    co_return false;
}

} // namespace DesktopAPI
