#pragma once

#include <QLoggingCategory>

// Diagnostics of the root state and the process around it. Warnings show by default; debug lines
// only when asked for, as with QT_LOGGING_RULES="quorvinex.app.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexApp)
