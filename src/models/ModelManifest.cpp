/*
 * Turns the manifest's JSON bytes into a ModelManifest, or into one sentence saying why that
 * failed. fromJson first checks that the bytes parse and hold an object, then hands the object to
 * a Reader, whose methods each check one key and fill one field. The first of them to return false
 * ends the reading, and the text it left in the Reader becomes the caller's error. File names and
 * sizes are not compared with each other here.
 */
#include "models/ModelManifest.h"

#include "service/JsonWholeNumber.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{

// Whenever a reading method returns false it has set m_error, so error() then holds the reason.
class Reader
{
public:
    explicit Reader(const QJsonObject &object)
        : m_object(object)
    {
    }

    [[nodiscard]] const QString &error() const
    {
        return m_error;
    }

    bool string(QLatin1StringView key, QString &out)
    {
        const QJsonValue value = present(key);
        if (value.isUndefined())
            return false;
        if (!value.isString())
            return wrongType(key, "a text");
        out = value.toString();
        return true;
    }

    // A missing or null key succeeds and leaves out untouched; a value of another type, such as 7,
    // still fails.
    bool optionalString(QLatin1StringView key, std::optional<QString> &out)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return true;
        if (!value.isString())
            return wrongType(key, "a text");
        out = value.toString();
        return true;
    }

    bool strings(QLatin1StringView key, QStringList &out)
    {
        const QJsonValue value = present(key);
        if (value.isUndefined())
            return false;
        if (!value.isArray())
            return wrongType(key, "a list of texts");
        // Items are appended as they are checked: for ["a", 5] out already holds "a" when the call
        // fails, which is harmless because fromJson then drops the whole manifest. An empty list
        // passes.
        for (const QJsonValue item : value.toArray()) {
            if (!item.isString())
                return wrongType(key, "a list of texts");
            out.append(item.toString());
        }
        return true;
    }

    bool sizes(QLatin1StringView key, QHash<QString, qint64> &out)
    {
        const QJsonValue value = present(key);
        if (value.isUndefined())
            return false;
        if (!value.isObject())
            return wrongType(key, "an object of whole numbers");
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // One entry that is not a whole number fails the entire object.
            const std::optional<qint64> size = jsonWholeNumber(it.value());
            if (!size)
                return wrongType(key, "an object of whole numbers");
            out.insert(it.key(), *size);
        }
        return true;
    }

    bool integer(QLatin1StringView key, qint64 &out)
    {
        const QJsonValue value = present(key);
        if (value.isUndefined())
            return false;
        const std::optional<qint64> number = jsonWholeNumber(value);
        if (!number)
            return wrongType(key, "a whole number");
        out = *number;
        return true;
    }

private:
    // Undefined (with the error set) when the key is missing or null.
    QJsonValue present(QLatin1StringView key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull()) {
            m_error = QStringLiteral("The model info could not be read: \"%1\" is missing.").arg(key);
            return QJsonValue(QJsonValue::Undefined);
        }
        return value;
    }

    // Returns false so that a caller can record the error and fail in one statement.
    bool wrongType(QLatin1StringView key, const char *expected)
    {
        m_error = QStringLiteral("The model info could not be read: \"%1\" is not %2.").arg(key, QLatin1StringView(expected));
        return false;
    }

    QJsonObject m_object;
    QString m_error;
};

} // namespace

std::optional<ModelManifest> ModelManifest::fromJson(const QByteArray &json, QString *error)
{
    // With a null error, the default, the reason is dropped and only nullopt reports the failure.
    auto fail = [error](const QString &text) -> std::optional<ModelManifest> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("The model info could not be read: %1.").arg(parseError.errorString()));
    // Valid JSON can still be an array, which has no keys to read.
    if (!document.isObject())
        return fail(QStringLiteral("The model info could not be read: it is not a JSON object."));

    Reader reader(document.object());
    ModelManifest manifest;
    // The && chain stops at the first failure, so the order here decides which key is reported:
    // with both version and files missing, the message names only version.
    const bool readable = reader.string(QLatin1StringView("version"), manifest.version)
        && reader.string(QLatin1StringView("model_type"), manifest.modelType)
        && reader.optionalString(QLatin1StringView("display_name"), manifest.displayName)
        && reader.string(QLatin1StringView("format"), manifest.format) && reader.string(QLatin1StringView("base_url"), manifest.baseURL)
        && reader.strings(QLatin1StringView("files"), manifest.files) && reader.sizes(QLatin1StringView("file_sizes"), manifest.fileSizes)
        && reader.integer(QLatin1StringView("total_size_bytes"), manifest.totalSizeBytes);
    if (!readable)
        return fail(reader.error());
    return manifest;
}
