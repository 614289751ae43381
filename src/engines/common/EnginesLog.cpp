/*
 * Defines the engines' log category, enabled from info level upwards.
 */
#include "EnginesLog.h"

Q_LOGGING_CATEGORY(quorvinexEngines, "quorvinex.engines", QtInfoMsg)
