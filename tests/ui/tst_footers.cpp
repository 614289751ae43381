#include "ViewTest.h"

#include <QDesktopServices>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr QByteArrayView badgeView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        id: root
        property bool compatible: false
        CompatibilityBadge {
            objectName: "badge"
            anchors.centerIn: parent
            isCompatible: root.compatible
        }
    })";

// The foot of the sign-in panel.
constexpr QByteArrayView footersView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        Column {
            anchors.centerIn: parent
            spacing: 10
            PoweredByFooter {
                objectName: "poweredBy"
                anchors.horizontalCenter: parent.horizontalCenter
            }
            LegalFooterBar {
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    })";

// A shadow and a glow over black, where their reach shows.
constexpr QByteArrayView glowsView = R"(
    import QtQuick
    import Quorvinex.Ui
    Rectangle {
        color: "black"
        PrimaryButton {
            objectName: "button"
            x: 100
            y: 60
            width: 200
            height: 40
            title: "Sign In"
            busyTitle: "Signing In"
        }
        RelayStatusChip {
            objectName: "chip"
            x: 100
            y: 200
            connectionState: RelayTypes.Connected
        }
    })";

const QString supportAddress = u"help@quorvinex.test"_s;
const QUrl introductionPage(u"https://velkarod.test/introduction"_s);
const QColor success(0x34, 0xD3, 0x99);
const QColor warning(0xFB, 0xBF, 0x24);

// Whether some pixel of `area` in `frame` has the colour `colour`.
bool shows(const QImage &frame, QRect area, QColor colour)
{
    area &= frame.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (ViewTest::near(frame.pixelColor(x, y), colour, 6))
                return true;
    return false;
}

QRect sceneRect(const QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

} // namespace

// Stands in for the desktop: records each address the views ask it to open.
class OpenedAddresses : public QObject
{
    Q_OBJECT

public:
    [[nodiscard]] const QList<QUrl> &urls() const
    {
        return m_urls;
    }
    void clear()
    {
        m_urls.clear();
    }

public Q_SLOTS:
    void open(const QUrl &url)
    {
        m_urls.append(url);
    }

private:
    QList<QUrl> m_urls;
};

class FootersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The installation's links are read once, when the views first ask for them.
        qputenv("QUORVINEX_INSTALLATION_FILE", QFile::encodeName(m_noFile.filePath(u"none.ini"_s)));
        qputenv("QUORVINEX_SUPPORT_MAIL", supportAddress.toUtf8());
        qputenv("QUORVINEX_INTRODUCTION_PAGE", introductionPage.toEncoded());
        for (const QString &scheme : {u"mailto"_s, u"https"_s, u"http"_s, u"file"_s, u"qrc"_s})
            QDesktopServices::setUrlHandler(scheme, &m_opened, "open");
    }

    void cleanupTestCase()
    {
        for (const QString &scheme : {u"mailto"_s, u"https"_s, u"http"_s, u"file"_s, u"qrc"_s})
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void init()
    {
        ViewTest::failOnWarnings();
        m_opened.clear();
    }

    void badgeForms_data()
    {
        QTest::addColumn<bool>("compatible");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QColor>("otherColour");
        QTest::addRow("compatible") << true << u"This computer supports on-device models"_s
                                    << u"A 64-bit x86 or ARM processor was detected."_s << u"checkmark.circle.fill"_s << success << warning;
        QTest::addRow("not compatible")
            << false << u"64-bit x86 or ARM required — on-device models won't run here"_s
            << u"Quorvinex's on-device models run on llama.cpp, which requires a 64-bit x86 or ARM processor — this "
               u"computer's processor can't run them. Network mode itself (pairing, sign-in) still works; only on-device "
               u"model download/inference is affected."_s
            << u"exclamationmark.triangle.fill"_s << warning << success;
    }

    // Each form shows its symbol in its colour and its text, is as wide as its content, and
    // explains itself in a tool tip while the pointer rests on it.
    void badgeForms()
    {
        QFETCH(bool, compatible);
        QFETCH(QString, text);
        QFETCH(QString, help);
        QFETCH(QString, symbol);
        QFETCH(QColor, colour);
        QFETCH(QColor, otherColour);

        auto view = ViewTest::show(badgeView, {480, 240}, {{u"compatible"_s, compatible}});
        QVERIFY(view);
        auto *badge = ViewTest::find(*view, u"badge"_s);
        auto *label = ViewTest::find(*view, u"compatibilityText"_s);
        auto *glyph = ViewTest::find(*view, u"compatibilitySymbol"_s);
        QVERIFY(badge && label && glyph);
        QCOMPARE(label->property("text").toString(), text);
        QCOMPARE(glyph->property("name").toString(), symbol);
        QCOMPARE(badge->width(), 10 + glyph->width() + 6 + label->width() + 10);
        QCOMPARE(badge->height(), 6 + std::max(glyph->height(), label->height()) + 6);

        const QImage frame = ViewTest::grab(*view);
        QVERIFY(shows(frame, sceneRect(glyph), colour));
        QVERIFY(!shows(frame, sceneRect(badge), otherColour));

        auto *toolTip = view->rootObject()->findChild<QObject *>(u"compatibilityHelp"_s);
        QVERIFY(toolTip);
        QVERIFY(!toolTip->property("visible").toBool());
        QVERIFY(ViewTest::hover(*view, badge));
        QTRY_VERIFY(toolTip->property("visible").toBool());
        QCOMPARE(toolTip->property("text").toString(), help);
        QVERIFY(ViewTest::pointTo(*view, QPoint(2, 2)));
        QTRY_VERIFY(!toolTip->property("visible").toBool());
    }

    // Blurs take their size as a deviation: the button's shadow (14, 6 below) still tints the page
    // 14 pixels under the button, and the connected dot's glow (4) six pixels from its centre.
    // Blurs a third as wide leave nothing there.
    void glowsReach()
    {
        auto view = ViewTest::show(glowsView, {400, 300});
        QVERIFY(view);
        auto *button = ViewTest::find(*view, u"button"_s);
        auto *dot = ViewTest::find(*view, u"statusDot"_s);
        QVERIFY(button && dot);
        const QPoint belowButton = button->mapToScene(QPointF(button->width() / 2, button->height() + 14)).toPoint();
        const QPoint dotCentre = ViewTest::centreOf(dot);
        QImage frame;
        const auto shadow = [&] {
            frame = ViewTest::grab(*view);
            return frame.pixelColor(belowButton).blue() - frame.pixelColor(10, 10).blue();
        };
        const auto glow = [&] {
            return frame.pixelColor(dotCentre - QPoint(0, 6)).green() - frame.pixelColor(dotCentre - QPoint(10, 0)).green();
        };
        QTRY_VERIFY2(shadow() > 15, qPrintable(u"blue %1 under the button"_s.arg(shadow())));
        QVERIFY2(glow() > 8, qPrintable(u"green %1 beside the dot"_s.arg(glow())));
    }

    void links_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QList<QUrl>>("opened");
        QTest::addRow("Contact Us") << u"contactUs"_s << QList<QUrl>{QUrl(u"mailto:"_s + supportAddress)};
        QTest::addRow("Powered by") << u"poweredBy"_s << QList<QUrl>{introductionPage};
        QTest::addRow("Privacy Policy") << u"privacyPolicy"_s << QList<QUrl>{};
        QTest::addRow("Terms of Service") << u"termsOfService"_s << QList<QUrl>{};
    }

    // A real click on each text of the footers asks the desktop to open its address, or nothing.
    void links()
    {
        QFETCH(QString, item);
        QFETCH(QList<QUrl>, opened);

        auto view = ViewTest::show(footersView, {360, 120});
        QVERIFY(view);
        auto *text = ViewTest::find(*view, item);
        QVERIFY(text);
        QVERIFY(text->isVisible() && text->width() > 0 && text->height() > 0);
        ViewTest::click(*view, text);
        // The desktop is asked while the click is delivered, so a missing request is not merely late.
        QCoreApplication::processEvents();
        QCOMPARE(m_opened.urls(), opened);
    }

    // The two links are in the Tab chain, the plain texts are not; Return and Space open a link.
    void linksFromTheKeyboard()
    {
        auto view = ViewTest::show(footersView, {360, 120});
        QVERIFY(view);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        const QList<std::pair<QString, QUrl>> links{{u"poweredBy"_s, introductionPage},
                                                    {u"contactUs"_s, QUrl(u"mailto:"_s + supportAddress)}};
        for (const auto &[name, url] : links) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            QVERIFY(view->activeFocusItem());
            QCOMPARE(view->activeFocusItem()->objectName(), name);
            m_opened.clear();
            QTest::keyClick(view.get(), Qt::Key_Return);
            QTest::keyClick(view.get(), Qt::Key_Space);
            QCoreApplication::processEvents();
            QCOMPARE(m_opened.urls(), QList<QUrl>({url, url}));
        }
        QTest::keyClick(view.get(), Qt::Key_Tab);
        QCOMPARE(view->activeFocusItem()->objectName(), u"poweredBy"_s);
    }

private:
    QTemporaryDir m_noFile;
    OpenedAddresses m_opened;
};

QTEST_MAIN(FootersTest)
#include "tst_footers.moc"
