#pragma once

// Views under test in a real window: loads QML that imports Quorvinex.Ui into a QQuickView, finds
// items by objectName, clicks with real mouse events and reads pixels of a grabbed frame.
// Include in exactly one file of a test program (it imports the static QML module). Keep QML
// snippets at namespace scope: moc loses its way in a raw string inside a class body.

#include <QColor>
#include <QCursor>
#include <QImage>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)
Q_IMPORT_QML_PLUGIN(Quorvinex_StandInsPlugin)

namespace ViewTest
{

using namespace Qt::Literals::StringLiterals;

// Every warning (a missing QML module, a binding loop, an undefined property) fails the test.
inline void failOnWarnings()
{
    QTest::failOnWarning(QRegularExpression(u".*"_s));
}

// A window `size` big showing `qml`, a document whose root is an Item, with `properties` set on
// that root; null (with the QML errors as warnings) when it does not load.
inline std::unique_ptr<QQuickView> show(QByteArrayView qml, QSize size = {400, 300}, const QVariantMap &properties = {})
{
    static QTemporaryDir folder;
    static int count = 0;
    const QString path = folder.filePath(u"View%1.qml"_s.arg(++count));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(qml.data(), qml.size()) != qml.size())
        return nullptr;
    file.close();

    auto view = std::make_unique<QQuickView>();
    view->engine()->addImportPath(u"qrc:/qt/qml"_s);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setColor(Qt::black);
    view->setInitialProperties(properties);
    view->setSource(QUrl::fromLocalFile(path));
    if (view->status() != QQuickView::Ready) {
        for (const QQmlError &error : view->errors())
            qWarning().noquote() << error.toString();
        return nullptr;
    }
    view->resize(size);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

// The item named `name` in the drawn tree under `under` (a Repeater's items are not QObject
// children of the item that shows them), or null.
inline QQuickItem *findUnder(QQuickItem *under, const QString &name)
{
    const QList<QQuickItem *> children = under->childItems();
    for (QQuickItem *child : children) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = findUnder(child, name))
            return found;
    }
    return nullptr;
}

// The item named `name` under the view's root; warns (failing the test) when there is none.
inline QQuickItem *find(const QQuickView &view, const QString &name)
{
    QQuickItem *item = view.rootObject()->objectName() == name ? view.rootObject() : findUnder(view.rootObject(), name);
    if (!item)
        qWarning().noquote() << "no item named" << name;
    return item;
}

// The centre of `item` in window coordinates.
inline QPoint centreOf(const QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// A real left click (press and release) on the middle of `item`.
inline void click(QQuickView &view, const QQuickItem *item)
{
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centreOf(item));
}

// Watches a window for the display's report that its pointer is at `point` (window coordinates).
class PointerReport : public QObject
{
public:
    PointerReport(QWindow &window, QPoint point)
        : m_point(point)
    {
        window.installEventFilter(this);
    }
    bool arrived() const
    {
        return m_arrived;
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter)
            m_arrived = m_arrived || static_cast<QSinglePointEvent *>(event)->position().toPoint() == m_point;
        return false;
    }

private:
    QPoint m_point;
    bool m_arrived = false;
};

// Moves the display's pointer to `point` in the window and waits until the window is told. Only
// the display's own reports are used: a window learns where the pointer was when it appeared from
// a report that may come late, and Qt drops a report of the place a synthetic move already named,
// so a synthetic move could be undone for good. The server reports in order, so once the report
// of this move arrives, no earlier one can follow.
inline bool pointTo(QQuickView &view, QPoint point)
{
    const QPoint target = view.mapToGlobal(point);
    // A move to where the pointer already is reports nothing.
    if (QCursor::pos(view.screen()) == target)
        QCursor::setPos(view.screen(), target + QPoint(1, 0));
    PointerReport report(view, point);
    QCursor::setPos(view.screen(), target);
    return QTest::qWaitFor([&] {
        return report.arrived();
    });
}

// Moves the pointer onto the middle of `item` once layouts have placed it: a position read before
// the window's polish can be where the item was, not where it is drawn.
inline bool hover(QQuickView &view, const QQuickItem *item)
{
    return QQuickTest::qWaitForPolish(&view) && pointTo(view, centreOf(item));
}

// What the window shows now, at one pixel per logical point.
inline QImage grab(QQuickView &view)
{
    QImage frame = view.grabWindow();
    if (frame.devicePixelRatio() != 1.0)
        frame = frame.scaled(view.size());
    return frame.convertToFormat(QImage::Format_ARGB32);
}

// Whether two colours differ by at most `tolerance` in each of red, green and blue.
inline bool near(QColor actual, QColor expected, int tolerance = 3)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace ViewTest
