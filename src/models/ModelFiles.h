#pragma once

#include <QLatin1StringView>

// What a downloaded model's folder holds besides the model's own files.
namespace ModelFiles
{
// The empty file a download writes last, once every file of the model is in the folder; the
// staging decrypts every file but this one.
inline constexpr QLatin1StringView completionMarker{".download_complete"};
} // namespace ModelFiles
