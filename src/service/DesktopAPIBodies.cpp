/*
 * Turns request structs into JSON bytes and reply bytes into structs. Each fromJson goes the same
 * way: parseObject checks the document, the read helpers check one field at a time and write it
 * into a local body, and the first mismatch returns nullopt, so a half-filled body never leaves.
 * The toJson methods pass their fields as a list to orderedJsonObject, which writes the text
 * itself. Reply keys that are not asked for are ignored, so a reply may gain fields without
 * breaking the decoding.
 */
#include "service/DesktopAPIBodies.h"

#include "service/JsonWholeNumber.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{

std::optional<QJsonObject> parseObject(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON is not enough: a top-level array such as [1] parses without error and is refused
    // here.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Reads an optional string: absent or null is fine, any other type spoils the body.
bool readOptionalString(const QJsonObject &object, QLatin1StringView key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// Required string: an absent key reads as an undefined value, so it fails the same type test as
// null or a number. `out` is written only on success.
bool readString(const QJsonObject &object, QLatin1StringView key, QString &out)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool readInt64(const QJsonObject &object, QLatin1StringView key, qint64 &out)
{
    const std::optional<qint64> number = jsonWholeNumber(object.value(key));
    if (!number)
        return false;
    out = *number;
    return true;
}

// Lets Qt do the quoting and escaping. QJsonDocument holds an array or an object at its top, so
// the string is wrapped in a one-element array and the brackets are cut off: ab becomes ["ab"], 6
// bytes, of which the middle 4 are "ab" with its quotes.
QByteArray jsonString(const QString &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

// Written by hand because QJsonObject sorts its keys and would lose the caller's order.
QByteArray orderedJsonObject(const QList<std::pair<QString, std::optional<QString>>> &fields)
{
    QByteArray out("{");
    for (const auto &[key, value] : fields) {
        if (!value)
            continue;
        // Tests what has been written, not the position in the list: when the first field is
        // absent, the next one must still come without a leading comma.
        if (out.size() > 1)
            out += ',';
        out += jsonString(key) + ':' + jsonString(*value);
    }
    out += '}';
    return out;
}

QByteArray AuthRequestBody::toJson() const
{
    return orderedJsonObject({{QStringLiteral("username"), username}, {QStringLiteral("password"), password}});
}

std::optional<AuthResponseBody> AuthResponseBody::fromJson(const QByteArray &json)
{
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    AuthResponseBody body;
    if (!readOptionalString(*object, QLatin1StringView("access_token"), body.accessToken)
        || !readOptionalString(*object, QLatin1StringView("refresh_token"), body.refreshToken)
        || !readOptionalString(*object, QLatin1StringView("error"), body.error)
        || !readOptionalString(*object, QLatin1StringView("error_description"), body.errorDescription))
        return std::nullopt;
    // Read by hand since it is an optional number: absent or null leaves it unset, while a string
    // such as "3600" spoils the whole body.
    const QJsonValue expiresIn = object->value(QLatin1StringView("expires_in"));
    if (expiresIn.isDouble())
        body.expiresIn = expiresIn.toDouble();
    else if (!expiresIn.isUndefined() && !expiresIn.isNull())
        return std::nullopt;
    return body;
}

QByteArray DeviceRegisterRequestBody::toJson() const
{
    return orderedJsonObject({
        {QStringLiteral("device_uuid"), deviceUUID},
        {QStringLiteral("mac_address"), macAddress},
        {QStringLiteral("device_name"), deviceName},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("linked_mobile_platform"), linkedMobilePlatform},
        {QStringLiteral("contact_phone"), contactPhone},
    });
}

std::optional<DeviceRegisterResponseBody> DeviceRegisterResponseBody::fromJson(const QByteArray &json)
{
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    DeviceRegisterResponseBody body;
    if (!readInt64(*object, QLatin1StringView("id"), body.id) || !readString(*object, QLatin1StringView("status"), body.status))
        return std::nullopt;
    return body;
}

std::optional<ApprovedDevicesResponseBody> ApprovedDevicesResponseBody::fromJson(const QByteArray &json)
{
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    const QJsonValue devices = object->value(QLatin1StringView("devices"));
    // An empty array passes and gives an empty list; a missing key does not.
    if (!devices.isArray())
        return std::nullopt;
    ApprovedDevicesResponseBody body;
    const QJsonArray array = devices.toArray();
    body.devices.reserve(array.size());
    for (const QJsonValue element : array) {
        // One bad element discards the whole list, so a caller never sees a list with entries
        // silently dropped.
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject device = element.toObject();
        ApprovedDeviceSummary summary;
        if (!readInt64(device, QLatin1StringView("id"), summary.id)
            || !readString(device, QLatin1StringView("device_name"), summary.deviceName)
            || !readString(device, QLatin1StringView("platform"), summary.platform)
            || !readString(device, QLatin1StringView("status"), summary.status)
            || !readString(device, QLatin1StringView("requested_at"), summary.requestedAt))
            return std::nullopt;
        body.devices.append(summary);
    }
    return body;
}
