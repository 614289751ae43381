#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSGRendererInterface>
#include <QString>

#include <atomic>

class PacedAnimation;
class QQuickWindow;

// How a window's decorations move: smoothly, with a new value in every frame the window draws,
// where a frame is cheap and someone looks (a GPU draws the window and it is the active one), or
// on the program's shared beat of a few steps a second, where each frame costs a software
// renderer a good part of a core. One per window, made on first use; it reads the renderer on the
// render thread once the window's scene graph runs, and follows the window's activation.
//
// QUORVINEX_DECORATIONS=smooth counts the renderer as a GPU (the window then moves smoothly while
// it is active), =stepped as software (it always steps); read when a window's pace is made.
class WindowPace : public QObject
{
    Q_OBJECT

public:
    // What draws a window, as far as the decorations care.
    struct Renderer {
        QSGRendererInterface::GraphicsApi api = QSGRendererInterface::Unknown;
        // OpenGL's GL_RENDERER, or the Vulkan device's name.
        QString name;
        // Vulkan's own word that its device is the processor.
        bool cpuDevice = false;
    };

    [[nodiscard]] static WindowPace *of(QQuickWindow *window);

    // Whether `renderer` draws with the processor, so that every frame costs it dearly. Unknown
    // renderers count as software: the cheaper mistake.
    [[nodiscard]] static bool drawsInSoftware(const Renderer &renderer);

    // Whether the window's decorations move with every frame now.
    [[nodiscard]] bool isSmooth() const;
    // What the window was found to be drawn with (api Unknown until its first frame).
    [[nodiscard]] Renderer renderer() const;

    // Moves `animation` with each frame of the window from now on, or no longer.
    void setMoving(PacedAnimation *animation, bool moving);

Q_SIGNALS:
    void smoothChanged();

private:
    explicit WindowPace(QQuickWindow *window);
    void watchNextFrame();
    void readRenderer();
    void setRenderer(const Renderer &renderer);
    void advance();
    void reconsider();

    QPointer<QQuickWindow> m_window;
    // The variable's word, when it decides instead of the renderer.
    enum class Forced { No, Smooth, Stepped } m_forced = Forced::No;
    Renderer m_renderer;
    bool m_software = true;
    bool m_smooth = false;
    // Set on the render thread when it has looked at the renderer, so that it looks once.
    std::atomic<bool> m_read = false;
    QList<PacedAnimation *> m_moving;
};
