#pragma once

#include <QLoggingCategory>

// Diagnostics of the model downloads. Warnings show by default; debug lines only when asked for, as
// with QT_LOGGING_RULES="quorvinex.models.debug=true".
Q_DECLARE_LOGGING_CATEGORY(quorvinexModels)
