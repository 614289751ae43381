#pragma once

#include <QLoggingCategory>

// Diagnostics of the service calls, the keychain and the installation's settings: warnings show by default, debug lines only when asked for
// (QT_LOGGING_RULES="quorvinex.service.debug=true").
Q_DECLARE_LOGGING_CATEGORY(quorvinexService)
