#pragma once

#include <QLoggingCategory>

// Diagnostics of the relay connection: warnings show by default, debug lines only when asked for
// (QT_LOGGING_RULES="quorvinex.relay.debug=true").
Q_DECLARE_LOGGING_CATEGORY(quorvinexRelay)
