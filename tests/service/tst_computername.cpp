// The computer's name against a hostnamed of the test's own on a private bus, standing in for the
// system bus: the pretty name is asked without waiting, and a rename shows at once.
#include "service/ComputerName.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// The part of systemd-hostnamed that the program reads.
class FakeHostnamed : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.hostname1")
    Q_PROPERTY(QString PrettyHostname READ prettyHostname)

public:
    explicit FakeHostnamed(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }

    [[nodiscard]] QString prettyHostname() const
    {
        return m_prettyName;
    }

    // Renames the computer and says so, as hostnamed does.
    void rename(const QString &name)
    {
        m_prettyName = name;
        QDBusMessage changed =
            QDBusMessage::createSignal(u"/org/freedesktop/hostname1"_s, u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s);
        changed << u"org.freedesktop.hostname1"_s << QVariantMap{{u"PrettyHostname"_s, name}} << QStringList();
        m_bus.send(changed);
    }

private:
    QDBusConnection m_bus;
    QString m_prettyName = u"Ada's Workstation"_s;
};

class ComputerNameTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        if (address.isEmpty())
            QSKIP("No private bus: run inside scripts/session.");
        // Before anything opens the system bus: the program's reads go to the private one.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    }

    void followsHostnamed()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(qgetenv("DBUS_SESSION_BUS_ADDRESS")), u"hostnamed"_s);
        FakeHostnamed hostnamed(bus);
        QVERIFY(bus.registerObject(u"/org/freedesktop/hostname1"_s, &hostnamed, QDBusConnection::ExportAllProperties));
        QVERIFY(bus.registerService(u"org.freedesktop.hostname1"_s));

        // Until hostnamed answers, the network host name serves: the first read does not wait.
        ComputerName &name = ComputerName::instance();
        QCOMPARE(name.displayName(), QSysInfo::machineHostName());
        QTRY_COMPARE_WITH_TIMEOUT(name.displayName(), u"Ada's Workstation"_s, 30000);

        QSignalSpy changes(&name, &ComputerName::displayNameChanged);
        hostnamed.rename(u"Studio Tower"_s);
        QTRY_COMPARE_WITH_TIMEOUT(name.displayName(), u"Studio Tower"_s, 30000);
        QCOMPARE(changes.size(), 1);

        // An empty pretty name gives way to the host name again.
        hostnamed.rename(QString());
        QTRY_COMPARE_WITH_TIMEOUT(name.displayName(), QSysInfo::machineHostName(), 30000);
    }
};

QTEST_GUILESS_MAIN(ComputerNameTest)
#include "tst_computername.moc"
