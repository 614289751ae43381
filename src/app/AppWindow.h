#pragma once

#include "session/AppState.h"

#include <QQmlApplicationEngine>

class QQuickWindow;

// The application's one window over its root state, made with the shared text and vision
// engines. Made by the application and by the tools and tests that drive it.
class AppWindow
{
public:
    AppWindow();
    explicit AppWindow(const AppState::Timing &timing);
    // Stops the models' work for good first (the window's end is the program's), so no model thread
    // computes while the window, its state and the program's statics go.
    ~AppWindow();
    AppWindow(const AppWindow &) = delete;
    AppWindow &operator=(const AppWindow &) = delete;

    [[nodiscard]] AppState &state()
    {
        return m_state;
    }
    // Null when the views did not load (their errors went to the log).
    [[nodiscard]] QQuickWindow *window() const
    {
        return m_window;
    }

    // Centres the window on its screen and shows it.
    void show();

private:
    // The views go before the state they show: the engine is destroyed first.
    AppState m_state;
    QQmlApplicationEngine m_engine;
    QQuickWindow *m_window = nullptr;
};
