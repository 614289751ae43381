#pragma once

#include <QString>

// The engines' debug lines: each one whole line on standard output (UTF-8, then a line feed),
// flushed at once, also when the load and the generation print from their worker threads.
class DebugLine
{
public:
    static void print(const QString &line);
};
