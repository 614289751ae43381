#pragma once

#include "engines/common/ModelLoadState.h"
#include "relay/RelayTypes.h"

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// The texts, numbers and colours the dashboard picks from the state it observes. Main thread.
class DashboardFormat : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Whole seconds as "7s" below a minute and "1m 5s" from then on (no hour unit).
    Q_INVOKABLE [[nodiscard]] static QString elapsedText(qint64 seconds);
    // Whole seconds from `start` to `at`, truncated; 0 when `at` comes first.
    Q_INVOKABLE [[nodiscard]] static qint64 elapsedSeconds(const QDateTime &start, const QDateTime &at);
    // A request is running while a model works on it and its arrival time is known.
    Q_INVOKABLE [[nodiscard]] static bool isRunning(RelayTypes::ActiveModel activeModel, const QDateTime &lastIncomingAt);

    // `date` relative to `now` in short units ("5 min. ago", "in 2 hr."), in `locale`.
    [[nodiscard]] static QString relativeTime(const QDateTime &date, const QDateTime &now, const QLocale &locale = QLocale());
    // "No requests yet" before the first request, else when it came, relative to `now`.
    Q_INVOKABLE [[nodiscard]] static QString idleCaption(const QDateTime &lastIncomingAt, const QDateTime &now);
    // "<when> — <message>" of a failed query.
    [[nodiscard]] static QString errorLine(const RelayQueryError &error, const QDateTime &now, const QLocale &locale = QLocale());
    // The same for the relay's published error (a RelayQueryError, or a {message, occurredAt}
    // object from QML); empty for anything else.
    Q_INVOKABLE [[nodiscard]] static QString errorLine(const QVariant &error, const QDateTime &now);

    // The gauge's text: the fraction in whole percent, truncated and not capped ("120%").
    Q_INVOKABLE [[nodiscard]] static QString gaugePercentText(double fraction);
    // The share of the circle the gauge's arc covers: at most 1, at least 0.001 so a dot shows.
    Q_INVOKABLE [[nodiscard]] static double gaugeDrawnFraction(double fraction);
    // Red from 0.85, amber from 0.6, green below, from the uncapped fraction.
    Q_INVOKABLE [[nodiscard]] static QColor gaugeColor(double fraction);

    // "12 handled this session", without digit grouping.
    Q_INVOKABLE [[nodiscard]] static QString requestsHandledText(qint64 count);

    Q_INVOKABLE [[nodiscard]] static QString relayStatusText(RelayTypes::RelayConnectionState state);
    Q_INVOKABLE [[nodiscard]] static QColor relayDotColor(RelayTypes::RelayConnectionState state);
    // Only a live connection glows.
    Q_INVOKABLE [[nodiscard]] static double relayGlowRadius(RelayTypes::RelayConnectionState state);

    // Border and icon colour of a model card.
    Q_INVOKABLE [[nodiscard]] static QColor modelStateColor(ModelLoadState::Case state, bool active);
    Q_INVOKABLE [[nodiscard]] static QString modelStatusText(ModelLoadState::Case state, bool active);
};
