#pragma once

#include <QString>

// A refused frame is logged by its size only: frames carry the user's prompts and pictures.
void logRefusedFrame(qsizetype size, const QString &reason);
