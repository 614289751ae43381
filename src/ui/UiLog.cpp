/*
 * Sets the views' log category to let info and above through unless rules say otherwise.
 */
#include "UiLog.h"

Q_LOGGING_CATEGORY(quorvinexUi, "quorvinex.ui", QtInfoMsg)
