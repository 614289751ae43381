/*
 * Defines the application's logging category, enabled from info level up by default.
 */
#include "AppLog.h"

Q_LOGGING_CATEGORY(quorvinexApp, "quorvinex.app", QtInfoMsg)
