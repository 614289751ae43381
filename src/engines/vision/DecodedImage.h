#pragma once

#include "UserInput.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

// An encoded image (any format QImageReader reads) decoded and turned upright by its EXIF
// orientation, as the vision engine hands it to the model.
struct DecodedImage {
    // Upright: the orientation has been applied.
    QImage image;
    // The orientation noted from the file, 1 to 8; 1 when the file has none.
    int exifOrientation = 1;

    // None when the bytes are not a decodable image.
    [[nodiscard]] static std::optional<DecodedImage> decode(const QByteArray &data);

    // The image's rectangle as Core Image prints an extent: "(0.0, 0.0, 1024.0, 768.0)".
    [[nodiscard]] QString extentText() const;
    // Tightly packed 8-bit RGB rows, as the runtime takes images.
    [[nodiscard]] UserInput::Image rgbImage() const;
};
