#include "TestImages.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/VisionInputProcessor.h"
#include "engines/vision/DecodedImage.h"

#include <QImageReader>
#include <QTest>

#include <cstdlib>

using namespace Qt::Literals::StringLiterals;
using namespace TestImages;

namespace
{

// The relay's default pixel budget.
constexpr qint64 budget = 1'003'520;

// True when `actual` is `expected` give or take what lossy coding changes.
bool near(const QColor &actual, const QColor &expected, int tolerance = 6)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// The picture as a camera stores it before it notes `orientation`: for each stored pixel, the
// upright pixel that the orientation's definition (where the stored first row and first column
// belong) puts there.
QImage storedFor(const QImage &upright, int orientation)
{
    const int w = upright.width();
    const int h = upright.height();
    const bool transposed = orientation >= 5;
    QImage stored(transposed ? h : w, transposed ? w : h, QImage::Format_Grayscale8);
    for (int sy = 0; sy < stored.height(); ++sy) {
        for (int sx = 0; sx < stored.width(); ++sx) {
            int ux = sx;
            int uy = sy;
            switch (orientation) {
            case 2:
                ux = w - 1 - sx;
                break;
            case 3:
                ux = w - 1 - sx;
                uy = h - 1 - sy;
                break;
            case 4:
                uy = h - 1 - sy;
                break;
            case 5:
                ux = sy;
                uy = sx;
                break;
            case 6:
                ux = w - 1 - sy;
                uy = sx;
                break;
            case 7:
                ux = w - 1 - sy;
                uy = h - 1 - sx;
                break;
            case 8:
                ux = sy;
                uy = h - 1 - sx;
                break;
            default:
                break;
            }
            stored.setPixelColor(sx, sy, upright.pixelColor(ux, uy));
        }
    }
    return stored;
}

} // namespace

class VisionImageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void orientation_data()
    {
        QTest::addColumn<int>("orientation");
        for (int orientation = 1; orientation <= 8; ++orientation)
            QTest::addRow("%d", orientation) << orientation;
    }

    // Every EXIF orientation is noted and undone: the decoded image is the upright picture.
    void orientation()
    {
        QFETCH(int, orientation);
        const QImage upright = uprightPicture(64, 32);
        const auto decoded = DecodedImage::decode(jpegWithOrientation(storedFor(upright, orientation), orientation), budget);
        QVERIFY(decoded);
        QCOMPARE(decoded->exifOrientation, orientation);
        QCOMPARE(decoded->image.size(), QSize(64, 32));
        QCOMPARE(decoded->extentText(), u"(0.0, 0.0, 64.0, 32.0)"_s);
        QCOMPARE(decoded->image.convertToFormat(QImage::Format_Grayscale8), upright);
    }

    void formatsWithoutOrientation_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addRow("png") << QByteArray("png");
        QTest::addRow("jpeg") << QByteArray("jpeg");
        QTest::addRow("bmp") << QByteArray("bmp");
    }

    void formatsWithoutOrientation()
    {
        QFETCH(QByteArray, format);
        const QImage upright = uprightPicture(48, 80);
        const auto decoded = DecodedImage::decode(encoded(upright, format), budget);
        QVERIFY(decoded);
        QCOMPARE(decoded->exifOrientation, 1);
        QCOMPARE(decoded->extentText(), u"(0.0, 0.0, 48.0, 80.0)"_s);
        QCOMPARE(decoded->image.convertToFormat(QImage::Format_Grayscale8), upright);
    }

    void heifPhotos_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addRow("heic") << u"quadrants-orientation6.heic"_s;
        QTest::addRow("avif") << u"quadrants-orientation6.avif"_s;
    }

    // A phone's photo: HEIC (or AVIF) stored turned, with the turn in the file's rotation box and
    // in its Exif block. It is turned upright once, and the Exif value is noted.
    void heifPhotos()
    {
        QFETCH(QString, file);
        const auto decoded = DecodedImage::decode(fixture(file), budget);
        QVERIFY(decoded);
        QCOMPARE(decoded->exifOrientation, 6);
        QCOMPARE(decoded->image.size(), QSize(96, 64));
        QCOMPARE(decoded->extentText(), u"(0.0, 0.0, 96.0, 64.0)"_s);
        const UserInput::Image rgb = decoded->rgbImage();
        QCOMPARE(rgb.rgb.size(), 96 * 64 * 3);
        const auto pixel = [&rgb](int x, int y) {
            const char *p = rgb.rgb.constData() + (y * rgb.width + x) * 3;
            return QColor(uchar(p[0]), uchar(p[1]), uchar(p[2]));
        };
        // The quadrants' middles, away from the edges that lossy coding softens.
        QVERIFY2(near(pixel(24, 16), topLeft), qPrintable(pixel(24, 16).name()));
        QVERIFY2(near(pixel(72, 16), topRight), qPrintable(pixel(72, 16).name()));
        QVERIFY2(near(pixel(24, 48), bottomLeft), qPrintable(pixel(24, 48).name()));
        QVERIFY2(near(pixel(72, 48), bottomRight), qPrintable(pixel(72, 48).name()));
    }

    void damagedHeif()
    {
        const QByteArray heic = fixture(u"quadrants-orientation6.heic"_s);
        QVERIFY(!DecodedImage::decode(heic.left(heic.size() / 2), budget));
        QVERIFY(!DecodedImage::decode(heic.left(40), budget));
    }

    void largePhoto_data()
    {
        QTest::addColumn<qint64>("pixelBudget");
        QTest::addRow("default budget") << budget;
        QTest::addRow("smallest budget") << qint64(752'640);
        QTest::addRow("budget beyond the reader's limit") << qint64(100'000'000);
    }

    // A photo above the reader's allocation limit (9000 x 8000 in colour is 288 MB decoded) is
    // decoded at reduced size, about four times the budget, and still turned upright; the
    // extent is the whole photo's.
    void largePhoto()
    {
        QFETCH(qint64, pixelBudget);
        const QColor top(200, 60, 40);
        const QColor bottom(30, 90, 220);
        const auto decoded = DecodedImage::decode(withOrientation(twoToneJpeg(QSize(9000, 8000), top, bottom), 6), pixelBudget);
        QVERIFY(decoded);
        QCOMPARE(decoded->exifOrientation, 6);
        QCOMPARE(decoded->extentText(), u"(0.0, 0.0, 8000.0, 9000.0)"_s);
        const QSize size = decoded->image.size();
        const qint64 pixels = qint64(size.width()) * size.height();
        // Four bytes a pixel, and a quarter of the reader's limit at most.
        const qint64 expected = std::min(4 * pixelBudget, qint64(QImageReader::allocationLimit()) * 1024 * 1024 / 4 / 4);
        QVERIFY2(pixels >= expected && pixels <= expected + size.width() + size.height() + 1,
                 qPrintable(u"%1 x %2"_s.arg(size.width()).arg(size.height())));
        QVERIFY(std::abs(double(size.width()) / size.height() - 8.0 / 9.0) < 0.01);
        // Stored top half, upright right half.
        QVERIFY(near(decoded->image.pixelColor(size.width() / 4, size.height() / 2), bottom, 3));
        QVERIFY(near(decoded->image.pixelColor(size.width() * 3 / 4, size.height() / 2), top, 3));
    }

    void notAnImage_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("text") << QByteArray("this is not an image at all");
        QTest::addRow("truncated png") << encoded(uprightPicture(32, 32), "png").left(40);
        QTest::addRow("jpeg header only") << QByteArray::fromHex("ffd8ffe000104a464946");
    }

    void notAnImage()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!DecodedImage::decode(data, budget));
    }

    // The runtime takes tightly packed RGB rows, whatever QImage pads its rows to.
    void rgbRows()
    {
        const QImage upright = uprightPicture(34, 6); // 34 * 3 = 102 bytes a row: QImage pads RGB888 rows to 104
        const auto decoded = DecodedImage::decode(encoded(upright, "png"), budget);
        QVERIFY(decoded);
        const UserInput::Image rgb = decoded->rgbImage();
        QCOMPARE(rgb.width, 34);
        QCOMPARE(rgb.height, 6);
        QCOMPARE(rgb.rgb.size(), 34 * 6 * 3);
        const auto pixel = [&rgb](int x, int y) {
            const char *p = rgb.rgb.constData() + (y * rgb.width + x) * 3;
            return QColor(uchar(p[0]), uchar(p[1]), uchar(p[2]));
        };
        QCOMPARE(pixel(0, 0), topLeft);
        QCOMPARE(pixel(33, 0), topRight);
        QCOMPARE(pixel(0, 5), bottomLeft);
        QCOMPARE(pixel(33, 5), bottomRight);
    }

    void pixelBudget_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("minPixels");
        QTest::addColumn<qint64>("maxPixels");
        QTest::addColumn<QSize>("expected");

        // 1008 x 504 is below the minimum: scaled up, sides rounded up to 28.
        QTest::addRow("small photo grows to the minimum") << QSize(1000, 500) << qint64(752'640) << qint64(1'003'520) << QSize(1232, 616);
        QTest::addRow("VGA grows to the minimum") << QSize(640, 480) << qint64(752'640) << qint64(1'003'520) << QSize(1008, 756);
        QTest::addRow("large photo shrinks to the maximum")
            << QSize(4000, 3000) << qint64(752'640) << qint64(1'003'520) << QSize(1148, 840);
        QTest::addRow("within the budget: sides rounded") << QSize(1000, 800) << qint64(752'640) << qint64(1'003'520) << QSize(1008, 812);
        QTest::addRow("portrait") << QSize(480, 640) << qint64(752'640) << qint64(1'003'520) << QSize(756, 1008);
        QTest::addRow("tiny image, no minimum") << QSize(10, 10) << qint64(0) << qint64(1'003'520) << QSize(28, 28);
        // The maximum wins over a larger minimum.
        QTest::addRow("maximum below the minimum") << QSize(640, 480) << qint64(752'640) << qint64(500'000) << QSize(812, 588);
    }

    void pixelBudget()
    {
        QFETCH(QSize, size);
        QFETCH(qint64, minPixels);
        QFETCH(qint64, maxPixels);
        QFETCH(QSize, expected);
        const QSize scaled = VisionInputProcessor::scaledSize(size, 28, minPixels, maxPixels);
        QCOMPARE(scaled, expected);
        QCOMPARE(scaled.width() % 28, 0);
        QCOMPARE(scaled.height() % 28, 0);
        QVERIFY(qint64(scaled.width()) * scaled.height() <= maxPixels);
    }

    void unusableBudget_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("maxPixels");
        QTest::addRow("below one token") << QSize(640, 480) << qint64(783);
        QTest::addRow("zero") << QSize(640, 480) << qint64(0);
        QTest::addRow("negative") << QSize(640, 480) << qint64(-5);
        QTest::addRow("aspect ratio over 200") << QSize(4020, 20) << qint64(1'003'520);
    }

    void unusableBudget()
    {
        QFETCH(QSize, size);
        QFETCH(qint64, maxPixels);
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, (void)VisionInputProcessor::scaledSize(size, 28, 752'640, maxPixels));
    }
};

QTEST_GUILESS_MAIN(VisionImageTest)
#include "tst_visionimage.moc"
