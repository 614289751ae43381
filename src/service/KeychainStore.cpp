/*
 * Reads and writes text secrets through libsecret's blocking calls. An item is addressed by the
 * fixed service name plus the account, and both functions pass that same pair with the same
 * schema, so what writeString stores is what readString finds. Text crosses the border as UTF-8
 * bytes, and libsecret's errors end here as log lines instead of reaching the caller.
 */
#include "service/KeychainStore.h"

#include "service/ServiceLog.h"

#include <QStringDecoder>

#include <libsecret/secret.h>

namespace KeychainStore
{
namespace
{

// Items are matched by attributes alone, whatever schema name stored them.
const SecretSchema &schema()
{
    // Static because its address is handed to libsecret on each call. The entry with the null name
    // ends the attribute list.
    static const SecretSchema value = {
        "com.quorvinex.desktop.auth",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return value;
}

} // namespace

std::optional<QString> readString(const QString &account)
{
    // Kept in a variable so that the pointer passed below stays valid during the call.
    const QByteArray accountBytes = account.toUtf8();
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(&schema(),
                                                            nullptr,
                                                            &error,
                                                            "service",
                                                            keychainService,
                                                            "account",
                                                            accountBytes.constData(),
                                                            nullptr);
    // A failed lookup sets the error; an item that does not exist gives a null value without one,
    // and so is not logged.
    if (error) {
        qCWarning(quorvinexService).nospace() << "Could not read the keychain item " << account << " (read as none): " << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    if (!value)
        return std::nullopt;
    gsize length = 0;
    // The bytes belong to `value`, so they must be decoded before the unref below. The length is
    // passed on, so the text does not end at an embedded zero byte.
    const gchar *bytes = secret_value_get(value, &length);
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(QByteArrayView(bytes, qsizetype(length)));
    // Asked only after the result has become a QString: the decoder converts at that moment, and
    // before it no error would be known.
    const bool valid = !decoder.hasError();
    secret_value_unref(value);
    if (!valid) {
        qCWarning(quorvinexService).nospace() << "The keychain item " << account << " is not UTF-8 text (read as none)";
        return std::nullopt;
    }
    return text;
}

// The caller is not told of a failure. As the old item is removed first, a failed store can leave
// the account with no item at all.
void writeString(const QString &account, const std::optional<QString> &value)
{
    const QByteArray accountBytes = account.toUtf8();
    GError *error = nullptr;
    // Finding nothing to remove is not an error, so the first write for an account logs nothing
    // here. A real failure is logged and the store is still tried.
    secret_password_clear_sync(&schema(), nullptr, &error, "service", keychainService, "account", accountBytes.constData(), nullptr);
    if (error)
        qCWarning(quorvinexService).nospace() << "Could not remove the keychain item " << account << ": " << error->message;
    // Also sets the pointer back to null, which the store call below needs before it may report
    // its own error.
    g_clear_error(&error);
    if (!value)
        return;
    const QByteArray bytes = value->toUtf8();
    SecretValue *secret = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    const QByteArray label = QByteArrayLiteral("Quorvinex Desktop (") + accountBytes + ')';
    secret_password_store_binary_sync(&schema(),
                                      SECRET_COLLECTION_DEFAULT,
                                      label.constData(),
                                      secret,
                                      nullptr,
                                      &error,
                                      "service",
                                      keychainService,
                                      "account",
                                      accountBytes.constData(),
                                      nullptr);
    // Releases this function's own reference, whether or not the store succeeded.
    secret_value_unref(secret);
    if (error)
        qCWarning(quorvinexService).nospace() << "Could not store the keychain item " << account << ": " << error->message;
    g_clear_error(&error);
}

} // namespace KeychainStore
