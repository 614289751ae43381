#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// Request and reply bodies of the service API. Request bodies keep their field order on the wire;
// reply decoding is strict: a required field that is missing, null or of the wrong type makes the
// whole body unreadable (nullopt), an optional one that is missing or null is absent.

struct AuthRequestBody {
    QString username;
    QString password;

    [[nodiscard]] QByteArray toJson() const;
};

struct AuthResponseBody {
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    std::optional<double> expiresIn;
    std::optional<QString> error;
    std::optional<QString> errorDescription;

    [[nodiscard]] static std::optional<AuthResponseBody> fromJson(const QByteArray &json);
};

struct DeviceRegisterRequestBody {
    QString deviceUUID;
    std::optional<QString> macAddress;
    QString deviceName;
    QString platform;
    std::optional<QString> linkedMobilePlatform;
    std::optional<QString> contactPhone;

    [[nodiscard]] QByteArray toJson() const;
};

struct DeviceRegisterResponseBody {
    qint64 id = 0;
    QString status;

    [[nodiscard]] static std::optional<DeviceRegisterResponseBody> fromJson(const QByteArray &json);
};

struct ApprovedDeviceSummary {
    qint64 id = 0;
    QString deviceName;
    QString platform;
    QString status;
    QString requestedAt;
};

struct ApprovedDevicesResponseBody {
    QList<ApprovedDeviceSummary> devices;

    [[nodiscard]] static std::optional<ApprovedDevicesResponseBody> fromJson(const QByteArray &json);
};

// A compact JSON object of string values in the given order; absent values leave their key out.
[[nodiscard]] QByteArray orderedJsonObject(const QList<std::pair<QString, std::optional<QString>>> &fields);
