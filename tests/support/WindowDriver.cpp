/*
 * Finds items in a window's scene by walking the drawn item tree, then sends them test mouse and
 * key events. The lookups share one depth-first walk and differ only in their visitor. Typing
 * builds on clicking, which gives the field focus, since key events go to the window rather than
 * to an item.
 */
#include "WindowDriver.h"

#include <QTest>

namespace
{

bool isShown(const QQuickItem *item)
{
    return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

// A true result from `visit` skips only that item's children; its siblings are still visited, so
// the lookups guard with `!found` to keep the first match.
void collect(QQuickItem *item, const std::function<bool(QQuickItem *)> &visit)
{
    if (!item || !item->isVisible())
        return;
    if (visit(item))
        return;
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collect(child, visit);
}

} // namespace

QQuickItem *WindowDriver::byName(const QString &name) const
{
    QQuickItem *found = nullptr;
    collect(m_window->contentItem(), [&](QQuickItem *item) {
        if (!found && item->objectName() == name && isShown(item))
            found = item;
        return found != nullptr;
    });
    return found;
}

QQuickItem *WindowDriver::byText(const QString &text, QQuickItem *under) const
{
    QQuickItem *found = nullptr;
    collect(under ? under : m_window->contentItem(), [&](QQuickItem *item) {
        if (!found && isShown(item) && item->property("text").toString() == text)
            found = item;
        return found != nullptr;
    });
    return found;
}

QStringList WindowDriver::visibleTexts() const
{
    QStringList texts;
    collect(m_window->contentItem(), [&](QQuickItem *item) {
        const QString text = item->property("text").toString();
        if (!text.isEmpty() && isShown(item))
            texts.append(text);
        // Never prunes, so texts nested inside other text-bearing items are listed too.
        return false;
    });
    return texts;
}

bool WindowDriver::click(QQuickItem *item)
{
    if (!item || !m_window)
        return false;
    // Mouse events take window coordinates: an unscaled 100x40 item at scene position (20, 10) is
    // clicked at (70, 30).
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre);
    return true;
}

bool WindowDriver::type(QQuickItem *field, const QString &text)
{
    if (!click(field))
        return false;
    if (!waitFor(
            [field] {
                return field->hasActiveFocus();
            },
            2000))
        return false;
    for (const QChar c : text) {
        // The cast to char would cut U+20AC down to 0xAC. Characters before the refused one have
        // already been typed.
        if (c.unicode() > 0xFF)
            return false;
        QTest::keyClick(m_window.data(), char(c.unicode()));
    }
    return true;
}

bool WindowDriver::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

QImage WindowDriver::grab() const
{
    return m_window ? m_window->grabWindow() : QImage();
}
