/*
 * Plays the service's part in pairing by tying two routes of the test service to the approval
 * state of the relay. Registering stores an id; a phone's "approve" frame sets m_approved, after
 * which the list shows the stored ids and the relay keeps devices connected.
 */
#include "TestPairing.h"

#include "TestRelay.h"

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

TestPairing::TestPairing(TestService &service, TestRelay &relay, QObject *parent)
    : QObject(parent)
{
    const QString api = service.baseURL().path();
    // Both handlers hold this object, so it must live as long as the service can be asked for
    // these paths.
    service.route("POST", api + u"/network/devices/register"_s, [this](const TestService::Request &request) {
        const qint64 id = m_nextID++;
        m_registered.append(id);
        Q_EMIT registered(id, request.json().value(u"device_name"_s).toString());
        return TestService::Reply::json(200, QJsonObject{{u"id"_s, id}, {u"status"_s, u"pending"_s}});
    });
    // One approval covers every id: after it, devices 1 and 2 are both listed, and one registered
    // later appears at once.
    service.route("GET", api + u"/network/devices"_s, [this](const TestService::Request &) {
        return devicesReply(m_approved ? m_registered : QList<qint64>());
    });
    // A relay starts out approving, so it has to be switched off for pairing to begin.
    relay.setApproved(false);
    connect(&relay, &TestRelay::phoneCommand, this, [this, &relay](const QJsonObject &frame) {
        if (frame.value(u"type"_s).toString() != "approve"_L1)
            return;
        // Both flags change before the signal, so a slot already sees the approved state.
        m_approved = true;
        relay.setApproved(true);
        Q_EMIT approved();
    });
}

TestService::Reply TestPairing::devicesReply(const QList<qint64> &approvedIDs)
{
    QJsonArray devices;
    for (const qint64 id : approvedIDs)
        devices.append(QJsonObject{{u"id"_s, id},
                                   {u"device_name"_s, u"Desktop"_s},
                                   {u"platform"_s, u"linux"_s},
                                   {u"status"_s, u"approved"_s},
                                   {u"requested_at"_s, u"2026-12-01T10:00:00Z"_s}});
    return TestService::Reply::json(200, QJsonObject{{u"devices"_s, devices}});
}
