/*
 * Makes test pictures in three ways: painted with QPainter and encoded by Qt, given an EXIF
 * orientation by splicing a segment into finished JPEG bytes, or read from a folder of fixtures.
 * twoToneJpeg() takes a route of its own and writes a whole baseline JPEG by hand, headers first
 * and then the entropy-coded scan. It works because each block has a single colour, so only the DC
 * coefficients carry information. The helpers in the inner namespace serve that function: one
 * frames segments, one converts a colour and one packs bits.
 */
#include "TestImages.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace TestImages
{

QImage uprightPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, topLeft);
    // The right and lower quadrants take the remainder, so odd sizes are covered too: a width of 5
    // splits into 2 and 3. The image starts uninitialised, so the four fills must reach every
    // pixel.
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
    return withOrientation(encoded(stored, "jpeg", quality), orientation);
}

QByteArray withOrientation(const QByteArray &jpeg, int orientation)
{
    QByteArray tiff = QByteArray::fromHex("4d4d002a00000008"); // big-endian TIFF header, IFD at 8
    tiff += QByteArray::fromHex("0001"); // one entry
    // The last of these nine bytes is already the high byte of the big-endian SHORT; the
    // orientation below is its low byte.
    tiff += QByteArray::fromHex("011200030000000100"); // Orientation, SHORT, count 1
    tiff += char(orientation);
    tiff += QByteArray::fromHex("0000"); // value padding
    tiff += QByteArray::fromHex("00000000"); // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment = QByteArray::fromHex("ffe1");
    // The length field counts its own two bytes but not the marker: 6 bytes of "Exif" header and
    // 26 of TIFF make 32, so 34 is written, as 00 22.
    const int length = int(payload.size()) + 2;
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += payload;
    return jpeg.left(2) + segment + jpeg.mid(2); // right after the start-of-image marker
}

namespace
{

// Huffman-coded bits as a JPEG scan holds them: most significant first, 0xFF stuffed with 0x00.
class ScanWriter
{
public:
    explicit ScanWriter(QByteArray &out)
        : m_out(out)
    {
    }

    // Appends the low `count` bits of `bits`, highest first. A partly filled byte stays in m_byte
    // until later bits or finish() complete it.
    void put(quint32 bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_byte = quint8((m_byte << 1) | ((bits >> i) & 1));
            if (++m_filled == 8)
                flushByte();
        }
    }

    // Pads the last byte with ones, as the standard asks.
    void finish()
    {
        // flushByte() resets m_filled to 0, which ends the loop; on a byte boundary nothing is
        // added.
        while (m_filled != 0)
            put(1, 1);
    }

private:
    void flushByte()
    {
        m_out += char(m_byte);
        // Without the zero after it, a decoder would take 0xFF in the scan for the start of a
        // marker.
        if (m_byte == 0xff)
            m_out += '\0';
        m_byte = 0;
        m_filled = 0;
    }

    QByteArray &m_out;
    quint8 m_byte = 0;
    int m_filled = 0;
};

void appendSegment(QByteArray &out, quint8 marker, const QByteArray &body)
{
    out += char(0xff);
    out += char(marker);
    const int length = int(body.size()) + 2;
    out += char(length >> 8);
    out += char(length & 0xff);
    out += body;
}

// The DC coefficients of a flat 8 x 8 block of `colour` in Y, Cb and Cr (JFIF's conversion),
// with every quantiser 8: the coefficient is then the level-shifted sample itself.
std::array<int, 3> flatBlock(const QColor &colour)
{
    const double r = colour.red();
    const double g = colour.green();
    const double b = colour.blue();
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double cb = -0.168736 * r - 0.331264 * g + 0.5 * b + 128.0;
    const double cr = 0.5 * r - 0.418688 * g - 0.081312 * b + 128.0;
    // A grey of 30 gives Y 30 and both chroma values 128, so the result is {-98, 0, 0}.
    return {int(std::lround(y)) - 128, int(std::lround(cb)) - 128, int(std::lround(cr)) - 128};
}

} // namespace

QByteArray twoToneJpeg(QSize size, const QColor &top, const QColor &bottom)
{
    // The standard's luminance DC table (categories 0 to 11) for all three components, and an AC
    // table whose only code, a single 0 bit, is end-of-block: every block is flat.
    static constexpr std::array<quint8, 16> dcCounts{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    std::array<quint32, 12> dcCode{};
    std::array<int, 12> dcLength{};
    quint32 code = 0;
    int category = 0;
    // Assigns canonical Huffman codes: they count up within a length and gain a zero bit when
    // moving to the next. Category 0 gets 00, categories 1 to 5 get 010 to 110, category 6 gets
    // 1110, and so on to nine bits for category 11. A decoder derives the same codes from the
    // counts alone, so this must match the table written below.
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < dcCounts[length - 1]; ++i, ++category, ++code) {
            dcCode[category] = code;
            dcLength[category] = length;
        }
        code <<= 1;
    }

    QByteArray out = QByteArray::fromHex("ffd8");
    appendSegment(out, 0xdb, QByteArray(1, '\0') + QByteArray(64, char(8)));
    QByteArray frame = QByteArray::fromHex("08");
    frame += char(size.height() >> 8);
    frame += char(size.height() & 0xff);
    frame += char(size.width() >> 8);
    frame += char(size.width() & 0xff);
    frame += QByteArray::fromHex(
        "03"
        "011100"
        "021100"
        "031100"); // Y, Cb, Cr: no subsampling, quantiser 0
    appendSegment(out, 0xc0, frame);
    QByteArray dcTable = QByteArray(1, '\0') + QByteArray(reinterpret_cast<const char *>(dcCounts.data()), 16);
    for (char symbol = 0; symbol < 12; ++symbol)
        dcTable += symbol;
    appendSegment(out, 0xc4, dcTable);
    appendSegment(out,
                  0xc4,
                  QByteArray::fromHex("10"
                                      "01000000000000000000000000000000"
                                      "00"));
    appendSegment(out,
                  0xda,
                  QByteArray::fromHex("03"
                                      "0100"
                                      "0200"
                                      "0300"
                                      "003f00"));

    const std::array<int, 3> topBlock = flatBlock(top);
    const std::array<int, 3> bottomBlock = flatBlock(bottom);
    const int blocksAcross = (size.width() + 7) / 8;
    const int blocksDown = (size.height() + 7) / 8;
    // A block that repeats the colour before it takes 9 bits, a two-bit code for "no difference"
    // and one end-of-block bit for each of three components, hence 9/8 byte per block.
    out.reserve(out.size() + qsizetype(blocksAcross) * blocksDown * 9 / 8 + 16);
    ScanWriter scan(out);
    // DC values are coded as differences from the previous block of the same component. The scan
    // has no restart markers, so these carry over from row to row.
    std::array<int, 3> previous{0, 0, 0};
    for (int row = 0; row < blocksDown; ++row) {
        const std::array<int, 3> &block = row < blocksDown / 2 ? topBlock : bottomBlock;
        for (int column = 0; column < blocksAcross; ++column) {
            for (int component = 0; component < 3; ++component) {
                const int difference = block[component] - previous[component];
                previous[component] = block[component];
                const int magnitude = std::abs(difference);
                const int bits = magnitude == 0 ? 0 : int(std::bit_width(unsigned(magnitude)));
                scan.put(dcCode[bits], dcLength[bits]);
                // The extra bits give the value within its category, and a leading 0 marks a
                // negative one. For -98 the category is 7 and -98 + 128 - 1 = 29 is written as
                // 0011101; +98 is written as 1100010.
                if (bits > 0)
                    scan.put(quint32(difference > 0 ? difference : difference + (1 << bits) - 1), bits);
                scan.put(0, 1); // end of block
            }
        }
    }
    scan.finish();
    out += QByteArray::fromHex("ffd9");
    return out;
}

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QUORVINEX_TEST_IMAGES_DIR "/") + name);
    // qFatal ends the program, so a missing fixture cannot pass for an empty picture.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("test image %s is missing", qPrintable(file.fileName()));
    return file.readAll();
}

} // namespace TestImages
