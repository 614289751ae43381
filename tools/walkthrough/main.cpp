// quorvinex-walkthrough: walks the application's whole road in its real window, for the run
// command on a machine without a display (under Xvfb): signs in by typing into the form, raises
// the pairing request, lets the phone approve, downloads both models, and has the phone send a
// chat and an OCR query, printing the answers and saving a picture of each screen. A test tool.
//
// usage: quorvinex-walkthrough --phone <quorvinex-phone> --screenshots <folder> [--photo <image>]
// The service, the model key and the trusted CA come from the installation settings (environment).

#include "WindowDriver.h"
#include "app/AppWindow.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"
#include "service/InstallationSettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTest>

#include <cstdio>

// Drives the real window through one fixed sequence in main. Each stage acts through WindowDriver
// or the phone process, then waits with a time limit for AppState or the engines to show the
// result. The first stage that misses its limit ends the run with exit code 1, so later stages can
// rely on the earlier ones. Walkthrough bundles the steps used repeatedly: pictures, phase waits
// and phone calls.
Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)

using namespace Qt::Literals::StringLiterals;

namespace
{

void say(const QString &text)
{
    std::printf("walkthrough: %s\n", qPrintable(text));
    // Piped output is block-buffered, so without the flush the progress lines would appear late
    // and out of order with the phone's error output.
    std::fflush(stdout);
}

// The generated models' answers are noise of any length: the start of one is enough to see it came.
QString shortened(const QString &answer)
{
    // The limit applies after whitespace is collapsed, while the printed count is that of the raw
    // answer. A 400-character answer without surplus spaces becomes its first 160 characters plus
    // "… (400 characters)"; one of exactly 160 is shown whole.
    constexpr qsizetype shown = 160;
    QString line = answer.simplified();
    if (line.size() > shown)
        line = line.left(shown) + u"… ("_s + QString::number(answer.size()) + u" characters)"_s;
    return line;
}

// Returns the exit code, so main can report and leave in a single return statement.
int fail(const WindowDriver &driver, const QString &text)
{
    say(u"FAILED: "_s + text);
    say(u"on screen: "_s + driver.visibleTexts().join(u" | "_s));
    return 1;
}

QImage textPhoto(const QString &text)
{
    QImage image(320, 120, QImage::Format_RGB32);
    // A QImage of this size starts with uninitialised pixels, so the background must be filled
    // before drawing.
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.setFont(QFont(u"Sans"_s, 28));
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

// Keeps references to the driver and the state, so both must outlive it; main declares them first.
class Walkthrough
{
public:
    Walkthrough(WindowDriver &driver, AppState &state, QString phone, QString screenshots)
        : m_driver(driver)
        , m_state(state)
        , m_phone(std::move(phone))
        , m_screenshots(std::move(screenshots))
    {
    }

    void picture(const QString &name)
    {
        // Let animations and layout settle on the new screen.
        QTest::qWait(600);
        const QString path = QDir(m_screenshots).filePath(name + u".png"_s);
        if (m_driver.grab().save(path))
            say(u"screen saved: "_s + path);
    }

    // Only the exact phase counts: a state that has already moved past it runs into the timeout.
    bool waitForPhase(AppPhase::Case phase, int timeoutMs = 20000)
    {
        return WindowDriver::waitFor(
            [&] {
                return m_state.phaseKind() == phase;
            },
            timeoutMs);
    }

    // Runs the phone simulator while this window keeps answering; returns its output.
    std::optional<QString> phone(const QStringList &arguments)
    {
        QProcess process;
        // Standard error passes straight through to this tool's own, which leaves standard output
        // holding just the answer to return.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const InstallationSettings &settings = InstallationSettings::current();
        process.start(m_phone,
                      QStringList{u"--service"_s, settings.serviceBaseURL.toString(), u"--ca"_s, settings.extraCAFile} + arguments);
        // Blocking in waitForFinished would stop this thread's event loop, and the application in
        // this same process has to react to what the phone sends. The limit is two minutes per
        // call.
        if (!WindowDriver::waitFor(
                [&] {
                    return process.state() == QProcess::NotRunning;
                },
                120000)) {
            // The QProcess destructor then waits for the killed process to end, so none is left
            // running.
            process.kill();
            return std::nullopt;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return std::nullopt;
        // An empty answer is still a success: callers test whether the optional holds a value, not
        // whether the text is empty.
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

private:
    WindowDriver &m_driver;
    AppState &m_state;
    QString m_phone;
    QString m_screenshots;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Qt derives settings and data locations from these two names, so they are set before anything
    // looks those up.
    QGuiApplication::setOrganizationName(u"Quorvinex"_s);
    QGuiApplication::setApplicationName(u"QuorvinexDesktop"_s);
    QCommandLineParser parser;
    parser.addOption({u"phone"_s, u"The phone simulator."_s, u"path"_s});
    parser.addOption({u"photo"_s, u"The photo for the OCR query (default: a picture of a short text)."_s, u"file"_s});
    parser.addOption({u"screenshots"_s, u"Where to save the pictures."_s, u"folder"_s});
    parser.process(app);
    QDir().mkpath(parser.value(u"screenshots"_s));

    QString settingsError;
    // Must precede the window and every phone call, since phone() reads the installed settings.
    if (!InstallationSettings::install(InstallationSettings::fromFileAndEnvironment(), &settingsError)) {
        say(settingsError);
        return 1;
    }
    AppWindow appWindow;
    QQuickWindow *window = appWindow.window();
    if (!window)
        return 1;
    appWindow.show();
    AppState &state = appWindow.state();
    MacMLXEngine &text = MacMLXEngine::shared();
    MacVisionEngine &vision = MacVisionEngine::shared();
    WindowDriver driver(window);
    Walkthrough walk(driver, state, parser.value(u"phone"_s), parser.value(u"screenshots"_s));
    if (!QTest::qWaitForWindowExposed(window))
        return fail(driver, u"the window did not show"_s);

    walk.picture(u"1-sign-in"_s);
    if (!driver.type(driver.byName(u"emailField"_s), u"demo@quorvinex.test"_s)
        || !driver.type(driver.byName(u"passwordField"_s), u"demo password"_s))
        return fail(driver, u"could not type into the sign-in form"_s);
    walk.picture(u"2-sign-in-typed"_s);
    driver.click(driver.byName(u"signInButton"_s));
    // An account may already have a request pending, so either phase counts as signed in. In that
    // case the next block is skipped and there is no 3-pairing picture.
    if (!WindowDriver::waitFor(
            [&] {
                return state.phaseKind() == AppPhase::Case::ReadyToRequest || state.phaseKind() == AppPhase::Case::PendingApproval;
            },
            20000))
        return fail(driver, u"signing in did not lead to pairing"_s);
    say(u"signed in"_s);

    if (state.phaseKind() == AppPhase::Case::ReadyToRequest) {
        walk.picture(u"3-pairing"_s);
        driver.click(driver.byName(u"raiseRequestButton"_s));
        if (!walk.waitForPhase(AppPhase::Case::PendingApproval))
            return fail(driver, u"the pairing request was not raised"_s);
    }
    say(u"waiting for the phone's approval"_s);
    walk.picture(u"4-waiting"_s);
    // The phone finishing is not enough: the window's own state must also reach Approved, within
    // the default 20 seconds.
    if (!walk.phone({u"approve"_s}) || !walk.waitForPhase(AppPhase::Case::Approved))
        return fail(driver, u"the phone's approval did not arrive"_s);
    say(u"approved"_s);
    walk.picture(u"5-approved"_s);

    for (QQuickItem *pill : {driver.byName(u"basePill"_s), driver.byName(u"eyePill"_s)}) {
        // The search is limited to one pill, so each click starts that pill's own download. A pill
        // without the button is passed over; the wait below decides whether the models are there.
        if (QQuickItem *download = pill ? driver.byText(u"Download"_s, pill) : nullptr)
            driver.click(download);
    }
    if (!WindowDriver::waitFor(
            [&] {
                return state.modelsReady();
            },
            300000))
        return fail(driver, u"the models did not download"_s);
    // Downloaded is not yet loaded: both engines must report Ready before a query is sent. Each of
    // the two waits has its own five minutes.
    if (!WindowDriver::waitFor(
            [&] {
                return text.loadState().is(ModelLoadState::Case::Ready) && vision.loadState().is(ModelLoadState::Case::Ready);
            },
            300000))
        return fail(driver, u"the models did not load"_s);
    say(u"both models downloaded and loaded"_s);
    walk.picture(u"6-dashboard"_s);

    const std::optional<QString> chat = walk.phone({u"chat"_s, u"Hello from the phone"_s});
    if (!chat)
        return fail(driver, u"the chat query was not answered"_s);
    say(u"chat answer: "_s + shortened(*chat));
    QString photo = parser.value(u"photo"_s);
    // The phone is a separate process and takes a path, so the generated picture has to be written
    // to disk first.
    if (photo.isEmpty()) {
        photo = QDir(parser.value(u"screenshots"_s)).filePath(u"ocr-photo.png"_s);
        textPhoto(u"INVOICE 42"_s).save(photo);
    }
    const std::optional<QString> ocr = walk.phone({u"ocr"_s, photo});
    if (!ocr)
        return fail(driver, u"the OCR query was not answered"_s);
    say(u"OCR answer: "_s + shortened(*ocr));
    walk.picture(u"7-dashboard-answered"_s);
    say(u"done"_s);
    // Reached only when every stage passed; the wording of the answers is printed but not checked.
    return 0;
}
