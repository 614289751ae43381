#pragma once

#include <QLoggingCategory>

// Diagnostics of the relay connection. Warnings show by default; debug lines only when asked for,
// as with QT_LOGGING_RULES="quorvinex.relay.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexRelay)
