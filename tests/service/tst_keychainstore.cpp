#include "KeychainStore.h"

#include <QProcess>
#include <QTest>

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
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "tst_keychainstore.moc"
