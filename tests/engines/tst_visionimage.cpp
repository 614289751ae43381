#include "ModelRuntimeError.h"
#include "TestImages.h"
#include "VisionInputProcessor.h"
#include "vision/DecodedImage.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace TestImages;

namespace {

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
            case 2: ux = w - 1 - sx; break;
            case 3: ux = w - 1 - sx; uy = h - 1 - sy; break;
            case 4: uy = h - 1 - sy; break;
            case 5: ux = sy; uy = sx; break;
            case 6: ux = w - 1 - sy; uy = sx; break;
            case 7: ux = w - 1 - sy; uy = h - 1 - sx; break;
            case 8: ux = sy; uy = h - 1 - sx; break;
            default: break;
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
        const auto decoded = DecodedImage::decode(jpegWithOrientation(storedFor(upright, orientation), orientation));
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
        const auto decoded = DecodedImage::decode(encoded(upright, format));
        QVERIFY(decoded);
        QCOMPARE(decoded->exifOrientation, 1);
        QCOMPARE(decoded->extentText(), u"(0.0, 0.0, 48.0, 80.0)"_s);
        QCOMPARE(decoded->image.convertToFormat(QImage::Format_Grayscale8), upright);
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
        QVERIFY(!DecodedImage::decode(data));
    }

    // The runtime takes tightly packed RGB rows, whatever QImage pads its rows to.
    void rgbRows()
    {
        const QImage upright = uprightPicture(34, 6); // 34 * 3 = 102 bytes a row: QImage pads RGB888 rows to 104
        const auto decoded = DecodedImage::decode(encoded(upright, "png"));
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
        QTest::addRow("large photo shrinks to the maximum") << QSize(4000, 3000) << qint64(752'640) << qint64(1'003'520) << QSize(1148, 840);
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
