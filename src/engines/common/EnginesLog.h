#pragma once

#include <QLoggingCategory>

// Diagnostics of the engines and their runtime. Warnings show by default; debug lines only when
// asked for, as with QT_LOGGING_RULES="quorvinex.engines.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexEngines)
