#include "DecodedImage.h"

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>

#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

// The EXIF orientation that QImageReader reports as `transformation` (its JPEG reader maps 1 to
// 8 onto these; any other value reads as no transformation, so it is noted as 1).
int orientationOf(QImageIOHandler::Transformations transformation)
{
    switch (transformation) {
    case QImageIOHandler::TransformationMirror:
        return 2;
    case QImageIOHandler::TransformationRotate180:
        return 3;
    case QImageIOHandler::TransformationFlip:
        return 4;
    case QImageIOHandler::TransformationFlipAndRotate90:
        return 5;
    case QImageIOHandler::TransformationRotate90:
        return 6;
    case QImageIOHandler::TransformationMirrorAndRotate90:
        return 7;
    case QImageIOHandler::TransformationRotate270:
        return 8;
    default:
        return 1;
    }
}

// Core Image prints a CGFloat with at least one decimal.
QString coordinate(double value)
{
    QString text = QString::number(value, 'g', 17);
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += u".0"_s;
    return text;
}

} // namespace

std::optional<DecodedImage> DecodedImage::decode(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The reader's allocation limit (256 MB) guards against a decompression bomb; a photo the
    // pixel budget will shrink anyway fits well within it.
    DecodedImage decoded;
    decoded.image = reader.read();
    if (decoded.image.isNull())
        return std::nullopt;
    decoded.exifOrientation = orientationOf(reader.transformation());
    return decoded;
}

QString DecodedImage::extentText() const
{
    return u"(0.0, 0.0, %1, %2)"_s.arg(coordinate(image.width()), coordinate(image.height()));
}

UserInput::Image DecodedImage::rgbImage() const
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    UserInput::Image result;
    result.width = rgb.width();
    result.height = rgb.height();
    const qsizetype rowBytes = qsizetype(rgb.width()) * 3;
    result.rgb = QByteArray(rowBytes * rgb.height(), Qt::Uninitialized);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(result.rgb.data() + y * rowBytes, rgb.constScanLine(y), size_t(rowBytes));
    return result;
}
