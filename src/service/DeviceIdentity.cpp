/*
 * Derives two identifiers for this installation: a random UUID kept in QSettings and a hardware
 * address read from the network interfaces. The address falls back on the UUID, so asking for it
 * may also create and store one.
 */
#include "service/DeviceIdentity.h"

#include <QNetworkInterface>
#include <QSettings>
#include <QUuid>

#include <algorithm>

namespace DeviceIdentity
{

QString deviceUUID()
{
    // Found by the application's organization and name; if those change, the lookup goes elsewhere
    // and a new UUID is made.
    QSettings settings;
    const QVariant stored = settings.value(deviceUUIDKey);
    if (stored.isValid() && !stored.toString().isNull())
        return stored.toString();
    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    settings.setValue(deviceUUIDKey, created);
    return created;
}

QString hardwareAddress(const QList<Interface> &interfaces)
{
    for (const Interface &interface : interfaces) {
        if (!interface.ethernet || interface.loopback)
            continue;
        QStringList bytes;
        // The cast keeps bytes from 0x80 up from turning negative where char is signed. The width
        // of 2 keeps leading zeros: 10 gives 0a.
        for (const char byte : interface.address)
            bytes.append(QStringLiteral("%1").arg(uchar(byte), 2, 16, QLatin1Char('0')));
        return bytes.join(QLatin1Char(':'));
    }
    return QStringLiteral("unknown-") + deviceUUID().left(8);
}

QString hardwareAddress()
{
    QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // Sorted by index because the first match wins and the answer should not hang on the order of
    // enumeration.
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
        return a.index() < b.index();
    });
    QList<Interface> interfaces;
    for (const QNetworkInterface &interface : all) {
        // Qt formats the address as upper-case hex pairs joined by ':'.
        const QByteArray address = QByteArray::fromHex(interface.hardwareAddress().remove(QLatin1Char(':')).toLatin1());
        interfaces.append(
            {interface.type() == QNetworkInterface::Ethernet, interface.flags().testFlag(QNetworkInterface::IsLoopBack), address});
    }
    return hardwareAddress(interfaces);
}

} // namespace DeviceIdentity
