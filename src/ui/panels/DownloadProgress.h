#pragma once

#include "models/ModelDownloadState.h"

#include <QColor>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The numbers, texts and colours of the download pill, worked out from the manager's values.
class DownloadProgress : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // downloaded / total, capped at 1; 0 while the total is unknown (0 or less).
    Q_INVOKABLE [[nodiscard]] static double fraction(qint64 downloaded, qint64 total);
    // The fraction as a whole percentage, truncated (999 of 1000 is 99).
    Q_INVOKABLE [[nodiscard]] static int percentage(qint64 downloaded, qint64 total);
    // "50% · 500 kB of 1 MB": decimal units in the user's locale.
    Q_INVOKABLE [[nodiscard]] static QString text(qint64 downloaded, qint64 total);
    // A byte count in decimal units (1 kB = 1000 bytes), with more digits for larger units.
    [[nodiscard]] static QString byteCount(qint64 bytes, const QLocale &locale = QLocale());
    // Green when completed, light red when failed, violet otherwise.
    Q_INVOKABLE [[nodiscard]] static QColor stateColor(ModelDownloadState::Case state);
    // The status line of the states that show a fixed text; empty for the others.
    Q_INVOKABLE [[nodiscard]] static QString statusText(ModelDownloadState::Case state);
};
