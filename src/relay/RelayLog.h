#pragma once

#include <QLoggingCategory>

// Diagnostics of the relay connection. Warnings show by default; debug lines only when asked for,
// as with QT_LOGGING_RULES="quorvinex.relay.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexRelay)

// A refused frame is logged by its size only: frames carry the user's prompts and pictures.
void logRefusedFrame(qsizetype size, const QString &reason);
