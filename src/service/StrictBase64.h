#pragma once

#include <QByteArray>

#include <optional>

// Standard Base64 as strict decoders take it: only the alphabet, padded to a multiple of four, at
// most two '=' and only at the end. White space, line breaks and prefixes make it undecodable.
[[nodiscard]] std::optional<QByteArray> decodeBase64Strict(const QByteArray &text);
