#pragma once

#include <QLoggingCategory>

// Diagnostics of the service calls, the keychain and the installation's settings. Warnings show by
// default; debug lines only when asked for, as with
// QT_LOGGING_RULES="quorvinex.service.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexService)
