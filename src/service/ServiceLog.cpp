/*
 * Defines the category behind the service code's log lines.
 */
#include "ServiceLog.h"

Q_LOGGING_CATEGORY(quorvinexService, "quorvinex.service", QtInfoMsg)
