#include "TestImages.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

namespace TestImages {

QImage uprightPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, topLeft);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, topRight);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, bottomLeft);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, bottomRight);
    return image;
}

QByteArray encoded(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

QByteArray jpegWithOrientation(const QImage &stored, int orientation, int quality)
{
    const QByteArray jpeg = encoded(stored, "jpeg", quality);
    QByteArray tiff = QByteArray::fromHex("4d4d002a00000008"); // big-endian TIFF header, IFD at 8
    tiff += QByteArray::fromHex("0001");                        // one entry
    tiff += QByteArray::fromHex("011200030000000100");          // Orientation, SHORT, count 1
    tiff += char(orientation);
    tiff += QByteArray::fromHex("0000");                        // value padding
    tiff += QByteArray::fromHex("00000000");                    // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment = QByteArray::fromHex("ffe1");
    const int length = int(payload.size()) + 2;
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2); // right after the start-of-image marker
}

} // namespace TestImages
