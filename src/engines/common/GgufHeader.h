#pragma once

#include <QtGlobal>

// Where the GGUF header at `data` ends (counts, key-value pairs and tensor descriptions): what a
// loader parses before it reads any tensor data. 0 while the first `available` bytes do not hold
// all of it, -1 for bytes that are no GGUF header this reader knows. Reads nothing past
// `available`, so it may run on a file that is still arriving.
[[nodiscard]] qint64 ggufHeaderEnd(const char *data, qint64 available);
