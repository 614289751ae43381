#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

// Pictures for the image tests: flat grey quadrants that survive JPEG exactly, and JPEGs that
// carry an EXIF orientation as cameras write it.
namespace TestImages
{

// The quadrants' shades, from the top left in reading order.
inline const QColor topLeft(30, 30, 30);
inline const QColor topRight(100, 100, 100);
inline const QColor bottomLeft(170, 170, 170);
inline const QColor bottomRight(240, 240, 240);

// Upright test picture: four flat grey quadrants. On 16-pixel boundaries (the default size does
// that) a grey JPEG has no subsampled colour to blur the edges, so a JPEG of it, or of any
// rotation of it, decodes to exactly the same pixels.
[[nodiscard]] QImage uprightPicture(int width = 640, int height = 480);

// The image in `format` ("png", "jpeg", ...), at the best quality unless told.
[[nodiscard]] QByteArray encoded(const QImage &image, const QByteArray &format, int quality = 100);

// A JPEG of `stored` with an EXIF block (APP1) whose only entry is the orientation.
[[nodiscard]] QByteArray jpegWithOrientation(const QImage &stored, int orientation, int quality = 100);
// `jpeg` with an EXIF block (APP1) whose only entry is the orientation.
[[nodiscard]] QByteArray withOrientation(const QByteArray &jpeg, int orientation);

// A colour JPEG of `size` (sides a multiple of 16), its top half `top` and its bottom half
// `bottom`, written directly rather than encoded from pixels: a photo of tens of megapixels costs
// a megabyte or two of memory and a few milliseconds.
[[nodiscard]] QByteArray twoToneJpeg(QSize size, const QColor &top, const QColor &bottom);

// A file of tests/support/images. There, quadrants-orientation6.heic and .avif hold
// uprightPicture(96, 64) stored turned as EXIF orientation 6 describes (64 x 96), encoded once
// with libheif (quality 90, 4:4:4) with the turn in the file's rotation box and, as cameras do,
// in an Exif block as well.
[[nodiscard]] QByteArray fixture(const QString &name);

} // namespace TestImages
