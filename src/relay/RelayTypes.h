#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

// The relay's enumerations, in a gadget so views can read them.
class RelayTypes
{
    Q_GADGET

public:
    // Capitalised because QML only reads enumerators that begin with a capital letter.
    enum class RelayConnectionState { Disconnected, Connecting, RejectedNotApproved, Connected };
    Q_ENUM(RelayConnectionState)

    // The engine working on a query.
    enum class ActiveModel { None, Base, Eye };
    Q_ENUM(ActiveModel)
};

using ActiveModel = RelayTypes::ActiveModel;
using RelayConnectionState = RelayTypes::RelayConnectionState;

// The last query that failed.
struct RelayQueryError {
    Q_GADGET
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(QDateTime occurredAt MEMBER occurredAt)

public:
    QString message;
    QDateTime occurredAt;

    bool operator==(const RelayQueryError &) const = default;
};
