/*
 * Defines the models' log category; QtInfoMsg keeps debug lines off by default.
 */
#include "ModelsLog.h"

Q_LOGGING_CATEGORY(quorvinexModels, "quorvinex.models", QtInfoMsg)
