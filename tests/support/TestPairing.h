#pragma once

#include "TestService.h"

#include <QList>
#include <QObject>
#include <QSet>

class TestRelay;

// The service's side of pairing: it registers devices (ids from 1), lists them as approved once a
// phone has sent {"type":"approve"} through the relay, and from then on lets the relay admit them.
class TestPairing : public QObject
{
    Q_OBJECT

public:
    TestPairing(TestService &service, TestRelay &relay, QObject *parent = nullptr);

    [[nodiscard]] bool isApproved() const
    {
        return m_approved;
    }

    // A reply of the devices list holding the given ids, approved.
    [[nodiscard]] static TestService::Reply devicesReply(const QList<qint64> &approvedIDs);

Q_SIGNALS:
    void registered(qint64 id, const QString &deviceName);
    void approved();

private:
    QList<qint64> m_registered;
    qint64 m_nextID = 1;
    bool m_approved = false;
};
