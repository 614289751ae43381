#include "ui/illustration/WindowPace.h"

#include "ui/UiLog.h"
#include "ui/illustration/PacedAnimation.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QVulkanFunctions>
#include <QVulkanInstance>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

WindowPace *WindowPace::of(QQuickWindow *window)
{
    if (auto *pace = window->findChild<WindowPace *>(QString(), Qt::FindDirectChildrenOnly))
        return pace;
    return new WindowPace(window);
}

WindowPace::WindowPace(QQuickWindow *window)
    : QObject(window)
    , m_window(window)
{
    const QByteArray forced = qgetenv("QUORVINEX_DECORATIONS");
    if (forced == "smooth")
        m_forced = Forced::Smooth;
    else if (forced == "stepped")
        m_forced = Forced::Stepped;
    else if (!forced.isEmpty())
        qCWarning(quorvinexUi).nospace() << "QUORVINEX_DECORATIONS is \"" << forced.constData()
                                         << "\"; it takes \"smooth\" or \"stepped\". The decorations follow the renderer.";

    // The software scene graph is known from the start; a hardware one tells what draws it only
    // while it draws, and again after it was torn down (a lost device, another screen).
    const QSGRendererInterface *interface = window->rendererInterface();
    const QSGRendererInterface::GraphicsApi api = interface ? interface->graphicsApi() : QSGRendererInterface::Unknown;
    if (api == QSGRendererInterface::Software || api == QSGRendererInterface::OpenVG)
        m_renderer.api = api;
    else
        watchNextFrame();
    connect(window, &QQuickWindow::sceneGraphInvalidated, this, &WindowPace::watchNextFrame, Qt::DirectConnection);
    connect(window, &QWindow::activeChanged, this, &WindowPace::reconsider);
    // Before each frame's synchronisation, on the GUI thread: values written here are in the frame.
    connect(window, &QQuickWindow::afterAnimating, this, &WindowPace::advance);
    reconsider();
}

bool WindowPace::drawsInSoftware(const Renderer &renderer)
{
    switch (renderer.api) {
    case QSGRendererInterface::OpenGL:
    case QSGRendererInterface::Vulkan:
    case QSGRendererInterface::Direct3D11:
    case QSGRendererInterface::Metal: {
        if (renderer.cpuDevice || renderer.name.isEmpty())
            return true;
        // Mesa's rasterisers on the processor (lavapipe names its Vulkan device llvmpipe too), and
        // the old software rasteriser, which names itself in words.
        static const QStringList software = {u"llvmpipe"_s, u"softpipe"_s, u"swrast"_s, u"software rasterizer"_s};
        return std::any_of(software.cbegin(), software.cend(), [&renderer](const QString &name) {
            return renderer.name.contains(name, Qt::CaseInsensitive);
        });
    }
    default:
        return true;
    }
}

bool WindowPace::isSmooth() const
{
    return m_smooth;
}

WindowPace::Renderer WindowPace::renderer() const
{
    return m_renderer;
}

void WindowPace::setMoving(PacedAnimation *animation, bool moving)
{
    m_moving.removeAll(animation);
    if (!moving)
        return;
    m_moving.append(animation);
    // The first frame it moves in.
    if (m_window)
        m_window->update();
}

// Reads the renderer with the next frame the window draws, on the render thread.
void WindowPace::watchNextFrame()
{
    m_read = false;
    // Never a stored handle: the render thread may already run readRenderer() and disconnect.
    connect(m_window,
            &QQuickWindow::beforeRendering,
            this,
            &WindowPace::readRenderer,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
}

// On the render thread, in a frame: the graphics context is current.
void WindowPace::readRenderer()
{
    if (m_read.exchange(true))
        return;
    QSGRendererInterface *interface = m_window->rendererInterface();
    Renderer renderer;
    renderer.api = interface->graphicsApi();
    if (renderer.api == QSGRendererInterface::OpenGL) {
        auto *context = static_cast<QOpenGLContext *>(interface->getResource(m_window, QSGRendererInterface::OpenGLContextResource));
        if (context && context == QOpenGLContext::currentContext()) {
            if (const auto *name = context->functions()->glGetString(GL_RENDERER))
                renderer.name = QString::fromLatin1(reinterpret_cast<const char *>(name));
        }
    } else if (renderer.api == QSGRendererInterface::Vulkan) {
        const auto *device =
            static_cast<VkPhysicalDevice *>(interface->getResource(m_window, QSGRendererInterface::PhysicalDeviceResource));
        QVulkanInstance *instance = m_window->vulkanInstance();
        if (device && *device && instance) {
            VkPhysicalDeviceProperties properties{};
            instance->functions()->vkGetPhysicalDeviceProperties(*device, &properties);
            renderer.name = QString::fromUtf8(static_cast<const char *>(properties.deviceName));
            renderer.cpuDevice = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
        }
    }
    disconnect(m_window, &QQuickWindow::beforeRendering, this, &WindowPace::readRenderer);
    QMetaObject::invokeMethod(
        this,
        [this, renderer] {
            setRenderer(renderer);
        },
        Qt::QueuedConnection);
}

void WindowPace::setRenderer(const Renderer &renderer)
{
    m_renderer = renderer;
    qCDebug(quorvinexUi) << "Window drawn through graphics API" << int(renderer.api) << "by" << renderer.name
                         << (renderer.cpuDevice ? "(a CPU device)" : "") << (drawsInSoftware(renderer) ? "in software" : "on a GPU");
    reconsider();
}

void WindowPace::reconsider()
{
    switch (m_forced) {
    case Forced::Smooth:
        m_software = false;
        break;
    case Forced::Stepped:
        m_software = true;
        break;
    case Forced::No:
        m_software = drawsInSoftware(m_renderer);
        break;
    }
    const bool smooth = !m_software && m_window && m_window->isActive();
    if (smooth == m_smooth)
        return;
    m_smooth = smooth;
    Q_EMIT smoothChanged();
}

// Moves every smooth animation to where the clock stands, and asks for the frame after this one:
// the window's own frames are the clock's ticks, at whatever rate its display draws them.
void WindowPace::advance()
{
    if (m_moving.isEmpty())
        return;
    const double now = PacedAnimation::now();
    // A move may end an animation, or destroy one (a value hides what holds it): walk a copy.
    const QList<PacedAnimation *> moving = m_moving;
    for (PacedAnimation *animation : moving) {
        if (m_moving.contains(animation))
            animation->follow(now);
    }
    if (!m_moving.isEmpty())
        m_window->update();
}
