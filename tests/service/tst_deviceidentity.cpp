/*
 * Checks that the device UUID is created once and kept in QSettings, and that the hardware address
 * comes from a suitable interface or, failing that, from the start of that UUID.
 */
#include "service/DeviceIdentity.h"

#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using Interfaces = QList<DeviceIdentity::Interface>;

class DeviceIdentityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
    }

    void init()
    {
        // Each test and row starts without a stored UUID, so none depends on what an earlier one
        // left.
        QSettings().remove(DeviceIdentity::deviceUUIDKey);
    }

    void uuidIsCreatedOnceAndStored()
    {
        const QString first = DeviceIdentity::deviceUUID();
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")).match(first).hasMatch());
        QCOMPARE(DeviceIdentity::deviceUUID(), first);
        QCOMPARE(QSettings().value(DeviceIdentity::deviceUUIDKey).toString(), first);
    }

    void storedValueIsReturnedUnchanged()
    {
        QSettings().setValue(DeviceIdentity::deviceUUIDKey, QStringLiteral("abc"));
        QCOMPARE(DeviceIdentity::deviceUUID(), QStringLiteral("abc"));
        // The fallback takes the first eight characters of the stored value; "abc" is shorter and
        // is used whole.
        QCOMPARE(DeviceIdentity::hardwareAddress(Interfaces{}), QStringLiteral("unknown-abc"));
    }

    void hardwareAddress_data()
    {
        QTest::addColumn<Interfaces>("interfaces");
        QTest::addColumn<QString>("expected");

        const QByteArray mac = QByteArray::fromHex("0a1b2c3d4e5f");
        // The first entry is ruled out by its second flag and the next by its first flag being
        // false. The third fits and wins over the equally fitting fourth.
        QTest::newRow("first ethernet decides") << Interfaces{{true, true, QByteArray(6, 0)},
                                                              {false, false, QByteArray::fromHex("ffffffffffff")},
                                                              {true, false, mac},
                                                              {true, false, QByteArray::fromHex("010203040506")}}
                                                << QStringLiteral("0a:1b:2c:3d:4e:5f");
        QTest::newRow("zero-byte address is empty text") << Interfaces{{true, false, {}}} << QString();
        QTest::newRow("no ethernet falls back") << Interfaces{{false, false, mac}} << QStringLiteral("fallback");
    }

    void hardwareAddress()
    {
        QFETCH(Interfaces, interfaces);
        QFETCH(QString, expected);
        // The UUID is new in each row, so the table cannot hold the real text. This call creates
        // and stores it, and hardwareAddress() then reads the same one.
        if (expected == QStringLiteral("fallback"))
            expected = QStringLiteral("unknown-") + DeviceIdentity::deviceUUID().left(8);
        QCOMPARE(DeviceIdentity::hardwareAddress(interfaces), expected);
    }

    void systemHardwareAddressHasAShape()
    {
        const QString address = DeviceIdentity::hardwareAddress();
        // The result depends on the machine, so only its form is checked: empty, lower-case hex
        // pairs joined by colons, or the fallback with eight upper-case digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^(([0-9a-f]{2}(:[0-9a-f]{2})*)?|unknown-[0-9A-F]{8})$")).match(address).hasMatch(),
                 qPrintable(address));
    }
};

QTEST_GUILESS_MAIN(DeviceIdentityTest)
#include "tst_deviceidentity.moc"
