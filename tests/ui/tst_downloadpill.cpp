#include "TestModelFiles.h"
#include "TestService.h"
#include "ViewTest.h"
#include "models/ModelDownloadManager.h"
#include "service/KeychainStore.h"
#include "ui/panels/DownloadProgress.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;
using Case = ModelDownloadState::Case;

namespace
{

// A manager stand-in that counts the calls each control makes.
constexpr QByteArrayView pillView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        property alias manager: stand
        QtObject {
            id: stand
            property int kind: ModelKinds.Base
            property string title: "Quorvinex Base"
            property int stateKind: ModelDownloadState.Idle
            property string stateMessage: ""
            property double bytesDownloaded: 0
            property double totalBytes: 0
            property int starts: 0
            property int pauses: 0
            property int resumes: 0
            property int deletions: 0
            function startDownload() { ++starts }
            function pause() { ++pauses }
            function resume() { ++resumes }
            function deleteDownload() { ++deletions }
        }
        ModelDownloadPill { objectName: "pill"; x: 10; y: 10; manager: stand }
    })";

// The same pill on a real download manager.
constexpr QByteArrayView realPillView = R"(
    import QtQuick
    import Quorvinex.Ui
    Item {
        required property ModelDownloadManager downloads
        ModelDownloadPill { objectName: "pill"; x: 10; y: 10; manager: downloads }
    })";

// Every item under `item`, popups' items included (they hang below the window's overlay).
void collectItems(QQuickItem *item, QList<QQuickItem *> &found)
{
    // Adds an item before its descendants, hidden ones included; the caller filters by visibility.
    found.append(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, found);
}

// Collects the items anew on each call, so when it is polled it also finds a popup that opened
// since the last try. Returns null when no visible item has exactly this text.
QQuickItem *visibleTextItem(QQuickView &view, const QString &text)
{
    QList<QQuickItem *> items;
    collectItems(view.contentItem(), items);
    for (QQuickItem *item : items) {
        if (item->isVisible() && item->property("text").toString() == text)
            return item;
    }
    return nullptr;
}

} // namespace

class DownloadPillTest : public QObject
{
    Q_OBJECT

private:
    // A member, so that the directory lasts as long as the test object and is removed together
    // with it.
    QTemporaryDir m_dataHome;

private Q_SLOTS:
    void initTestCase()
    {
        // Byte amounts are written in the user's locale; these cases are written in American English.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(m_dataHome.isValid());
        // Points the data directory at the temporary one before a manager is created, which keeps
        // downloaded files out of the user's own data. encodeName() gives the path as the bytes
        // that the environment expects.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
    }

    void init()
    {
        ViewTest::failOnWarnings();
    }

    // The fraction is held between 0 and 1 and is 0 when the total is zero or negative, but the
    // text still shows both amounts as given, even "-1 bytes". The percentage is cut off, so 999
    // of 1000 reads 99. Units are decimal: 1'234'567'890 bytes is 1.23 GB.
    void progress_data()
    {
        QTest::addColumn<qint64>("downloaded");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("percentage");
        QTest::addColumn<QString>("text");
        QTest::addRow("total not known yet") << qint64(0) << qint64(0) << 0.0 << 0 << u"0% · 0 bytes of 0 bytes"_s;
        QTest::addRow("negative total") << qint64(10) << qint64(-1) << 0.0 << 0 << u"0% · 10 bytes of -1 bytes"_s;
        QTest::addRow("half") << qint64(500) << qint64(1000) << 0.5 << 50 << u"50% · 500 bytes of 1 kB"_s;
        QTest::addRow("one byte short is truncated") << qint64(999) << qint64(1000) << 0.999 << 99 << u"99% · 999 bytes of 1 kB"_s;
        QTest::addRow("above the total is full") << qint64(1'500'000) << qint64(1'000'000) << 1.0 << 100 << u"100% · 1.5 MB of 1 MB"_s;
        QTest::addRow("gigabytes") << qint64(1'234'567'890) << qint64(2'469'135'780) << 0.5 << 50 << u"50% · 1.23 GB of 2.47 GB"_s;
        QTest::addRow("whole megabytes") << qint64(618'000'000) << qint64(2'472'000'000) << 0.25 << 25 << u"25% · 618 MB of 2.47 GB"_s;
        QTest::addRow("kilobytes decimal") << qint64(300'000) << qint64(500'000) << 0.6 << 60 << u"60% · 300 kB of 500 kB"_s;
    }

    void progress()
    {
        QFETCH(qint64, downloaded);
        QFETCH(qint64, total);
        QFETCH(double, fraction);
        QFETCH(int, percentage);
        QFETCH(QString, text);
        QCOMPARE(DownloadProgress::fraction(downloaded, total), fraction);
        QCOMPARE(DownloadProgress::percentage(downloaded, total), percentage);
        QCOMPARE(DownloadProgress::text(downloaded, total), text);
    }

    // Each state's look: the badge colour, the status line, and the one control that shows.
    void states_data()
    {
        // The status line comes from one of three items depending on the state: "status",
        // "progressText" or "failure". The rows therefore name the item as well as its text.
        QTest::addColumn<int>("state");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("statusItem");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("control");
        const QColor violet(0x8B, 0x5C, 0xF6);
        QTest::addRow("idle") << int(Case::Idle) << violet << u"status"_s << u"Not downloaded"_s << u"downloadButton"_s;
        QTest::addRow("downloading") << int(Case::Downloading) << violet << u"progressText"_s << u"50% · 1.23 GB of 2.47 GB"_s
                                     << u"pauseButton"_s;
        QTest::addRow("paused") << int(Case::Paused) << violet << u"progressText"_s << u"50% · 1.23 GB of 2.47 GB"_s << u"resumeButton"_s;
        QTest::addRow("completed") << int(Case::Completed) << QColor(0x34, 0xD3, 0x99) << u"status"_s << u"Downloaded"_s
                                   << u"trashButton"_s;
        QTest::addRow("cancelled") << int(Case::Cancelled) << violet << u"status"_s << u"Cancelled"_s << u"downloadButton"_s;
        QTest::addRow("failed") << int(Case::Failed) << QColor(0xF8, 0x71, 0x71) << u"failure"_s << u"Disk full."_s << u"retryButton"_s;
    }

    void states()
    {
        QFETCH(int, state);
        QFETCH(QColor, colour);
        QFETCH(QString, statusItem);
        QFETCH(QString, statusText);
        QFETCH(QString, control);
        // Checks the colour function by itself first; the same value is then expected on the
        // pill's badge.
        QCOMPARE(DownloadProgress::stateColor(Case(state)).rgba(), colour.rgba());

        auto view = ViewTest::show(pillView, {320, 80});
        QVERIFY(view);
        QObject *manager = view->rootObject()->property("manager").value<QObject *>();
        // The message and both byte counts are set in each row, also where the state has no use
        // for them, so an idle or completed pill must ignore them.
        manager->setProperty("stateKind", state);
        manager->setProperty("stateMessage", u"Disk full."_s);
        manager->setProperty("bytesDownloaded", 1'234'567'890.0);
        manager->setProperty("totalBytes", 2'469'135'780.0);

        auto *pill = ViewTest::find(*view, u"pill"_s);
        QVERIFY(pill);
        QCOMPARE(pill->width(), 300.0);
        auto *status = ViewTest::find(*view, statusItem);
        QVERIFY(status);
        QVERIFY(status->isVisible());
        QCOMPARE(status->property("text").toString(), statusText);
        const QStringList controls{u"downloadButton"_s, u"retryButton"_s, u"pauseButton"_s, u"resumeButton"_s, u"trashButton"_s};
        for (const QString &name : controls) {
            // Looked up directly, since a control may not exist at all in a given state; a null
            // result counts as not shown. Comparing each of the five names makes sure that the
            // expected control is the only one visible.
            auto *button = view->rootObject()->findChild<QQuickItem *>(name);
            QCOMPARE(button && button->isVisible(), name == control);
        }
        const bool inProgress = state == int(Case::Downloading) || state == int(Case::Paused);
        QCOMPARE(ViewTest::find(*view, u"progressBar"_s)->isVisible(), inProgress);

        // The badge's symbol in the state's colour, on a disc of the same colour at 0.16.
        auto *badge = ViewTest::find(*view, u"badge"_s);
        // The disc takes the state's red, green and blue with an alpha of 0.16. Both sides are
        // compared as 8-bit values, where that alpha is 41.
        QCOMPARE(badge->property("color").value<QColor>().rgba(),
                 QColor::fromRgbF(colour.redF(), colour.greenF(), colour.blueF(), 0.16f).rgba());
        QCOMPARE(ViewTest::find(*view, u"badgeSymbol"_s)->property("color").value<QColor>().rgba(), colour.rgba());
    }

    void kinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("symbol");
        QTest::addRow("base") << int(ModelKind::Base) << u"Quorvinex Base"_s << u"brain"_s;
        QTest::addRow("eye") << int(ModelKind::Eye) << u"Quorvinex Eye"_s << u"eye"_s;
    }

    void kinds()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, symbol);
        auto view = ViewTest::show(pillView, {320, 80});
        QVERIFY(view);
        QObject *manager = view->rootObject()->property("manager").value<QObject *>();
        manager->setProperty("kind", kind);
        manager->setProperty("title", title);
        QCOMPARE(ViewTest::find(*view, u"title"_s)->property("text").toString(), title);
        QCOMPARE(ViewTest::find(*view, u"badgeSymbol"_s)->property("name").toString(), symbol);
    }

    // The bar's fill is the fraction of the bar, empty while the total is unknown, full above it.
    void progressBar_data()
    {
        QTest::addColumn<double>("downloaded");
        QTest::addColumn<double>("total");
        QTest::addColumn<double>("fraction");
        QTest::addRow("total not known yet") << 0.0 << 0.0 << 0.0;
        QTest::addRow("half") << 500.0 << 1000.0 << 0.5;
        QTest::addRow("above the total") << 1500.0 << 1000.0 << 1.0;
    }

    void progressBar()
    {
        QFETCH(double, downloaded);
        QFETCH(double, total);
        QFETCH(double, fraction);
        auto view = ViewTest::show(pillView, {320, 80});
        QVERIFY(view);
        QObject *manager = view->rootObject()->property("manager").value<QObject *>();
        manager->setProperty("stateKind", int(Case::Downloading));
        manager->setProperty("bytesDownloaded", downloaded);
        manager->setProperty("totalBytes", total);
        auto *bar = ViewTest::find(*view, u"progressBar"_s);
        auto *fill = ViewTest::find(*view, u"progressFill"_s);
        // Without this wait both widths could still be 0, and the comparison below would pass
        // without testing anything.
        QTRY_VERIFY(bar->width() > 100);
        QCOMPARE(fill->width(), bar->width() * fraction);

        // Drawn: violet up to the fill's end, the track's faint white after it.
        const QImage frame = ViewTest::grab(*view);
        const QPointF left = bar->mapToScene(QPointF(2, 2));
        const QPointF right = bar->mapToScene(QPointF(bar->width() - 3, 2));
        const QColor violet(0x8B, 0x5C, 0xF6);
        // Samples near each end of the bar. At one half the left point is violet and the right one
        // is not; with 1500 of 1000 the fraction is held at 1, so both are.
        QCOMPARE(ViewTest::near(frame.pixelColor(left.toPoint()), violet, 12), fraction > 0);
        QCOMPARE(ViewTest::near(frame.pixelColor(right.toPoint()), violet, 12), fraction == 1.0);
    }

    // A long failure stops after two lines, cut at the end; the pill keeps its width.
    void longFailure()
    {
        auto view = ViewTest::show(pillView, {320, 120});
        QVERIFY(view);
        QObject *manager = view->rootObject()->property("manager").value<QObject *>();
        manager->setProperty("stateKind", int(Case::Failed));
        manager->setProperty("stateMessage",
                             u"The download stopped because the connection to the server was lost while the file was being received; "
                             "check the network and try again."_s);
        auto *failure = ViewTest::find(*view, u"failure"_s);
        // Lines are counted once the text has been laid out, so the value is polled.
        QTRY_COMPARE(failure->property("lineCount").toInt(), 2);
        // The message has to be too long for two lines; with a shorter one this would be false.
        QVERIFY(failure->property("truncated").toBool());
        QCOMPARE(ViewTest::find(*view, u"pill"_s)->width(), 300.0);
        QVERIFY(ViewTest::find(*view, u"retryButton"_s)->isVisible());
    }

    // A real click on the control of each state calls the manager's operation, once.
    void controls_data()
    {
        // Idle, cancelled and failed lead to the same operation, startDownload(), whether through
        // the download or the retry button.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("counter");
        QTest::addRow("download") << int(Case::Idle) << u"downloadButton"_s << u"starts"_s;
        QTest::addRow("download again") << int(Case::Cancelled) << u"downloadButton"_s << u"starts"_s;
        QTest::addRow("retry") << int(Case::Failed) << u"retryButton"_s << u"starts"_s;
        QTest::addRow("pause") << int(Case::Downloading) << u"pauseButton"_s << u"pauses"_s;
        QTest::addRow("resume") << int(Case::Paused) << u"resumeButton"_s << u"resumes"_s;
        QTest::addRow("remove") << int(Case::Completed) << u"trashButton"_s << u"deletions"_s;
    }

    void controls()
    {
        QFETCH(int, state);
        QFETCH(QString, control);
        QFETCH(QString, counter);
        auto view = ViewTest::show(pillView, {320, 80});
        QVERIFY(view);
        QObject *manager = view->rootObject()->property("manager").value<QObject *>();
        manager->setProperty("stateKind", state);
        manager->setProperty("stateMessage", u"Disk full."_s);
        auto *button = ViewTest::find(*view, control);
        QVERIFY(button);
        ViewTest::click(*view, button);
        const QStringList counters{u"starts"_s, u"pauses"_s, u"resumes"_s, u"deletions"_s};
        // All four counters are compared, so a click that also triggers a second operation fails,
        // as does one that fires twice. The byte array from toUtf8() lives until the call ends,
        // which keeps the pointer valid.
        for (const QString &name : counters)
            QCOMPARE(manager->property(name.toUtf8().constData()).toInt(), name == counter ? 1 : 0);
        // The pill shows only what the manager publishes.
        QCOMPARE(manager->property("stateKind").toInt(), state);
    }

    // Only the trash button explains itself, when the pointer rests on it.
    void trashHelp()
    {
        auto view = ViewTest::show(pillView, {420, 160});
        QVERIFY(view);
        QObject *manager = view->rootObject()->property("manager").value<QObject *>();
        manager->setProperty("stateKind", int(Case::Completed));
        const QString help = u"Remove downloaded model to free up disk space — you can download it again anytime"_s;
        // The help must be absent at first, so that finding it later can be put down to the hover.
        QVERIFY(!visibleTextItem(*view, help));
        auto *trash = ViewTest::find(*view, u"trashButton"_s);
        QVERIFY(ViewTest::hover(*view, trash));
        QTRY_VERIFY(visibleTextItem(*view, help));
    }

    // A real manager downloading from the local service: the pill starts it, shows its progress
    // while the second file is held back, pauses and resumes it, and ends on "Downloaded".
    void realDownload()
    {
        TestService service;
        QVERIFY(service.start());
        service.installAsService();
        // Writes a token and reads it back to find out whether secrets can be stored here. If the
        // value does not come back, the case is skipped instead of failing.
        KeychainStore::writeString(KeychainStore::Account::access, u"token-1"_s);
        if (KeychainStore::readString(KeychainStore::Account::access) != u"token-1"_s)
            QSKIP("No secret service: run inside scripts/session.");

        // The two files add up to 500'000 bytes, which is the total in the progress text below.
        constexpr qint64 sizeA = 300'000;
        constexpr qint64 sizeB = 200'000;
        const QByteArray fileA = TestModelFiles::bytes(sizeA, 1);
        const QByteArray fileB = TestModelFiles::bytes(sizeB, 2);
        const QString cdn = service.origin().toString() + u"/cdn/base"_s;
        const QJsonObject manifest = TestModelFiles::manifest(cdn, {{u"a.bin"_s, sizeA}, {u"b.bin"_s, sizeB}});
        // Only the path of the manifest's URL is registered. The manifest is captured by value, so
        // the handler has its own copy.
        service.route("GET", modelManifestURL(ModelKind::Base).path(), [manifest](const TestService::Request &) {
            return TestService::Reply::json(200, manifest);
        });
        service.route("GET", u"/cdn/base/a.bin"_s, TestModelFiles::serve(fileA));
        // The first request for the second file sends half of it and then goes silent, so the
        // pill can be seen part way; the resumed request gets the rest.
        int requestsForB = 0;
        service.route("GET", u"/cdn/base/b.bin"_s, [&](const TestService::Request &request) {
            TestModelFiles::ServeOptions options;
            // The increment comes after the comparison, so only the first request sees 0 and stops
            // after 100'000 bytes. Later requests are served without a stall.
            if (requestsForB++ == 0)
                options.stallAfter = sizeB / 2;
            return TestModelFiles::reply(fileB, request, options);
        });

        // Declared before the view, so it is destroyed after it: the pill's bindings refer to this
        // object for as long as the view exists.
        ModelDownloadManager manager(ModelKind::Base);
        QCOMPARE(manager.state(), ModelDownloadState::idle());
        // `downloads` is a required property, so it has to be supplied when the root item is
        // created and cannot be set afterwards.
        auto view = ViewTest::show(realPillView, {320, 80}, {{u"downloads"_s, QVariant::fromValue(&manager)}});
        QVERIFY(view);
        QCOMPARE(ViewTest::find(*view, u"status"_s)->property("text").toString(), u"Not downloaded"_s);

        ViewTest::click(*view, ViewTest::find(*view, u"downloadButton"_s));
        QCOMPARE(manager.state(), ModelDownloadState::downloading());
        auto *progressText = ViewTest::find(*view, u"progressText"_s);
        QVERIFY(progressText->isVisible());
        // The point where the second file stalls: 300'000 + 100'000 = 400'000 bytes, which is 80%
        // of 500'000. The stall holds the download there, so the text can be compared exactly.
        QTRY_COMPARE_WITH_TIMEOUT(manager.bytesDownloaded(), sizeA + sizeB / 2, 30'000);
        QCOMPARE(progressText->property("text").toString(), u"80% · 400 kB of 500 kB"_s);
        QVERIFY(ViewTest::find(*view, u"pauseButton"_s)->isVisible());

        ViewTest::click(*view, ViewTest::find(*view, u"pauseButton"_s));
        // Pausing, finishing and removing may take time, so the state is polled after those steps.
        // Only the start is expected to show directly after the click.
        QTRY_COMPARE_WITH_TIMEOUT(manager.state(), ModelDownloadState::paused(), 30'000);
        QVERIFY(ViewTest::find(*view, u"resumeButton"_s)->isVisible());
        QVERIFY(progressText->isVisible());

        ViewTest::click(*view, ViewTest::find(*view, u"resumeButton"_s));
        QTRY_COMPARE_WITH_TIMEOUT(manager.state(), ModelDownloadState::completed(), 30'000);
        QCOMPARE(ViewTest::find(*view, u"status"_s)->property("text").toString(), u"Downloaded"_s);
        QVERIFY(ViewTest::find(*view, u"trashButton"_s)->isVisible());
        QVERIFY(!progressText->isVisible());

        // Removing the finished download must bring manager and pill back to where the case began,
        // with the download button on offer again.
        ViewTest::click(*view, ViewTest::find(*view, u"trashButton"_s));
        QTRY_COMPARE_WITH_TIMEOUT(manager.state(), ModelDownloadState::idle(), 30'000);
        QCOMPARE(ViewTest::find(*view, u"status"_s)->property("text").toString(), u"Not downloaded"_s);
        QVERIFY(ViewTest::find(*view, u"downloadButton"_s)->isVisible());
        // Writes no value in place of the token that was stored only for this case.
        KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
    }
};

QTEST_MAIN(DownloadPillTest)
#include "tst_downloadpill.moc"
