#pragma once

#include <QLoggingCategory>

// Diagnostics of the engines and their runtime: warnings show by default, debug lines only when asked for
// (QT_LOGGING_RULES="quorvinex.engines.debug=true").
Q_DECLARE_LOGGING_CATEGORY(quorvinexEngines)
