#include "engines/vision/DecodedImage.h"

#include "engines/common/EnginesLog.h"

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>
#include <QtEndian>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace
{

// Decoding at twice the model's sides leaves its own scaling a real reduction, which keeps the
// picture's detail.
constexpr qint64 kBudgetMargin = 4;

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

// The most pixels a decode may hold: the reader's allocation limit (a guard against decompression
// bombs) at four bytes a pixel.
qint64 pixelLimit()
{
    const int megabytes = QImageReader::allocationLimit();
    return megabytes <= 0 ? std::numeric_limits<qint64>::max() : qint64(megabytes) * 1024 * 1024 / 4;
}

// `size` reduced, keeping its aspect ratio, to about `pixels` pixels; itself when it holds no more.
QSize reducedSize(QSize size, qint64 pixels)
{
    const qint64 area = qint64(size.width()) * size.height();
    if (area <= pixels)
        return size;
    const double scale = std::sqrt(double(pixels) / double(area));
    return QSize(std::max(1, int(std::ceil(size.width() * scale))), std::max(1, int(std::ceil(size.height() * scale))));
}

// The orientation entry (0x0112) of an Exif block's first directory, 1 to 8; 1 when there is
// none or it holds anything else.
int exifOrientationOf(const QByteArray &tiff)
{
    const bool bigEndian = tiff.startsWith("MM");
    if (!bigEndian && !tiff.startsWith("II"))
        return 1;
    const auto number = [&tiff, bigEndian](qsizetype at, int bytes) -> std::optional<quint32> {
        if (at < 0 || at + bytes > tiff.size())
            return std::nullopt;
        const uchar *p = reinterpret_cast<const uchar *>(tiff.constData()) + at;
        if (bytes == 2)
            return bigEndian ? qFromBigEndian<quint16>(p) : qFromLittleEndian<quint16>(p);
        return bigEndian ? qFromBigEndian<quint32>(p) : qFromLittleEndian<quint32>(p);
    };
    const std::optional<quint32> directory = number(4, 4);
    const std::optional<quint32> entries = directory ? number(*directory, 2) : std::nullopt;
    if (!entries)
        return 1;
    for (quint32 i = 0; i < *entries; ++i) {
        const qsizetype entry = qsizetype(*directory) + 2 + qsizetype(i) * 12;
        if (number(entry, 2) != 0x0112u)
            continue;
        const std::optional<quint32> type = number(entry + 2, 2);
        const std::optional<quint32> value = type == 3u ? number(entry + 8, 2) : type == 4u ? number(entry + 8, 4) : std::nullopt;
        return value && *value >= 1 && *value <= 8 ? int(*value) : 1;
    }
    return 1;
}

// The orientation in a HEIF image's Exif block, as cameras write it beside the file's own
// rotation and mirroring.
int heifExifOrientation(const heif_image_handle *handle)
{
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1)
        return 1;
    QByteArray block(qsizetype(heif_image_handle_get_metadata_size(handle, id)), Qt::Uninitialized);
    if (block.size() < 4 || heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok)
        return 1;
    // The block opens with the offset of the TIFF header that follows it.
    const quint32 offset = qFromBigEndian<quint32>(block.constData());
    return offset > quint32(block.size() - 4) ? 1 : exifOrientationOf(block.mid(4 + qsizetype(offset)));
}

bool isHeif(const QByteArray &data)
{
    // The file-type box is at the start; a few hundred bytes are plenty to recognise it.
    const int head = int(std::min<qsizetype>(data.size(), 512));
    return head >= 12 && heif_check_filetype(reinterpret_cast<const uint8_t *>(data.constData()), head) != heif_filetype_no;
}

// HEIF, HEIC and AVIF (as far as the installed libheif has decoders). libheif cannot decode at a
// reduced size, so a picture above the pixel limit is refused rather than decoded whole.
std::optional<DecodedImage> decodeHeif(const QByteArray &data, qint64 pixels)
{
    // Refused pictures are the sender's to fix; why is a debug line.
    const auto refuse = [](const char *step, const heif_error &error) -> std::optional<DecodedImage> {
        qCDebug(quorvinexEngines) << "HEIF picture not decoded:" << step << error.message;
        return std::nullopt;
    };
    static const heif_error initialisation = heif_init(nullptr);
    if (initialisation.code != heif_error_Ok)
        return refuse("libheif did not start", initialisation);
    const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
    if (!context)
        return std::nullopt;
    if (const heif_error error = heif_context_read_from_memory_without_copy(context.get(), data.constData(), size_t(data.size()), nullptr);
        error.code != heif_error_Ok)
        return refuse("unreadable", error);
    heif_image_handle *primary = nullptr;
    if (const heif_error error = heif_context_get_primary_image_handle(context.get(), &primary); error.code != heif_error_Ok)
        return refuse("no primary image", error);
    const std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(primary, &heif_image_handle_release);
    if (qint64(heif_image_handle_get_width(handle.get())) * heif_image_handle_get_height(handle.get()) > pixelLimit()) {
        qCDebug(quorvinexEngines) << "HEIF picture not decoded: larger than" << pixelLimit() << "pixels";
        return std::nullopt;
    }

    // libheif applies the file's rotation and mirroring (its irot and imir boxes), which are the
    // orientation in HEIF; the Exif entry says the same for cameras and is only noted, never
    // applied a second time.
    const std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(heif_decoding_options_alloc(),
                                                                                                &heif_decoding_options_free);
    options->convert_hdr_to_8bit = 1;
    heif_image *decodedImage = nullptr;
    if (const heif_error error =
            heif_decode_image(handle.get(), &decodedImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
        error.code != heif_error_Ok)
        return refuse("decoding failed", error);
    const std::unique_ptr<heif_image, decltype(&heif_image_release)> image(decodedImage, &heif_image_release);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != 24)
        return std::nullopt;

    // A view of libheif's pixels: copied or scaled out before the image is released.
    const QImage upright(plane, width, height, stride, QImage::Format_RGB888);
    const QSize reduced = reducedSize(upright.size(), pixels);
    DecodedImage decoded;
    decoded.image = reduced == upright.size() ? upright.copy() : upright.scaled(reduced, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    decoded.extent = upright.size();
    decoded.exifOrientation = heifExifOrientation(handle.get());
    if (decoded.image.isNull())
        return std::nullopt;
    return decoded;
}

} // namespace

std::optional<DecodedImage> DecodedImage::decode(const QByteArray &data, qint64 pixelBudget)
{
    // JPEG's decoder reduces by halves and the reader scales the rest of the way, so what it
    // decodes first can hold up to four times the pixels asked for: a quarter of the limit keeps
    // that within it (and an absurd budget from overflowing).
    const qint64 pixels = std::min(std::max<qint64>(pixelBudget, 1), pixelLimit() / 4 / kBudgetMargin) * kBudgetMargin;
    if (isHeif(data))
        return decodeHeif(data, pixels);

    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // A large photo is decoded at reduced size (JPEG's decoder scales while it decodes), so its
    // memory stays within the reader's allocation limit. The size is the stored one, before
    // the orientation turns it.
    const QSize stored = reader.size();
    if (stored.isValid()) {
        const QSize reduced = reducedSize(stored, pixels);
        if (reduced != stored)
            reader.setScaledSize(reduced);
    }
    DecodedImage decoded;
    decoded.image = reader.read();
    if (decoded.image.isNull()) {
        qCDebug(quorvinexEngines) << "Picture not decoded:" << reader.errorString();
        return std::nullopt;
    }
    const QImageIOHandler::Transformations transformation = reader.transformation();
    decoded.exifOrientation = orientationOf(transformation);
    if (!stored.isValid())
        decoded.extent = decoded.image.size();
    else
        decoded.extent = transformation.testFlag(QImageIOHandler::TransformationRotate90) ? stored.transposed() : stored;
    return decoded;
}

QString DecodedImage::extentText() const
{
    return u"(0.0, 0.0, %1, %2)"_s.arg(coordinate(extent.width()), coordinate(extent.height()));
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
