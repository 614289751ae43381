#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <functional>

// Drives a real window the way a person does: finds items by objectName or by the text they show,
// clicks them with real mouse events, types with real key events, and grabs frames.
class WindowDriver
{
public:
    explicit WindowDriver(QQuickWindow *window)
        : m_window(window)
    {
    }

    [[nodiscard]] QQuickWindow *window() const
    {
        return m_window;
    }

    // The visible item named `name`, or null.
    [[nodiscard]] QQuickItem *byName(const QString &name) const;
    // The visible item whose "text" property is exactly `text` (the first in the item tree), or null.
    [[nodiscard]] QQuickItem *byText(const QString &text, QQuickItem *under = nullptr) const;
    // Every visible item whose "text" property is non-empty, in tree order, for diagnostics.
    [[nodiscard]] QStringList visibleTexts() const;

    // A left click in the middle of `item`; false when there is no such item.
    bool click(QQuickItem *item);
    // Clicks `field` (to focus it) and types `text` (Latin-1) into it with key events.
    bool type(QQuickItem *field, const QString &text);

    // Runs the event loop until `condition` holds or `timeoutMs` passes.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs);

    [[nodiscard]] QImage grab() const;

private:
    QPointer<QQuickWindow> m_window;
};
