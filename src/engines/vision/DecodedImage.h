#pragma once

#include "engines/runtime/UserInput.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

// An encoded image (any format QImageReader reads, and HEIF/HEIC and AVIF through libheif)
// decoded and turned upright by its orientation, as the vision engine hands it to the model.
struct DecodedImage {
    // Upright: the orientation has been applied. A picture larger than the decode asked for is
    // reduced, keeping its aspect ratio.
    QImage image;
    // The upright picture's full size, before any reduction.
    QSize extent;
    // The orientation noted from the file, 1 to 8; 1 when the file has none.
    int exifOrientation = 1;

    // None when the bytes are not a decodable image. A picture of more than about four times
    // `pixelBudget` pixels (twice the sides; at most a quarter of the reader's allocation limit)
    // is decoded at that reduced size, which the model's own scaling then brings within the
    // budget: memory stays bounded, however large the photo.
    [[nodiscard]] static std::optional<DecodedImage> decode(const QByteArray &data, qint64 pixelBudget);

    // The picture's rectangle as Core Image prints an extent: "(0.0, 0.0, 1024.0, 768.0)".
    [[nodiscard]] QString extentText() const;
    // Tightly packed 8-bit RGB rows, as the runtime takes images.
    [[nodiscard]] UserInput::Image rgbImage() const;
};
