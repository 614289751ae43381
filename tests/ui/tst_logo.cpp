#include "ViewTest.h"
#include "ui/illustration/FourPointStar.h"
#include "ui/illustration/LogoTextStyle.h"

#include <QtTest>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QByteArrayView logoPage = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        property real logoSize: 44
        property int logoStyle: LogoTextStyle.None
        color: AppPalette.pageBackground
        AppLogoView {
            objectName: "logo"
            anchors.centerIn: parent
            size: parent.logoSize
            style: parent.logoStyle
        }
    })";

const QStringList animationNames{u"wheelTurn"_s, u"pulse"_s, u"breathing"_s, u"spin"_s};

// The logo's named animations under `root`: each belongs to an item of the visual tree.
void collectAnimations(QQuickItem *root, QList<QObject *> &found)
{
    for (QObject *object : root->findChildren<QObject *>(Qt::FindDirectChildrenOnly)) {
        if (animationNames.contains(object->objectName()) && !found.contains(object))
            found.append(object);
    }
    for (QQuickItem *child : root->childItems())
        collectAnimations(child, found);
}

QList<QObject *> animationsUnder(QQuickItem *root)
{
    QList<QObject *> found;
    collectAnimations(root, found);
    return found;
}

QPointF exactCentreOf(const QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

double distanceBetween(const QQuickItem *item, const QQuickItem *reference)
{
    const QPointF offset = exactCentreOf(item) - exactCentreOf(reference);
    return std::hypot(offset.x(), offset.y());
}

// Reduced motion is read when a window's QML engine first asks for it.
struct ReducedMotion {
    ReducedMotion()
    {
        qputenv("QUORVINEX_REDUCE_MOTION", "1");
    }
    ~ReducedMotion()
    {
        qunsetenv("QUORVINEX_REDUCE_MOTION");
    }
    ReducedMotion(const ReducedMotion &) = delete;
    ReducedMotion &operator=(const ReducedMotion &) = delete;
};
} // namespace

class LogoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("QUORVINEX_REDUCE_MOTION");
    }
    void init()
    {
        ViewTest::failOnWarnings();
    }

    void starOutline_data()
    {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QPointF>("centre");
        QTest::addColumn<double>("outer");
        QTest::addRow("square at the origin") << QRectF(0, 0, 100, 100) << QPointF(50, 50) << 50.0;
        QTest::addRow("wide: the height decides") << QRectF(10, 20, 200, 60) << QPointF(110, 50) << 30.0;
        QTest::addRow("tall: the width decides") << QRectF(-5, 0, 40, 90) << QPointF(15, 45) << 20.0;
        QTest::addRow("centred on the origin") << QRectF(-10, -10, 20, 20) << QPointF(0, 0) << 10.0;
        QTest::addRow("empty") << QRectF(3, 4, 0, 0) << QPointF(3, 4) << 0.0;
    }

    // Eight corners clockwise from the top tip, alternately at R and R / 10, closed by the fill.
    void starOutline()
    {
        QFETCH(QRectF, rect);
        QFETCH(QPointF, centre);
        QFETCH(double, outer);
        const double cx = centre.x();
        const double cy = centre.y();
        const double r = outer * 0.1;
        const double d = 0.70711 * r;
        const QList<QPointF> expected{{cx, cy - outer},
                                      {cx + d, cy - d},
                                      {cx + outer, cy},
                                      {cx + d, cy + d},
                                      {cx, cy + outer},
                                      {cx - d, cy + d},
                                      {cx - outer, cy},
                                      {cx - d, cy - d}};
        const QPolygonF outline = FourPointStar::outline(rect);
        QCOMPARE(outline.size(), expected.size());
        for (qsizetype k = 0; k < outline.size(); ++k) {
            QVERIFY2(std::abs(outline[k].x() - expected[k].x()) < 1e-4 && std::abs(outline[k].y() - expected[k].y()) < 1e-4,
                     qPrintable(u"corner %1 is (%2, %3)"_s.arg(k).arg(outline[k].x()).arg(outline[k].y())));
        }
        QCOMPARE(FourPointStar::outlineOf(rect), QList<QPointF>(outline.begin(), outline.end()));
    }

    void frameAndLayers_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("style");
        QTest::addColumn<double>("frame");
        QTest::addRow("panel: 44, circling word") << 44.0 << int(LogoTextStyle::CirclingWord) << 96.8;
        QTest::addRow("title bar: 20, none") << 20.0 << int(LogoTextStyle::None) << 20.0;
        QTest::addRow("44, letters as dots") << 44.0 << int(LogoTextStyle::LettersAsDots) << 44.0;
        QTest::addRow("20, circling word") << 20.0 << int(LogoTextStyle::CirclingWord) << 44.0;
        QTest::addRow("44, none") << 44.0 << int(LogoTextStyle::None) << 44.0;
    }

    // The frame is 2.2 x size only with the circling word; both stars fill it; the centre holds
    // particles or, for LettersAsDots, the product word's letters; the ring only for the circling word.
    void frameAndLayers()
    {
        QFETCH(double, size);
        QFETCH(int, style);
        QFETCH(double, frame);
        auto view = ViewTest::show(logoPage, {300, 300}, {{u"logoSize"_s, size}, {u"logoStyle"_s, style}});
        QVERIFY(view);
        auto *logo = ViewTest::find(*view, u"logo"_s);
        QVERIFY(logo);
        QCOMPARE(logo->implicitWidth(), frame);
        QCOMPARE(logo->width(), frame);
        QCOMPARE(logo->height(), frame);
        for (const QString &name : {u"glowStar"_s, u"crispStar"_s}) {
            auto *star = ViewTest::find(*view, name);
            QVERIFY(star);
            QCOMPARE(star->width(), frame);
            QCOMPARE(star->height(), frame);
            QCOMPARE(ViewTest::centreOf(star), ViewTest::centreOf(logo));
        }
        QVERIFY(!logo->clip());

        const bool letters = style == LogoTextStyle::LettersAsDots;
        QCOMPARE(ViewTest::findUnder(logo, u"letters"_s) != nullptr, letters);
        QCOMPARE(ViewTest::findUnder(logo, u"particles"_s) != nullptr, !letters);
        if (letters) {
            QString word;
            for (int i = 0; i < 9; ++i) {
                auto *letter = ViewTest::find(*view, u"letter%1"_s.arg(i));
                QVERIFY(letter);
                word += letter->property("text").toString();
            }
            QCOMPARE(word, u"Quorvinex"_s);
            QCOMPARE(ViewTest::find(*view, u"letter0"_s)->property("fontSize").toDouble(), 0.16 * size);
        } else {
            for (int i = 0; i < 8; ++i)
                QVERIFY(ViewTest::find(*view, u"particle%1"_s.arg(i)));
        }

        auto *circling = ViewTest::findUnder(logo, u"circlingWord"_s);
        QCOMPARE(circling != nullptr, style == LogoTextStyle::CirclingWord);
        if (circling) {
            QCOMPARE(circling->property("text").toString(), u"Quorvinex"_s);
            QCOMPARE(circling->property("radius").toDouble(), 0.82 * size);
            QCOMPARE(circling->property("fontSize").toDouble(), 0.14 * size);
            QCOMPARE(circling->property("spinDuration").toDouble(), 12.0);
            // The word and two blank places close the ring.
            QCOMPARE(circling->property("places").toStringList().join(QString()), u"Quorvinex  "_s);
        }
    }

    // With reduced motion nothing moves: wheel at 0, blur 10 and scale 1.06, the ring of dots or
    // letters at 0.7 x size, the circling word at rest with its first character at the top.
    void reducedMotionRestsAtTheFinalValues_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<int>("style");
        QTest::addRow("44, circling word") << 44.0 << int(LogoTextStyle::CirclingWord);
        QTest::addRow("20, none") << 20.0 << int(LogoTextStyle::None);
        QTest::addRow("44, letters as dots") << 44.0 << int(LogoTextStyle::LettersAsDots);
    }

    void reducedMotionRestsAtTheFinalValues()
    {
        QFETCH(double, size);
        QFETCH(int, style);
        const ReducedMotion reduced;
        auto view = ViewTest::show(logoPage, {300, 300}, {{u"logoSize"_s, size}, {u"logoStyle"_s, style}});
        QVERIFY(view);
        auto *logo = ViewTest::find(*view, u"logo"_s);
        QVERIFY(logo);
        // Let a few frames pass: an animation that had started would have moved by now.
        QTest::qWait(200);

        const QList<QObject *> animations = animationsUnder(logo);
        QCOMPARE(animations.size(), style == LogoTextStyle::CirclingWord ? 4 : 3);
        for (QObject *animation : animations)
            QVERIFY2(!animation->property("running").toBool(), qPrintable(animation->objectName() + u" runs"_s));
        QCOMPARE(logo->property("wheelAngle").toDouble(), 0.0);
        QCOMPARE(logo->property("glowBlurRadius").toDouble(), 10.0);
        QCOMPARE(ViewTest::find(*view, u"crispStar"_s)->scale(), 1.06);
        for (const QString &name : {u"starFill"_s, u"glowAt10"_s}) {
            // The effect counts its angle from the top, the wheel from the right.
            QCOMPARE(ViewTest::find(*view, name)->property("angle").toDouble(), 90.0);
        }
        QCOMPARE(ViewTest::find(*view, u"glowAt10"_s)->opacity(), 0.7);
        QVERIFY(!ViewTest::find(*view, u"glowAt5"_s)->isVisible());

        const bool letters = style == LogoTextStyle::LettersAsDots;
        const int count = letters ? 9 : 8;
        for (int i = 0; i < count; ++i) {
            auto *mark = ViewTest::find(*view, (letters ? u"letter%1"_s : u"particle%1"_s).arg(i));
            QVERIFY(mark);
            QVERIFY2(std::abs(distanceBetween(mark, logo) - 0.7 * size) < 1e-6,
                     qPrintable(u"mark %1 at %2"_s.arg(i).arg(distanceBetween(mark, logo))));
        }
        // The first mark: particles start to the right, letters straight above.
        const QPointF first = exactCentreOf(ViewTest::find(*view, letters ? u"letter0"_s : u"particle0"_s)) - exactCentreOf(logo);
        QVERIFY(std::abs(first.x() - (letters ? 0 : 0.7 * size)) < 1e-6);
        QVERIFY(std::abs(first.y() - (letters ? -0.7 * size : 0)) < 1e-6);

        if (style == LogoTextStyle::CirclingWord) {
            auto *ring = ViewTest::find(*view, u"ring"_s);
            QVERIFY(ring);
            QCOMPARE(ring->rotation(), 0.0);
            auto *firstCharacter = ViewTest::find(*view, u"ringCharacter0"_s);
            const QPointF top = exactCentreOf(firstCharacter) - exactCentreOf(logo);
            QVERIFY(std::abs(top.x()) < 1e-6);
            QVERIFY(std::abs(top.y() + 0.82 * size) < 1e-6);
            // Character 3 of 11 stands a little past the right-hand quarter, turned with the circle.
            auto *fourth = ViewTest::find(*view, u"ringCharacter3"_s);
            QVERIFY(std::abs(fourth->rotation() - 3.0 / 11 * 360) < 1e-9);
        }
    }

    // Without reduced motion every animation runs, and the marks stay within their breath.
    void animationsRunWhileShown()
    {
        auto view = ViewTest::show(logoPage, {300, 300}, {{u"logoSize"_s, 44.0}, {u"logoStyle"_s, int(LogoTextStyle::CirclingWord)}});
        QVERIFY(view);
        auto *logo = ViewTest::find(*view, u"logo"_s);
        QVERIFY(logo);
        QStringList running;
        for (QObject *animation : animationsUnder(logo)) {
            if (animation->property("running").toBool())
                running.append(animation->objectName());
        }
        running.sort();
        QCOMPARE(running, (QStringList{u"breathing"_s, u"pulse"_s, u"spin"_s, u"wheelTurn"_s}));

        auto *crisp = ViewTest::find(*view, u"crispStar"_s);
        QTRY_VERIFY(logo->property("wheelAngle").toDouble() > 0);
        QTRY_VERIFY(crisp->scale() > 0.95);
        QVERIFY(crisp->scale() >= 0.94 && crisp->scale() <= 1.06);
        QVERIFY(ViewTest::find(*view, u"ring"_s)->rotation() > 0);
        const double distance = distanceBetween(ViewTest::find(*view, u"particle2"_s), logo);
        QVERIFY2(distance >= 0.45 * 44 - 1e-6 && distance <= 0.7 * 44 + 1e-6, qPrintable(QString::number(distance)));

        // Reduced motion turned on while shown: the wheel and the word go to their resting form.
        logo->setProperty("reduceMotion", true);
        QCOMPARE(logo->property("wheelAngle").toDouble(), 0.0);
        QCOMPARE(ViewTest::find(*view, u"ring"_s)->rotation(), 0.0);
        logo->setProperty("reduceMotion", false);

        // Hidden, it stops.
        logo->setVisible(false);
        const QList<QObject *> animations = animationsUnder(logo);
        QCOMPARE(animations.size(), 4);
        for (QObject *animation : animations)
            QVERIFY2(!animation->property("running").toBool(), qPrintable(animation->objectName() + u" runs"_s));
    }

    // At rest the wheel starts at the right and goes clockwise: violet to the right of the centre,
    // magenta below, lilac to the left, indigo above; the slim arms leave the diagonals to the page.
    void starColoursInAFrame()
    {
        const ReducedMotion reduced;
        auto view = ViewTest::show(logoPage, {400, 400}, {{u"logoSize"_s, 200.0}, {u"logoStyle"_s, int(LogoTextStyle::None)}});
        QVERIFY(view);
        auto *logo = ViewTest::find(*view, u"logo"_s);
        QVERIFY(logo);
        const QPoint c = ViewTest::centreOf(logo);
        QImage frame;
        // The cached layers are drawn on the first frames.
        QTRY_VERIFY((frame = ViewTest::grab(*view), ViewTest::near(frame.pixelColor(c + QPoint(30, 0)), QColor(0x7C, 0x3A, 0xED), 12)));
        const struct {
            QPoint offset;
            QColor colour;
            const char *name;
        } arms[] = {{{30, 0}, QColor(0x7C, 0x3A, 0xED), "right: violet"},
                    {{0, 30}, QColor(0xC0, 0x26, 0xD3), "below: magenta"},
                    {{-30, 0}, QColor(0xC0, 0x84, 0xFC), "left: lilac"},
                    {{0, -30}, QColor(0x43, 0x38, 0xCA), "above: indigo"}};
        for (const auto &arm : arms) {
            const QColor seen = frame.pixelColor(c + arm.offset);
            QVERIFY2(ViewTest::near(seen, arm.colour, 12), qPrintable(u"%1 is %2"_s.arg(QLatin1String(arm.name), seen.name())));
        }
        // Between the arms: not the star's fill (only its glows), and far out the page itself.
        const QColor between = frame.pixelColor(c + QPoint(40, 40));
        QVERIFY2(!ViewTest::near(between, QColor(0x7C, 0x3A, 0xED), 40), qPrintable(between.name()));
        QVERIFY(ViewTest::near(frame.pixelColor(2, 2), QColor(0x08, 0x08, 0x0F)));
    }
};

QTEST_MAIN(LogoTest)
#include "tst_logo.moc"
