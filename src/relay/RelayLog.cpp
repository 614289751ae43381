#include "RelayLog.h"

Q_LOGGING_CATEGORY(quorvinexRelay, "quorvinex.relay", QtInfoMsg)
