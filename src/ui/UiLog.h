#pragma once

#include <QLoggingCategory>

// Diagnostics of the views' C++ side. Warnings show by default; debug lines only when asked for, as
// with QT_LOGGING_RULES="quorvinex.ui.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexUi)
