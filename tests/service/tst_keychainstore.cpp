#include "LogCapture.h"
#include "service/KeychainStore.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

// A secret as the Secret Service's methods take it: (session, parameters, value, content type).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType = u"text/plain"_s;
};

QDBusArgument &operator<<(QDBusArgument &argument, const Secret &secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Secret &secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

QDBusMessage callSecrets(const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.secrets"_s, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

const QString servicePath = u"/org/freedesktop/secrets"_s;
const QString serviceInterface = u"org.freedesktop.Secret.Service"_s;

// For a while, the user's default keyring is a new one, locked: made through GNOME Keyring's own
// interface, which takes a keyring's password without a prompt. The user's keyrings stay as they
// are; the default is given back, and the new keyring removed, on destruction.
class LockedDefaultKeyring
{
public:
    LockedDefaultKeyring()
    {
        const QDBusMessage session =
            callSecrets(servicePath, serviceInterface, u"OpenSession"_s, {u"plain"_s, QVariant::fromValue(QDBusVariant(QString()))});
        if (!succeeded(session))
            return;
        const Secret password{session.arguments().at(1).value<QDBusObjectPath>(), {}, "password"};
        const QDBusMessage made = callSecrets(
            servicePath,
            u"org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"_s,
            u"CreateWithMasterPassword"_s,
            {QVariantMap{{u"org.freedesktop.Secret.Collection.Label"_s, u"Quorvinex test, locked"_s}}, QVariant::fromValue(password)});
        if (!succeeded(made))
            return;
        m_collection = made.arguments().at(0).value<QDBusObjectPath>();
        const QDBusMessage previous = callSecrets(servicePath, serviceInterface, u"ReadAlias"_s, {u"default"_s});
        if (!succeeded(previous))
            return;
        m_previousDefault = previous.arguments().at(0).value<QDBusObjectPath>();
        if (!succeeded(callSecrets(servicePath, serviceInterface, u"SetAlias"_s, {u"default"_s, QVariant::fromValue(m_collection)})))
            return;
        m_aliasMoved = true;
        succeeded(callSecrets(servicePath, serviceInterface, u"Lock"_s, {QVariant::fromValue(QList<QDBusObjectPath>{m_collection})}));
    }

    ~LockedDefaultKeyring()
    {
        if (m_aliasMoved)
            callSecrets(servicePath, serviceInterface, u"SetAlias"_s, {u"default"_s, QVariant::fromValue(m_previousDefault)});
        if (!m_collection.path().isEmpty())
            callSecrets(m_collection.path(), u"org.freedesktop.Secret.Collection"_s, u"Delete"_s, {});
    }

    // Why the keyring could not be set up; empty when it was.
    [[nodiscard]] QString problem() const
    {
        return m_problem;
    }

private:
    bool succeeded(const QDBusMessage &reply)
    {
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        if (m_problem.isEmpty())
            m_problem = reply.errorMessage();
        return false;
    }

    QDBusObjectPath m_collection;
    QDBusObjectPath m_previousDefault;
    bool m_aliasMoved = false;
    QString m_problem;
};

} // namespace

Q_DECLARE_METATYPE(Secret)

// Runs against the real Secret Service of the session bus (scripts/test starts a private GNOME
// Keyring); no item of the user's own keyring is touched, since the session is a private one.
class KeychainStoreTest : public QObject
{
    Q_OBJECT

private:
    static std::optional<QString> read(QLatin1StringView account)
    {
        return KeychainStore::readString(account);
    }
    static void write(QLatin1StringView account, std::optional<QString> value)
    {
        KeychainStore::writeString(account, value);
    }

    // What another client of the Secret Service sees under our service and account.
    static QStringList itemsSeenBySecretTool(QLatin1StringView account)
    {
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("search"),
                    QStringLiteral("--all"),
                    QStringLiteral("service"),
                    QString::fromLatin1(KeychainStore::keychainService),
                    QStringLiteral("account"),
                    account});
        tool.waitForFinished();
        QStringList secrets;
        for (const QString &line : QString::fromUtf8(tool.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("secret = ")))
                secrets.append(line.mid(9));
        }
        return secrets;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qDBusRegisterMetaType<Secret>();
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a session bus with a Secret Service (scripts/test provides one)");
        write(KeychainStore::Account::access, QStringLiteral("probe"));
        if (read(KeychainStore::Account::access) != QStringLiteral("probe"))
            QFAIL("the Secret Service on this session bus does not store items");
    }

    void init()
    {
        for (auto account : {KeychainStore::Account::access, KeychainStore::Account::refresh, KeychainStore::Account::displayName})
            write(account, std::nullopt);
    }

    void deletingMissingItemIsQuiet()
    {
        write(KeychainStore::Account::refresh, std::nullopt);
        QCOMPARE(read(KeychainStore::Account::refresh), std::nullopt);
    }

    void writeReplaceDelete()
    {
        write(KeychainStore::Account::access, QStringLiteral("first"));
        write(KeychainStore::Account::access, QStringLiteral("second ✓ ünïcode"));
        QCOMPARE(read(KeychainStore::Account::access), QStringLiteral("second ✓ ünïcode"));
        QCOMPARE(itemsSeenBySecretTool(KeychainStore::Account::access), QStringList{QStringLiteral("second ✓ ünïcode")});

        write(KeychainStore::Account::access, std::nullopt);
        QCOMPARE(read(KeychainStore::Account::access), std::nullopt);
        QVERIFY(itemsSeenBySecretTool(KeychainStore::Account::access).isEmpty());
    }

    void emptyTextIsAValue()
    {
        write(KeychainStore::Account::displayName, QString());
        const auto value = read(KeychainStore::Account::displayName);
        QVERIFY(value.has_value());
        QCOMPARE(*value, QString());
    }

    void accountsAreIndependent()
    {
        write(KeychainStore::Account::access, QStringLiteral("a"));
        write(KeychainStore::Account::refresh, QStringLiteral("r"));
        write(KeychainStore::Account::displayName, QStringLiteral("d"));
        write(KeychainStore::Account::access, std::nullopt);
        QCOMPARE(read(KeychainStore::Account::access), std::nullopt);
        QCOMPARE(read(KeychainStore::Account::refresh), QStringLiteral("r"));
        QCOMPARE(read(KeychainStore::Account::displayName), QStringLiteral("d"));
    }

    void findsItemsStoredByOtherClients()
    {
        // An item made by another tool with only the service and account attributes is ours.
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("store"),
                    QStringLiteral("--label=x"),
                    QStringLiteral("service"),
                    QString::fromLatin1(KeychainStore::keychainService),
                    QStringLiteral("account"),
                    QStringLiteral("refresh")});
        tool.waitForStarted();
        tool.write("from-elsewhere");
        tool.closeWriteChannel();
        QVERIFY(tool.waitForFinished());
        QCOMPARE(read(KeychainStore::Account::refresh), QStringLiteral("from-elsewhere"));
    }

    // The default keyring is locked and no prompt can open it (there is no display for one): the
    // Secret Service refuses the new item. The value reads as none, and the refusal is a warning
    // that names the account and the service's reason, never the value.
    void refusedWriteIsLoggedWithoutTheValue()
    {
        // With a display of its own the session's keyring would ask a person for the password.
        if (qEnvironmentVariable("QUORVINEX_SESSION_DISPLAY") == u"keep"_s)
            QSKIP("The keyring's password prompt could open on this display and wait for a person.");
        {
            const LockedDefaultKeyring keyring;
            if (!keyring.problem().isEmpty())
                QSKIP(qPrintable(u"This Secret Service cannot lock a default keyring of its own here: "_s + keyring.problem()));
            const LogCapture log("quorvinex.service");

            write(KeychainStore::Account::access, u"token-never-logged"_s);
            QCOMPARE(read(KeychainStore::Account::access), std::nullopt);
            const QStringList warnings = log.warnings();
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.constFirst().startsWith(u"Could not store the keychain item \"access\": "_s),
                     qPrintable(warnings.constFirst()));
            QVERIFY(!warnings.constFirst().contains(u"token-never-logged"_s));
        }
        // The user's own default keyring is back.
        write(KeychainStore::Account::access, u"after"_s);
        QCOMPARE(read(KeychainStore::Account::access), u"after"_s);
    }
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "tst_keychainstore.moc"
