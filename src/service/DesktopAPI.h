#pragma once

#include "service/DesktopAPIBodies.h"
#include "service/DesktopAPIError.h"

#include <QCoroTask>
#include <QNetworkRequest>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

// The client side of the service's HTTP API. Stateless apart from the endpoint URLs, which are
// formed from the installation's base URL on first use; tokens come from the caller on every call.
// The throwing operations fail with DesktopAPIError.
namespace DesktopAPI
{

[[nodiscard]] QUrl serviceBaseURL();
[[nodiscard]] const QUrl &authenticateURL();
[[nodiscard]] const QUrl &refreshURL();
[[nodiscard]] const QUrl &registerDeviceURL();
[[nodiscard]] const QUrl &devicesURL();
[[nodiscard]] const QUrl &baseModelVersionURL();
[[nodiscard]] const QUrl &visionModelVersionURL();

inline constexpr int requestTimeoutMs = 60'000;

// Tokens and passwords travel only over TLS: every address they are sent to must be https.
[[nodiscard]] bool isSecure(const QUrl &url);
// A request with the service's time-out that follows redirects only within its own origin, so
// the bearer token (added when given) never reaches another host.
[[nodiscard]] QNetworkRequest makeRequest(const QUrl &url, const QString &bearer = {});

// The process-wide network access shared by every call of this namespace (main thread).
[[nodiscard]] QNetworkAccessManager &sharedNetwork();

QCoro::Task<AuthResponseBody> authenticate(QString username, QString password);
QCoro::Task<AuthResponseBody> refreshSession(QString refreshToken);
QCoro::Task<DeviceRegisterResponseBody> registerDevice(QString accessToken, std::optional<QString> contactPhone);
// Never fails: every failure answers false.
QCoro::Task<bool> isDeviceApproved(QString accessToken, qint64 deviceId);

} // namespace DesktopAPI
