#include "ViewTest.h"
#include "ui/theme/HexColor.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QByteArrayView paletteView = R"(
    import Quorvinex.Ui
    import QtQuick
    Rectangle {
        color: AppPalette.pageBackground
        property color fromQml: Hex.color("#80FF0000")
        Rectangle { x: 10; y: 10; width: 20; height: 20; color: AppPalette.accent }
        Rectangle { x: 40; y: 10; width: 20; height: 20; color: AppPalette.fieldFill }
    })";
} // namespace

class PaletteTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        ViewTest::failOnWarnings();
    }

    void hexTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected");
        const QColor violet(0x8B, 0x5C, 0xF6);
        QTest::addRow("number sign") << u"#8B5CF6"_s << violet;
        QTest::addRow("bare") << u"8B5CF6"_s << violet;
        // "0x" counts as two of eight characters: read as alpha first, so fully transparent.
        QTest::addRow("0x prefix") << u"0x8B5CF6"_s << QColor(0x8B, 0x5C, 0xF6, 0);
        QTest::addRow("lower case") << u"8b5cf6"_s << violet;
        QTest::addRow("spaces around") << u"  #8B5CF6\n"_s << violet;
        QTest::addRow("three digits white") << u"fff"_s << QColor(255, 255, 255);
        QTest::addRow("three digits red") << u"F00"_s << QColor(255, 0, 0);
        QTest::addRow("alpha first") << u"80FF0000"_s << QColor(255, 0, 0, 0x80);
        QTest::addRow("empty") << QString() << QColor(0, 0, 0);
        QTest::addRow("five digits") << u"12345"_s << QColor(0, 0, 0);
        QTest::addRow("seven digits") << u"1234567"_s << QColor(0, 0, 0);
        QTest::addRow("nothing scans") << u"GGGGGG"_s << QColor(0, 0, 0);
        // The inner spaces stay: eight characters, of which only 8B scans, as blue at alpha 0.
        QTest::addRow("inner spaces") << u"8B 5C F6"_s << QColor(0, 0, 0x8B, 0);
        // Six characters in seven code units (the mark belongs to its letter), scanned up to the mark.
        QTest::addRow("combining mark counts with its letter") << u"12345a\u0301"_s << QColor(0x12, 0x34, 0x5A);
    }

    void hexTexts()
    {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        QCOMPARE(colorFromHex(text).rgba(), expected.rgba());
    }

    // The views build colours through the same rule, and the page shows the palette's background.
    void paletteInAWindow()
    {
        auto view = ViewTest::show(paletteView);
        QVERIFY(view);
        QCOMPARE(view->rootObject()->property("fromQml").value<QColor>().rgba(), QColor(255, 0, 0, 0x80).rgba());
        const QImage frame = ViewTest::grab(*view);
        QVERIFY(ViewTest::near(frame.pixelColor(200, 200), QColor(0x08, 0x08, 0x0F)));
        QVERIFY(ViewTest::near(frame.pixelColor(20, 20), QColor(0x8B, 0x5C, 0xF6)));
        // White at 0.06 over the page colour.
        QVERIFY(ViewTest::near(frame.pixelColor(50, 20), QColor(0x17, 0x17, 0x1E)));
    }
};

QTEST_MAIN(PaletteTest)
#include "tst_palette.moc"
