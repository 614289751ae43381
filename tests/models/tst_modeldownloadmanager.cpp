/*
 * Runs ModelDownloadManager end to end against a local TestService and checks the states and
 * progress it announces, the requests it sends and the files it leaves on disk. A typical test
 * sets up a manifest route and file routes, builds the manager, attaches a Recorder, starts the
 * download and spins the event loop until the state settles. Service, data folder and stored
 * access token are shared by the whole run, so init() resets them before each test and cleanup()
 * drops the hooks and the manager afterwards. The manager reads its completion marker when it is
 * constructed, so files a test wants found at launch must be written first.
 */
#include "LogCapture.h"
#include "TestModelFiles.h"
#include "TestModels.h"
#include "TestPlainListener.h"
#include "TestService.h"
#include "models/ModelDownloadManager.h"
#include "models/ModelFiles.h"
#include "models/ModelManifest.h"
#include "service/KeychainStore.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Case = ModelDownloadState::Case;
using Reply = TestService::Reply;

namespace
{
// Renders the state through its QDebug stream operator. The Recorder log is built from this text,
// so a literal such as "state:Idle" in a test depends on what that operator prints.
QString describe(const ModelDownloadState &state)
{
    QString text;
    QDebug(&text).noquote().nospace() << state;
    return text;
}
} // namespace

// Found by QtTest through argument-dependent lookup when a QCOMPARE of two states fails, which is
// why it stands outside the unnamed namespace: that lookup ignores names reachable only through
// the namespace's implicit using-directive. QtTest releases the result with delete[], hence the
// qstrdup copy.
char *toString(const ModelDownloadState &state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace
{

// Transfers of a few hundred kilobytes over loopback; generous for a busy machine.
constexpr int settleMs = 30'000;

const QString fileA = u"a.bin"_s;
const QString fileB = u"b.bin"_s;
// The two sizes differ so that sums tell the files apart: progress of 300000 means A alone, 500000
// means both.
constexpr qint64 sizeA = 300'000;
constexpr qint64 sizeB = 200'000;

// Seeds the bytes from the name, so a body stored under the other file's name shows up as a
// content mismatch. The served body and the expected one come from separate calls, so the result
// must depend on nothing but the two arguments.
QByteArray contentOf(const QString &name, qint64 size)
{
    return TestModelFiles::bytes(size, quint32(qHash(name)));
}

// Looked up on every call rather than kept in a constant, because initTestCase() redirects the
// data location after static objects have been built.
QString dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/QuorvinexDesktop"_s;
}

// Hidden files are included so that the dot-named completion marker counts as a file. Empty
// folders do not show up, and a folder that does not exist gives an empty list, so "nothing was
// written" holds in both cases.
QStringList filesUnder(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

using TestModels::readFile;
using TestModels::writeFile;

// Everything a manager published, in order.
struct Recorder {
    // Holds state changes only from the moment of construction; the state the manager had before
    // is not in the list.
    QList<ModelDownloadState> states;
    QList<qint64> bytes;
    QList<qint64> totals;
    // "state:Case", "bytes:N" and "total:N" in the order they were announced.
    QStringList log;

    // The connections live as long as the manager and capture this, so a recorder must stay where
    // it was built and outlive every signal the manager emits. It has to be attached before
    // startDownload(), which announces Downloading before it returns.
    explicit Recorder(ModelDownloadManager &manager)
    {
        QObject::connect(&manager, &ModelDownloadManager::stateChanged, &manager, [this](const ModelDownloadState &state) {
            states.append(state);
            // Each signal goes both into its own list and into the common log, because the
            // separate lists cannot tell in which order signals of different kinds arrived.
            log.append(u"state:"_s + describe(state));
        });
        QObject::connect(&manager, &ModelDownloadManager::bytesDownloadedChanged, &manager, [this](qint64 value) {
            bytes.append(value);
            log.append(u"bytes:"_s + QString::number(value));
        });
        QObject::connect(&manager, &ModelDownloadManager::totalBytesChanged, &manager, [this](qint64 value) {
            totals.append(value);
            log.append(u"total:"_s + QString::number(value));
        });
    }

    // Looks through the whole history, so a state that was passed through briefly is found even
    // after the download has settled.
    [[nodiscard]] bool entered(Case value) const
    {
        return std::any_of(states.cbegin(), states.cend(), [value](const ModelDownloadState &s) {
            return s.is(value);
        });
    }
};

} // namespace

// Test fixture whose private slots QtTest runs in declaration order: initTestCase() once, then
// init(), the test and cleanup() for each data row, and cleanupTestCase() at the end. A slot
// ending in _data supplies the rows of the slot with the same name.
class ModelDownloadManagerTest : public QObject
{
    Q_OBJECT

private:
    // One instance serves the whole run, so routes, queued replies and recorded requests would
    // leak from test to test if init() did not clear them.
    TestService m_service;
    // A data folder of this run alone: other test programs may run beside it in the same session.
    QTemporaryDir m_dataHome;
    // Created inside each test instead of in init(), since several tests must put files or a
    // marker in place before or right after construction. Helpers that build model paths
    // dereference it and need it to be set.
    std::unique_ptr<ModelDownloadManager> m_manager;
    // Context of the hooks a test puts on the service; gone at the end of each test.
    std::unique_ptr<QObject> m_hooks;

    // Takes the path from the address function of the code under test, so the test route follows
    // if that address changes. The host is left out because the service matches requests by path.
    static QString manifestPath(ModelKind kind = ModelKind::Base)
    {
        return modelManifestURL(kind).path();
    }
    // Must agree with baseURL(): the manager joins the manifest's base address and the file name,
    // so "a.bin" has to arrive as /cdn/base/a.bin.
    static QString filePath(const QString &name)
    {
        return u"/cdn/base/"_s + name;
    }
    // The address the manifest hands out as base_url. It includes the origin of the running
    // service, so it makes sense only after the service has started.
    [[nodiscard]] QString baseURL() const
    {
        return m_service.origin().toString() + u"/cdn/base"_s;
    }

    // Asks the manager for the folder instead of composing it again, which means m_manager must
    // exist by the time this is called.
    [[nodiscard]] QString modelFile(const QString &name) const
    {
        return QDir(m_manager->modelsDirectory()).filePath(name);
    }
    [[nodiscard]] QString marker() const
    {
        return modelFile(ModelFiles::completionMarker);
    }

    // Registers a standing answer that holds for repeated requests. The manifest is captured by
    // value because the handler runs long after the caller's object may be gone.
    void serveManifest(const QJsonObject &manifest, ModelKind kind = ModelKind::Base)
    {
        m_service.route("GET", manifestPath(kind), [manifest](const TestService::Request &) {
            return Reply::json(200, manifest);
        });
    }

    // Also a standing answer. A test that wants the first request to go differently queues a reply
    // with enqueue(), which is used up by one request before this route takes over.
    void serveFile(const QString &name, qint64 size, const TestModelFiles::ServeOptions &options = {})
    {
        m_service.route("GET", filePath(name), TestModelFiles::serve(contentOf(name, size), options));
    }

    // Two files, A then B, both listed with their sizes and served whole.
    void serveTwoFiles()
    {
        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, sizeA}, {fileB, sizeB}}));
        serveFile(fileA, sizeA);
        serveFile(fileB, sizeB);
    }

    // Runs `action` once, when the service receives the first request to `path` (before it answers).
    void onRequest(const QString &path, std::function<void()> action)
    {
        // The flag is shared so that it survives copies of the closure. It is set before the
        // action runs, so an action that leads to another request on the same path does not start
        // itself again. Connecting with m_hooks as context lets a reset of that object remove the
        // hook.
        auto done = std::make_shared<bool>(false);
        connect(&m_service, &TestService::requestReceived, m_hooks.get(), [path, action, done](const TestService::Request &request) {
            if (*done || request.path != path)
                return;
            *done = true;
            action();
        });
    }

    // Failed counts as settled so that a download that goes wrong ends the wait at once and the
    // following comparison reports the reason, instead of the wait using up its full timeout.
    // Paused and Idle do not count, so waiting on this after a pause needs a resume() first.
    [[nodiscard]] bool settled() const
    {
        return m_manager->state().is(Case::Completed) || m_manager->state().is(Case::Failed);
    }

    // Writes the same keychain entry the manager reads its token from; nullopt stands for being
    // signed out.
    static void setToken(const std::optional<QString> &token)
    {
        KeychainStore::writeString(KeychainStore::Account::access, token);
    }

    // Partial files of transfers are gone once nothing is paused.
    static QStringList leftoverTransfers()
    {
        // Searches the shared folder for partial files, not a folder of one model kind. A missing
        // folder counts as no leftovers.
        return filesUnder(dataRoot() + u"/Transfers"_s);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dataHome.isValid());
        // Has to happen before anything asks for the data location, because init() deletes
        // everything under dataRoot().
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
        // Confirms that the redirection took effect. If it had not, the recursive removal in
        // init() would hit the user's real data folder.
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), m_dataHome.path());
        QVERIFY(m_service.start());
        m_service.installAsService();
        // Writes a value and reads it back to find out whether a keychain is reachable at all. A
        // skip in initTestCase() skips the whole program, where otherwise nearly every test would
        // fail with "Not signed in.".
        setToken(u"probe"_s);
        if (KeychainStore::readString(KeychainStore::Account::access) != u"probe"_s)
            QSKIP("No secret service: run inside scripts/session.");
    }

    void init()
    {
        // Succeeds as well when the folder does not exist, as before the first test, so the check
        // fails only if something could not be deleted.
        QVERIFY(QDir(dataRoot()).removeRecursively());
        m_service.clearRequests();
        m_service.clearReplies();
        m_hooks = std::make_unique<QObject>();
        // Tests replace or remove the token while they run, so each one starts again from the same
        // known value.
        setToken(u"token-1"_s);
    }

    void cleanup()
    {
        // The hooks go first because their actions call into m_manager; in this order none of them
        // can run while the manager is being destroyed or after it is gone.
        m_hooks.reset();
        m_manager.reset();
    }

    void cleanupTestCase()
    {
        // The keychain outlives this process, unlike the temporary data folder, so the token is
        // removed explicitly.
        setToken(std::nullopt);
    }

    void construction_data()
    {
        QTest::addColumn<ModelKind>("kind");
        QTest::addColumn<bool>("withMarker");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<ModelDownloadState>("state");
        // Gives four rows, both kinds with and without a marker. The marker alone decides between
        // Completed and Idle.
        for (const bool withMarker : {false, true}) {
            const ModelDownloadState state = withMarker ? ModelDownloadState::completed() : ModelDownloadState::idle();
            QTest::addRow("base, marker %d", withMarker) << ModelKind::Base << withMarker << u"Base"_s << state;
            QTest::addRow("eye, marker %d", withMarker) << ModelKind::Eye << withMarker << u"Eye"_s << state;
        }
    }

    void construction()
    {
        QFETCH(ModelKind, kind);
        QFETCH(bool, withMarker);
        QFETCH(QString, folder);
        QFETCH(ModelDownloadState, state);

        const QString directory = dataRoot() + u"/Models/"_s + folder;
        // Written before the manager is built, since the state is checked straight after
        // construction. The content does not matter; an empty file is enough.
        if (withMarker)
            QVERIFY(writeFile(directory + u"/.download_complete"_s, {}));
        // The marker of the other kind means nothing to this one.
        QVERIFY(writeFile(dataRoot() + u"/Models/"_s + (folder == u"Base"_s ? u"Eye"_s : u"Base"_s) + u"/.download_complete"_s, {}));

        m_manager = std::make_unique<ModelDownloadManager>(kind);
        QCOMPARE(m_manager->kind(), kind);
        QCOMPARE(m_manager->modelsDirectory(), directory);
        QCOMPARE(m_manager->state(), state);
        // The counters start at zero even when the state is Completed, because no manifest has
        // been read yet and the marker carries no sizes.
        QCOMPARE(m_manager->bytesDownloaded(), 0);
        QCOMPARE(m_manager->totalBytes(), 0);
    }

    void downloadsEveryFileInOrder()
    {
        serveTwoFiles();
        // A token refreshed while a file downloads serves the next one.
        onRequest(filePath(fileA), [] {
            // Runs when the request for A has already reached the service, so that request still
            // carries token-1 and the change can first be seen on B.
            setToken(u"token-2"_s);
        });
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        Recorder recorder(*m_manager);

        m_manager->startDownload();
        // No event loop has run since startDownload(), so this shows that the state changes inside
        // the call, not when the first answer arrives.
        QCOMPARE(m_manager->state(), ModelDownloadState::downloading());
        m_manager->startDownload(); // already downloading: nothing
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);

        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        // Exactly two entries also prove that the second startDownload() above announced nothing.
        QCOMPARE(recorder.states, (QList{ModelDownloadState::downloading(), ModelDownloadState::completed()}));
        QCOMPARE(m_manager->totalBytes(), sizeA + sizeB);
        // The total is announced once, taken from the manifest, and not again for each file:
        // 300000 + 200000 = 500000.
        QCOMPARE(recorder.totals, QList<qint64>{sizeA + sizeB});
        QCOMPARE(m_manager->bytesDownloaded(), sizeA + sizeB);
        QVERIFY(!recorder.bytes.isEmpty());
        // The files before the current one count in, so progress only grows across both files.
        for (qsizetype i = 1; i < recorder.bytes.size(); ++i)
            QVERIFY2(recorder.bytes.at(i) >= recorder.bytes.at(i - 1), qPrintable(QString::number(i)));
        // Progress must reach the exact end of A before B adds to it; pauseAroundTransfers()
        // relies on this value to place a pause at that point.
        QVERIFY(recorder.bytes.contains(sizeA));

        QCOMPARE(readFile(modelFile(fileA)), contentOf(fileA, sizeA));
        QCOMPARE(readFile(modelFile(fileB)), contentOf(fileB, sizeB));
        QVERIFY(QFileInfo(marker()).isFile());
        QCOMPARE(QFileInfo(marker()).size(), 0);
        // Hidden is needed to list the marker, which sorts first because of its leading dot.
        // Comparing the full list also rules out stray files in the folder.
        QCOMPARE(QDir(m_manager->modelsDirectory()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 (QStringList{ModelFiles::completionMarker, fileA, fileB}));
        QVERIFY(leftoverTransfers().isEmpty());

        const QList<TestService::Request> &requests = m_service.requests();
        // One manifest request and one per file; the duplicate start must not have caused a
        // fourth.
        QCOMPARE(requests.size(), 3);
        const QStringList paths{manifestPath(), filePath(fileA), filePath(fileB)};
        // Indexed like paths. The hook stored token-2 during the request for A, so the last entry
        // proves that the token is read anew for each file and not once per download.
        const QList<QByteArray> bearers{"Bearer token-1", "Bearer token-1", "Bearer token-2"};
        // Qt adds these on its own; the app sets the bearer header, and asks for files unencoded so
        // that a compressing server still answers a range request with that range.
        const QList<QByteArray> fromQt{"host", "connection", "accept-encoding", "accept-language", "user-agent"};
        for (qsizetype i = 0; i < requests.size(); ++i) {
            QCOMPARE(requests.at(i).method, QByteArray("GET"));
            QCOMPARE(requests.at(i).path, paths.at(i));
            QCOMPARE(requests.at(i).header("authorization"), bearers.at(i));
            // Index 0 is the manifest, for which no particular encoding is required.
            if (i > 0)
                QCOMPARE(requests.at(i).header("accept-encoding"), QByteArray("identity"));
            // Collects what remains once Qt's own headers are taken out. Requiring exactly the
            // authorization header also shows that a fresh download sends no Range or If-Range.
            // Names are lowered first because header names are case-insensitive.
            QList<QByteArray> own;
            for (const QByteArray &name : requests.at(i).headerNames) {
                if (!fromQt.contains(name.toLower()))
                    own.append(name.toLower());
            }
            QCOMPARE(own, QList<QByteArray>{"authorization"});
        }
    }

    void pauseAndResume_data()
    {
        QTest::addColumn<TestModelFiles::ServeOptions>("options");
        // The resumed request asks for the rest only when the pause could keep the partial file.
        QTest::addColumn<bool>("rangeRequested");

        QTest::newRow("range honoured") << TestModelFiles::ServeOptions{} << true;
        // A server that does not advertise ranges leaves the pause nothing it can continue from,
        // so no partial file is kept and the second request starts from the beginning.
        TestModelFiles::ServeOptions refused;
        refused.advertiseRanges = false;
        QTest::newRow("ranges refused") << refused << false;
        // Here the range is asked for but the whole file comes back. The kept bytes must then be
        // dropped: appending would give 100000 + 400000 = 500000 bytes instead of 400000.
        TestModelFiles::ServeOptions ignored;
        ignored.honourRange = false;
        QTest::newRow("range answered with the whole file") << ignored << true;
    }

    // Pauses a transfer at a known byte, resumes it and checks that the stored file is identical
    // whichever way the server treats ranges. The first request gets a reply that stalls, the
    // second the normal route.
    void pauseAndResume()
    {
        QFETCH(TestModelFiles::ServeOptions, options);
        QFETCH(bool, rangeRequested);

        constexpr qint64 size = 400'000;
        constexpr qint64 beforeStall = 100'000;
        const QByteArray content = contentOf(fileA, size);
        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, size}}));
        // Copies the row's options so that the first answer advertises ranges, or does not, just
        // like the later one; only the stall is added.
        TestModelFiles::ServeOptions stalling = options;
        stalling.stallAfter = beforeStall;
        // Queued, so it answers just the first request. The route registered next answers the
        // resumed one.
        m_service.enqueue("GET", filePath(fileA), TestModelFiles::reply(content, {}, stalling));
        serveFile(fileA, size, options);
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        Recorder recorder(*m_manager);

        m_manager->startDownload();
        // The reply sends 100000 bytes and then holds back, so progress stays at that value and
        // the pause comes at a fixed place regardless of the machine's speed.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->bytesDownloaded(), beforeStall, settleMs);
        m_manager->pause();
        // Paused only once the cancelled transfer has handed over what it kept.
        QCOMPARE(m_manager->state(), ModelDownloadState::downloading());
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->state(), ModelDownloadState::paused(), settleMs);
        // The partial file exists exactly when the server allows continuing; it is what the
        // resumed request takes its start offset from.
        QCOMPARE(leftoverTransfers().size(), rangeRequested ? 1 : 0);

        // Paused: neither pause nor start-of-a-new-transfer happens twice.
        const qsizetype statesBefore = recorder.states.size();
        m_manager->pause();
        // Lets the event loop run briefly, so that a late state change or a second request has the
        // chance to show up before the counts are compared.
        QTest::qWait(50);
        QCOMPARE(recorder.states.size(), statesBefore);
        QCOMPARE(m_service.requestsTo(filePath(fileA)).size(), 1);

        m_manager->resume();
        QCOMPARE(m_manager->state(), ModelDownloadState::downloading());
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        // The complete history: one pause, one return to Downloading, and no Failed in between
        // from the cancelled transfer.
        QCOMPARE(recorder.states,
                 (QList{ModelDownloadState::downloading(),
                        ModelDownloadState::paused(),
                        ModelDownloadState::downloading(),
                        ModelDownloadState::completed()}));
        QCOMPARE(readFile(modelFile(fileA)), content);
        QCOMPARE(m_manager->bytesDownloaded(), size);
        QVERIFY(leftoverTransfers().isEmpty());

        const QList<TestService::Request> fileRequests = m_service.requestsTo(filePath(fileA));
        QCOMPARE(fileRequests.size(), 2);
        QCOMPARE(fileRequests.at(0).header("range"), QByteArray());
        // The offset equals the number of bytes kept, so the header reads "bytes=100000-", an open
        // range up to the end of the file. Without a kept partial there must be no Range header.
        QCOMPARE(fileRequests.at(1).header("range"), rangeRequested ? "bytes=" + QByteArray::number(beforeStall) + '-' : QByteArray());
        // If-Range carries the entity tag of the first answer, so a server whose file has changed
        // since then sends it whole and two different versions are not joined into one file.
        if (rangeRequested)
            QCOMPARE(fileRequests.at(1).header("if-range"), TestModelFiles::entityTag(content));
        QCOMPARE(fileRequests.at(1).header("authorization"), QByteArray("Bearer token-1"));
        // Resuming works from the manifest already held and does not fetch it again.
        QCOMPARE(m_service.requestsTo(manifestPath()).size(), 1);
    }

    // A resumed transfer answered with less than the rest of the file must not pass for the whole.
    void resumeAnsweredWithAShortPartFails()
    {
        constexpr qint64 size = 400'000;
        constexpr qint64 beforeStall = 100'000;
        const QByteArray content = contentOf(fileA, size);
        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, size}}));
        TestModelFiles::ServeOptions stalling;
        stalling.stallAfter = beforeStall;
        m_service.enqueue("GET", filePath(fileA), TestModelFiles::reply(content, {}, stalling));
        // The 206 answer covers bytes 100000 to 199999 and is complete in itself, so the transport
        // has nothing to object to. Together with the kept part it makes 200000 of 400000 bytes,
        // which only a comparison with the full size reveals.
        TestService::Reply shortPart;
        shortPart.status = 206;
        shortPart.body = content.mid(beforeStall, 100'000);
        shortPart.headers = {{"Accept-Ranges", "bytes"},
                             {"ETag", TestModelFiles::entityTag(content)},
                             {"Content-Range", "bytes 100000-199999/400000"}};
        // Queued replies are used in order, so this one answers the resumed request. No route is
        // registered for the file.
        m_service.enqueue("GET", filePath(fileA), shortPart);
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);

        m_manager->startDownload();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->bytesDownloaded(), beforeStall, settleMs);
        m_manager->pause();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->state(), ModelDownloadState::paused(), settleMs);
        m_manager->resume();
        // Compares the case and not the message, whose wording is left open here.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->state().value(), ModelDownloadState::Case::Failed, settleMs);
        // Neither the joined bytes nor the marker may appear, and the partial must be gone too, so
        // a later start begins with a clean transfer.
        QVERIFY(!QFileInfo::exists(modelFile(fileA)));
        QVERIFY(!QFileInfo::exists(marker()));
        QVERIFY(leftoverTransfers().isEmpty());
    }

    // Pauses where no transfer runs, or at its very edges: at most one transfer is ever in flight
    // and each finished body lands under its own file's name.
    void pauseAroundTransfers_data()
    {
        // The columns are the point at which pause() is called, whether it leads to Paused at all,
        // and how often B must be requested in total.
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("pauses");
        QTest::addColumn<int>("requestsOfB");

        // With no transfer to cancel, the call has no effect and the run goes on to completion
        // without a resume.
        QTest::newRow("during the manifest fetch") << u"manifest"_s << false << 1;
        // The request is cancelled before any answer arrived, so there is nothing to continue from
        // and B is requested a second time.
        QTest::newRow("before the head of the second file") << u"head of B"_s << true << 2;
        // All of A has arrived by then, so the pause holds the run between the files: A is not
        // requested again and B is requested once, after the resume.
        QTest::newRow("at the last byte of the first file") << u"end of A"_s << true << 1;
    }

    void pauseAroundTransfers()
    {
        QFETCH(QString, moment);
        QFETCH(bool, pauses);
        QFETCH(int, requestsOfB);

        serveTwoFiles();
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        Recorder recorder(*m_manager);
        // Starts as false, so the check near the end fails both if the hook did not run and if
        // pause() left Downloading before returning.
        bool stillDownloadingRightAfter = false;
        auto pause = [this, &stillDownloadingRightAfter] {
            m_manager->pause();
            stillDownloadingRightAfter = m_manager->state().is(Case::Downloading);
        };
        if (moment == u"manifest"_s)
            onRequest(manifestPath(), pause);
        else if (moment == u"head of B"_s)
            onRequest(filePath(fileB), pause);
        else
            connect(m_manager.get(), &ModelDownloadManager::bytesDownloadedChanged, m_hooks.get(), [pause](qint64 bytes) {
                // Progress of exactly 300000 marks the end of A. This connection has no run-once
                // flag, unlike onRequest().
                if (bytes == sizeA)
                    pause();
            });

        m_manager->startDownload();
        if (pauses) {
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->state(), ModelDownloadState::paused(), settleMs);
            // Removes the hook before resuming, since progress may be reported at the same value
            // again and would pause the run a second time.
            m_hooks.reset();
            m_manager->resume();
        }
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);

        QVERIFY(stillDownloadingRightAfter);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        // Covers both directions: the state must have been entered when the row expects it and
        // must not have been entered for the manifest row.
        QCOMPARE(recorder.entered(Case::Paused), pauses);
        QVERIFY(!recorder.entered(Case::Failed));
        QCOMPARE(readFile(modelFile(fileA)), contentOf(fileA, sizeA));
        QCOMPARE(readFile(modelFile(fileB)), contentOf(fileB, sizeB));
        QCOMPARE(m_manager->bytesDownloaded(), sizeA + sizeB);
        QCOMPARE(m_service.requestsTo(manifestPath()).size(), 1);
        // A single request for A in every row shows that a body that arrived in full is kept even
        // if the pause coincides with its last byte.
        QCOMPARE(m_service.requestsTo(filePath(fileA)).size(), 1);
        QCOMPARE(m_service.requestsTo(filePath(fileB)).size(), requestsOfB);
        QVERIFY(leftoverTransfers().isEmpty());
    }

    void manifestFailures_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<Reply>("reply");
        // Empty: the transport's own description, whatever its wording.
        QTest::addColumn<QString>("failure");

        // A valid manifest that the rows below damage in one place each, so a failure can be
        // traced to that one change.
        const QJsonObject good = TestModelFiles::manifest(baseURL(), {{fileA, 10}});
        auto json = [](QJsonObject object) {
            return QJsonDocument(object).toJson(QJsonDocument::Compact);
        };
        // Obtains the expected text from the parser itself. The rows thus check that the manager
        // passes the parser's message on unchanged, without fixing its wording here.
        auto decodingError = [](const QByteArray &body) {
            QString error;
            (void)ModelManifest::fromJson(body, &error);
            return error;
        };

        // The service would answer properly, so the failure can come only from the missing token.
        QTest::newRow("no access token") << false << Reply::json(200, good) << u"Not signed in."_s;
        for (const int status : {401, 400, 404, 500, 503})
            QTest::addRow("status %d", status) << true << Reply::json(status, good) << u"Could not fetch model info (%1)."_s.arg(status);
        QJsonObject withoutTotal = good;
        withoutTotal.remove(u"total_size_bytes"_s);
        QTest::newRow("without total_size_bytes") << true << Reply::json(200, json(withoutTotal)) << decodingError(json(withoutTotal));
        QJsonObject sizesArray = good;
        sizesArray.insert(u"file_sizes"_s, QJsonArray{10});
        QTest::newRow("file_sizes an array") << true << Reply::json(200, json(sizesArray)) << decodingError(json(sizesArray));
        QTest::newRow("not JSON") << true << Reply::json(200, "<html>Bad gateway</html>") << decodingError("<html>Bad gateway</html>");
        // Drops the connection without an answer, where the later row cuts it after a few bytes.
        // Both leave the message to the transport, hence the empty text.
        Reply dropped;
        dropped.drop = true;
        QTest::newRow("connection dropped") << true << dropped << QString();
        Reply cut = Reply::json(200, good);
        cut.dropAfter = 20;
        QTest::newRow("body cut short") << true << cut << QString();

        // Names that would leave the models folder, or overwrite the marker, are refused.
        for (const QString &name : {u""_s,
                                    u"../escape.bin"_s,
                                    u"sub/a.bin"_s,
                                    u"sub\\a.bin"_s,
                                    u".."_s,
                                    u"x/../../escape.bin"_s,
                                    u"/etc/escape.bin"_s,
                                    u".download_complete"_s}) {
            // The bad name comes second, after a usable one. Because the test allows requests for
            // the manifest alone, this proves that all names are checked before the first file is
            // fetched.
            const QJsonObject manifest = TestModelFiles::manifest(baseURL(), {{fileA, 10}, {name, 10}});
            QTest::addRow("file name \"%s\"", qPrintable(name))
                << true << Reply::json(200, manifest) << u"The model info lists a file name that cannot be used: \"%1\"."_s.arg(name);
        }
        // An empty base, one without a scheme and one with a local file scheme all fail on the
        // first listed file, which is why the message names a.bin.
        for (const QString &base : {u""_s, u"not a url"_s, u"file:///tmp"_s}) {
            QTest::addRow("base_url \"%s\"", qPrintable(base)) << true << Reply::json(200, TestModelFiles::manifest(base, {{fileA, 10}}))
                                                               << u"Could not form a download address for \"a.bin\"."_s;
        }
    }

    // Each row must fail at the manifest: no file request, no progress, nothing on disk. A second
    // start then has to fetch the manifest anew.
    void manifestFailures()
    {
        QFETCH(bool, signedIn);
        QFETCH(Reply, reply);
        QFETCH(QString, failure);

        if (!signedIn)
            setToken(std::nullopt);
        // Qt resends a request whose kept-alive connection closed without an answer: every attempt drops.
        m_service.route("GET", manifestPath(), [reply](const TestService::Request &) {
            return reply;
        });
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        Recorder recorder(*m_manager);

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QVERIFY(m_manager->state().is(Case::Failed));
        // Only the origin of the message can be checked here: it must say something and must not
        // be the manager's own text for an HTTP status.
        if (failure.isEmpty()) {
            QVERIFY(!m_manager->state().message().isEmpty());
            QVERIFY2(!m_manager->state().message().startsWith(u"Could not fetch"_s), qPrintable(m_manager->state().message()));
        } else {
            QCOMPARE(m_manager->state().message(), failure);
        }
        // Downloading followed by Failed, and nothing else.
        QCOMPARE(recorder.states.size(), 2);
        // Neither signal may fire before a manifest has been accepted; otherwise a listener would
        // see sizes from a refused one.
        QVERIFY(recorder.totals.isEmpty());
        QVERIFY(recorder.bytes.isEmpty());
        for (const TestService::Request &request : m_service.requests())
            QCOMPARE(request.path, manifestPath());
        // Requests are absent exactly when there is no token: the manager gives up before
        // contacting the service.
        QCOMPARE(m_service.requests().isEmpty(), !signedIn);
        // Nothing written: not in the data folder, nor beside or above it.
        QVERIFY(filesUnder(dataRoot()).isEmpty());
        // The parent is the temporary data home itself, so a file written a level above the data
        // folder would be found too.
        QVERIFY(filesUnder(QFileInfo(dataRoot()).path()).isEmpty());

        // No manifest is held after these: a retry asks for it again.
        setToken(u"token-1"_s);
        // Clearing first makes sure that the wait below is satisfied by the retry and not by the
        // first attempt.
        m_service.clearRequests();
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service.requestsTo(manifestPath()).isEmpty(), settleMs);
        // The retry meets the same bad answer; waiting for it to settle keeps a request from being
        // in flight when cleanup() destroys the manager.
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
    }

    void fileFailures_data()
    {
        QTest::addColumn<Reply>("replyOfB");
        QTest::addColumn<bool>("tokenGoneAfterA");
        // Empty: the transport's own description, whatever its wording.
        QTest::addColumn<QString>("failure");

        const QByteArray content = contentOf(fileB, sizeB);
        Reply dropped = TestModelFiles::reply(content);
        // Cuts the connection at 50000 of 200000 bytes, so the transport itself reports the
        // failure.
        dropped.dropAfter = 50'000;
        QTest::newRow("connection dropped mid-file") << dropped << false << QString();
        Reply shortBody = TestModelFiles::reply(content);
        // Announces 201000 bytes for a body of 200000. The body matches the listed size, but the
        // transport still misses 1000 bytes.
        shortBody.headers.append({"Content-Length", QByteArray::number(sizeB + 1000)});
        // Without the close the client would go on waiting for the missing bytes and the failure
        // would not come from the cut.
        shortBody.closeAfterBody = true;
        QTest::newRow("body shorter than announced") << shortBody << false << QString();
        for (const int status : {403, 404, 500}) {
            TestModelFiles::ServeOptions options;
            options.status = status;
            QTest::addRow("status %d", status) << TestModelFiles::reply(content, {}, options) << false
                                               << u"Could not download b.bin (%1)."_s.arg(status);
        }
        // The reply for B is a good one and must not be asked for: the token is already gone when
        // the manager turns to the second file.
        QTest::newRow("signed out after the first file") << TestModelFiles::reply(content) << true << u"Not signed in."_s;
        // Bodies that end early yet look whole to the transport: only the listed size tells.
        QTest::newRow("short body with a matching length") << TestModelFiles::reply(content.left(sizeB - 1000)) << false
                                                           << u"Could not download b.bin (received 199000 of 200000 bytes)."_s;
        // A chunked body carries no length up front and ends properly here, so 150000 bytes look
        // complete to the transport. The size in the manifest exposes the gap.
        Reply shortChunks = TestModelFiles::reply(content.left(150'000));
        shortChunks.chunked = true;
        QTest::newRow("chunked body that ends early")
            << shortChunks << false << u"Could not download b.bin (received 150000 of 200000 bytes)."_s;
        // The same bytes, but the connection closes without a proper end of the chunks. The
        // transport notices this, so its message wins over the byte count.
        Reply cutChunks = shortChunks;
        cutChunks.closeAfterBody = true;
        QTest::newRow("chunked body cut off") << cutChunks << false << QString();
    }

    // A listed size that no disk could hold fails before the file is asked for.
    void impossibleListedSize_data()
    {
        QTest::addColumn<qint64>("listed");
        QTest::newRow("negative") << qint64(-1);
        // The largest qint64. Adding anything to it overflows, for instance the 300000 bytes of A,
        // so the size has to be judged on its own.
        QTest::newRow("2^63 - 1") << std::numeric_limits<qint64>::max();
    }

    // A is stored normally first, which shows that the listed size is judged when its file's turn
    // comes and that the refusal does not undo earlier files.
    void impossibleListedSize()
    {
        QFETCH(qint64, listed);
        // The total given, so that the helper adds nothing up.
        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, sizeA}, {fileB, listed}}, sizeA));
        serveFile(fileA, sizeA);
        serveFile(fileB, sizeB);
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state().message(),
                 u"Could not download b.bin (the service lists an impossible size of %1 bytes)."_s.arg(listed));
        // No request for B at all: the refusal rests on the manifest alone.
        QVERIFY(m_service.requestsTo(filePath(fileB)).isEmpty());
        QCOMPARE(readFile(modelFile(fileA)), contentOf(fileA, sizeA));
    }

    // A failed file ends the attempt; the next start continues at that file with the same manifest.
    void fileFailures()
    {
        // Runs two attempts with one manager: the first fails at B, the second must need nothing
        // but B.
        QFETCH(Reply, replyOfB);
        QFETCH(bool, tokenGoneAfterA);
        QFETCH(QString, failure);

        serveTwoFiles();
        // The queued reply overrides the standing route for one request. The second attempt
        // therefore gets the good body without any change to the setup.
        m_service.enqueue("GET", filePath(fileB), replyOfB);
        // The request for A has already been sent with its token when the hook fires, so A
        // completes and the missing token is noticed at B.
        if (tokenGoneAfterA)
            onRequest(filePath(fileA), [] {
                setToken(std::nullopt);
            });
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        Recorder recorder(*m_manager);

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QVERIFY(m_manager->state().is(Case::Failed));
        const QString message = m_manager->state().message();
        if (failure.isEmpty()) {
            QVERIFY(!message.isEmpty());
            // The manager's own messages are ruled out, so what remains must be the transport's
            // description.
            QVERIFY2(!message.startsWith(u"Could not"_s) && message != u"Not signed in."_s, qPrintable(message));
        } else {
            QCOMPARE(message, failure);
        }
        QCOMPARE(readFile(modelFile(fileA)), contentOf(fileA, sizeA));
        // Whatever arrived of B is not taken for the model file.
        QVERIFY(!QFileInfo::exists(modelFile(fileB)));
        QVERIFY(!QFileInfo::exists(marker()));
        QVERIFY(leftoverTransfers().isEmpty());
        // The total outlives the failure because the manifest is still held for the next attempt.
        QCOMPARE(m_manager->totalBytes(), sizeA + sizeB);

        setToken(u"token-1"_s);
        m_service.clearRequests();
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        // A single request proves that the manifest was kept and that A, present with its listed
        // size, was skipped.
        QCOMPARE(m_service.requests().size(), 1);
        QCOMPARE(m_service.requests().constFirst().path, filePath(fileB));
        QCOMPARE(readFile(modelFile(fileB)), contentOf(fileB, sizeB));
        QCOMPARE(m_manager->bytesDownloaded(), sizeA + sizeB);
        // The total was announced once over both attempts; continuing with the held manifest does
        // not announce it again.
        QCOMPARE(recorder.totals, QList<qint64>{sizeA + sizeB});
    }

    // A write that the disk refuses ends the download with words a user can act on; nothing of
    // the file is kept and the model is not marked complete.
    void diskRefusesTheFile_data()
    {
        QTest::addColumn<bool>("fullDisk");
        QTest::addColumn<QString>("failure");
        QTest::newRow("file size limit") << false << u"Could not save a.bin: The file is too large to be saved on this disk"_s;
        QTest::newRow("full disk") << true << u"Could not save a.bin: There is not enough free disk space"_s;
    }

    void diskRefusesTheFile()
    {
        // Both variants make the write fail partway through a 300000 byte file: the file size
        // limit at 100000 bytes, the small file system at 64 KiB.
        QFETCH(bool, fullDisk);
        QFETCH(QString, failure);

        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, sizeA}}));
        serveFile(fileA, sizeA);
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        const QString transfers = dataRoot() + u"/Transfers"_s;
        // The folder must exist before the download, since it serves as the mount point.
        QVERIFY(QDir().mkpath(transfers));
        // Either a small file system for the partial files, or a limit on the size of any file
        // this process writes (its signal ignored, so the write fails with EFBIG instead).
        rlimit before{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
        // By default SIGXFSZ ends the process. The old handler is kept so that it can be put back
        // for the tests that follow.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (fullDisk) {
            if (::mount("tmpfs", QFile::encodeName(transfers).constData(), "tmpfs", 0, "size=64k") != 0)
                QSKIP("Mounting a small file system needs privileges this run does not have.");
        } else {
            rlimit limited = before;
            // Lowers the soft limit only. The hard limit stays, so an unprivileged process can
            // raise the soft one again afterwards.
            limited.rlim_cur = 100'000;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        }
        // Mount and limit affect the whole process, so they are undone on every way out from here,
        // including the early return of a failed check. MNT_DETACH detaches the mount even if a
        // file on it is still open.
        auto restore = qScopeGuard([&] {
            if (fullDisk)
                ::umount2(QFile::encodeName(transfers).constData(), MNT_DETACH);
            else
                ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, previousHandler);
        });

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::failed(failure));
        QVERIFY(!QFileInfo::exists(modelFile(fileA)));
        QVERIFY(!QFileInfo::exists(marker()));
        // Checked while the small file system is still mounted, because the guard runs at the end
        // of the function. Otherwise the folder underneath would be searched instead.
        QVERIFY(leftoverTransfers().isEmpty());
    }

    // Partial files that a killed download left are removed before the next download starts;
    // those of a process that still runs (another copy beside this one) are left alone.
    void leftoverPartialsOfEndedProcesses()
    {
        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, sizeA}}));
        serveFile(fileA, sizeA);
        const QString transfers = dataRoot() + u"/Transfers"_s;
        QVERIFY(QDir().mkpath(transfers));

        // A process killed mid-download, and one that still runs.
        QProcess killed;
        // Real child processes provide process ids that are known to have ended or to be running,
        // with no made-up numbers that might belong to something else.
        killed.start(u"sleep"_s, {u"60"_s});
        QVERIFY(killed.waitForStarted());
        // Read before the kill, because QProcess returns 0 once the process has finished.
        const qint64 deadPid = killed.processId();
        killed.kill();
        // Waiting also reaps the child. An unreaped one would keep its process id in the system
        // and could still pass for running.
        QVERIFY(killed.waitForFinished());
        QProcess running;
        running.start(u"sleep"_s, {u"60"_s});
        QVERIFY(running.waitForStarted());
        auto stop = qScopeGuard([&] {
            running.kill();
            running.waitForFinished();
        });

        // The same identifier is used in all the names, so the process id in front is what sets
        // the first three apart.
        const QString uuid = u"6F9619FF-8B86-D011-B42D-00C04FC964FF"_s;
        const QString ofKilled = QDir(transfers).filePath(u"%1-%2.part"_s.arg(deadPid).arg(uuid));
        // The name pattern is the process id, a dash, the identifier and ".part".
        const QString ofRunning = QDir(transfers).filePath(u"%1-%2.part"_s.arg(running.processId()).arg(uuid));
        // Of this process but held by no transfer, and named the way earlier versions named them.
        const QString ofNoTransfer = QDir(transfers).filePath(u"%1-%2.part"_s.arg(QCoreApplication::applicationPid()).arg(uuid));
        const QString unnamed = QDir(transfers).filePath(uuid + u".part"_s);
        for (const QString &path : {ofKilled, ofRunning, ofNoTransfer, unnamed})
            QVERIFY(writeFile(path, QByteArray(1000, 'p')));

        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QCOMPARE(readFile(modelFile(fileA)), contentOf(fileA, sizeA));
        // Of the four prepared files just the one with the live process id is left, and the
        // finished download has left no partial of its own.
        QCOMPARE(leftoverTransfers(), QStringList{ofRunning});
    }

    // Names that merely contain two dots stay inside the folder and are stored as they are.
    void namesWithDots_data()
    {
        QTest::addColumn<QString>("name");
        // In contrast to the name ".." that manifestFailures() sees refused, the dots here are
        // part of a longer name. A check that merely searched for two dots would refuse these as
        // well.
        QTest::newRow("inside") << u"model..gguf"_s;
        QTest::newRow("leading") << u"..weights"_s;
        QTest::newRow("trailing") << u"weights.."_s;
    }

    void namesWithDots()
    {
        QFETCH(QString, name);

        serveManifest(TestModelFiles::manifest(baseURL(), {{name, sizeB}}));
        serveFile(name, sizeB);
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QCOMPARE(readFile(modelFile(name)), contentOf(name, sizeB));
    }

    // The access token never leaves in clear text, nor for another origin.
    void filesOnlyFromHttpsAndTheSameOrigin_data()
    {
        QTest::addColumn<bool>("plainHttp");
        QTest::addColumn<QString>("failure");
        QTest::newRow("http base_url") << true << u"Could not download a.bin (its address is not https)."_s;
        QTest::newRow("redirect to another origin") << false << u"Could not download a.bin (302)."_s;
    }

    // Both rows must end in a failure without a single byte reaching the other address, since any
    // request there would carry the token.
    void filesOnlyFromHttpsAndTheSameOrigin()
    {
        QFETCH(bool, plainHttp);
        QFETCH(QString, failure);

        TestPlainListener plain;
        QVERIFY(plain.start());
        TestService elsewhere;
        QVERIFY(elsewhere.start());
        // The other service would deliver the file correctly, so a redirect that was followed
        // would end in Completed and be noticed.
        elsewhere.route("GET", filePath(fileA), TestModelFiles::serve(contentOf(fileA, 10)));
        if (plainHttp) {
            serveManifest(TestModelFiles::manifest(plain.origin().toString() + u"/cdn/base"_s, {{fileA, 10}}));
        } else {
            serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, 10}}));
            // A redirect to a different origin: same path, but another TestService instance. The
            // manager is expected to treat the 302 as the final status and report it.
            Reply moved;
            moved.status = 302;
            moved.headers = {{"Location", elsewhere.origin().toEncoded() + filePath(fileA).toUtf8()}};
            m_service.route("GET", filePath(fileA), [moved](const TestService::Request &) {
                return moved;
            });
        }
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::failed(failure));
        QCOMPARE(plain.received(), QByteArray());
        // Stricter than checking the received bytes: not even a connection may be opened to the
        // plain address.
        QCOMPARE(plain.connections(), 0);
        QVERIFY(elsewhere.requests().isEmpty());
        QVERIFY(!QFileInfo::exists(marker()));
    }

    void skipRule_data()
    {
        QTest::addColumn<qint64>("presentSize");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("fetched");

        // The size must match exactly; one byte either way leads to a new download. Without a
        // listed size there is nothing to compare, so the file is fetched although it is present.
        QTest::newRow("listed size") << sizeA << true << false;
        QTest::newRow("one byte more") << sizeA + 1 << true << true;
        QTest::newRow("one byte less") << sizeA - 1 << true << true;
        QTest::newRow("no size entry") << sizeA << false << true;
    }

    // Puts a file in place of A before the download and tells from the requests and the final
    // content whether it was kept or replaced.
    void skipRule()
    {
        QFETCH(qint64, presentSize);
        QFETCH(bool, listed);
        QFETCH(bool, fetched);

        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, listed ? std::optional(sizeA) : std::nullopt}, {fileB, sizeB}}));
        serveFile(fileA, sizeA);
        serveFile(fileB, sizeB);
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        // Filled from a different seed than contentOf(), so a kept file differs from a downloaded
        // one of the same length. It also shows that size alone decides, not content.
        const QByteArray present = TestModelFiles::bytes(presentSize, 7);
        QVERIFY(writeFile(modelFile(fileA), present));
        Recorder recorder(*m_manager);

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QCOMPARE(m_service.requestsTo(filePath(fileA)).size(), fetched ? 1 : 0);
        QCOMPARE(readFile(modelFile(fileA)), fetched ? contentOf(fileA, sizeA) : present);
        QCOMPARE(readFile(modelFile(fileB)), contentOf(fileB, sizeB));
        // A counts with its listed size, or not at all when it has none.
        const qint64 before = listed ? sizeA : 0;
        // With a listed size the result is 300000 + 200000 = 500000. Without one A adds nothing to
        // later progress and the count ends at 200000.
        QCOMPARE(m_manager->bytesDownloaded(), before + sizeB);
        if (!fetched) {
            QVERIFY(!recorder.bytes.isEmpty());
            // A skipped file is counted from the first report on, so values lie above 300000 and
            // go up to 500000. The skip itself does not announce 300000 as a step of its own.
            for (const qint64 bytes : std::as_const(recorder.bytes))
                QVERIFY2(bytes > sizeA && bytes <= sizeA + sizeB, qPrintable(QString::number(bytes)));
        }
    }

    void nothingToFetch_data()
    {
        QTest::addColumn<bool>("emptyList");
        QTest::newRow("every file present") << false;
        QTest::newRow("empty files list") << true;
    }

    // The manifest is fetched and nothing else, yet the run must complete and leave the marker.
    void nothingToFetch()
    {
        QFETCH(bool, emptyList);

        const qint64 total = emptyList ? 0 : sizeA + sizeB;
        serveManifest(emptyList ? TestModelFiles::manifest(baseURL(), {})
                                : TestModelFiles::manifest(baseURL(), {{fileA, sizeA}, {fileB, sizeB}}));
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        if (!emptyList) {
            // These files go in after the manager is built, which shows that presence is checked
            // during the download and not at construction.
            QVERIFY(writeFile(modelFile(fileA), contentOf(fileA, sizeA)));
            QVERIFY(writeFile(modelFile(fileB), contentOf(fileB, sizeB)));
        }
        Recorder recorder(*m_manager);

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QVERIFY(QFileInfo(marker()).isFile());
        QCOMPARE(m_service.requests().size(), 1);
        // The total is announced even when it is 0, as for the empty list.
        QCOMPARE(recorder.totals, QList<qint64>{total});
        QVERIFY(recorder.bytes.isEmpty());
        // Stays at 0 although the total may be 500000: skipped files enter the count only as the
        // base of a later transfer, and here no transfer runs.
        QCOMPARE(m_manager->bytesDownloaded(), 0);
    }

    // Every file is there but the folder takes no new file: the download counts as complete for
    // this run, and the marker that could not be written is a warning, since the next launch
    // will offer the download again.
    void markerRefusedByAReadOnlyFolder()
    {
        serveManifest(TestModelFiles::manifest(baseURL(), {{fileA, sizeA}, {fileB, sizeB}}));
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        QVERIFY(writeFile(modelFile(fileA), contentOf(fileA, sizeA)));
        QVERIFY(writeFile(modelFile(fileB), contentOf(fileB, sizeB)));
        const QByteArray folder = QFile::encodeName(m_manager->modelsDirectory());
        // Read-only for everyone, root included, as a read-only bind mount of the folder onto itself;
        // without the privilege for that, by its permissions.
        const bool mounted = ::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0;
        // Needs a second call because Linux ignores the read-only flag when a bind mount is first
        // made; it takes effect on a remount.
        const bool readOnly = mounted && ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        // Unmounts before restoring the permissions, as they could not be changed through a
        // read-only mount. Without this the next init() could not empty the folder.
        auto restore = qScopeGuard([&] {
            if (mounted)
                ::umount2(folder.constData(), MNT_DETACH);
            QFile::setPermissions(m_manager->modelsDirectory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });
        // Fallback by permissions. It has no effect for root, who may write regardless, so such a
        // run is skipped and the guard still restores the folder.
        if (!readOnly) {
            QVERIFY(QFile::setPermissions(m_manager->modelsDirectory(), QFile::ReadOwner | QFile::ExeOwner));
            if (::geteuid() == 0)
                QSKIP("Neither a read-only mount nor the folder's permissions can stop this run from writing.");
        }
        // Started after the setup and before the download, so it holds what this run logs in that
        // category. Exactly one warning is expected below.
        const LogCapture log("quorvinex.models");

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QVERIFY(!QFileInfo::exists(marker()));
        const QString expected = u"Could not write the completion marker \"%1\": "_s.arg(marker());
        QCOMPARE(log.warnings().size(), 1);
        // Compares the beginning only, since the system's reason for the failure follows.
        QVERIFY2(log.warnings().constFirst().startsWith(expected), qPrintable(log.warnings().constFirst()));
        // A newly built manager finds no marker and reports Idle, although the one that ran the
        // download says Completed.
        QCOMPARE(ModelDownloadManager(ModelKind::Base).state(), ModelDownloadState::idle());
    }

    // Covers the whole life of a model: download, relaunch, deletion and a second full download
    // with the same manager.
    void deleteDownload()
    {
        serveTwoFiles();
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());

        // The next launch knows the model from the marker alone.
        {
            // Stands in for the next launch. The counters are zero because the marker records
            // completion but no sizes.
            ModelDownloadManager relaunched(ModelKind::Base);
            QCOMPARE(relaunched.state(), ModelDownloadState::completed());
            QCOMPARE(relaunched.bytesDownloaded(), 0);
            QCOMPARE(relaunched.totalBytes(), 0);
        }

        Recorder recorder(*m_manager);
        m_manager->deleteDownload();
        // Checked without running the event loop: the folder is gone by the time deleteDownload()
        // returns.
        QVERIFY(!QFileInfo::exists(m_manager->modelsDirectory()));
        QCOMPARE(m_manager->state(), ModelDownloadState::idle());
        // The counters are reset before the state is announced, so a listener reacting to Idle
        // already finds both at zero.
        QCOMPARE(recorder.log, (QStringList{u"bytes:0"_s, u"total:0"_s, u"state:Idle"_s}));
        QCOMPARE(ModelDownloadManager(ModelKind::Base).state(), ModelDownloadState::idle());

        // A new run fetches the manifest and every file again; a pause during the manifest fetch
        // does nothing, although a transfer of the earlier run once existed.
        m_service.clearRequests();
        onRequest(manifestPath(), [this] {
            m_manager->pause();
        });
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QVERIFY(!recorder.entered(Case::Paused));
        // The manifest and both files: deletion also discards the held manifest, unlike a failure,
        // after which fileFailures() sees a single request.
        QCOMPARE(m_service.requests().size(), 3);
        QCOMPARE(m_service.requestsTo(filePath(fileA)).size(), 1);
        QCOMPARE(m_service.requestsTo(filePath(fileB)).size(), 1);
        QCOMPARE(readFile(modelFile(fileB)), contentOf(fileB, sizeB));
        QCOMPARE(m_manager->totalBytes(), sizeA + sizeB);
    }

    void operationsOutsideTheirStatesDoNothing()
    {
        serveTwoFiles();
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        Recorder recorder(*m_manager);
        // Calls the three operations that must have no effect while Idle, Failed or fetching the
        // manifest. Completed is left out of its use because deleteDownload() is valid there.
        auto poke = [this] {
            m_manager->pause();
            m_manager->resume();
            m_manager->deleteDownload();
        };

        poke(); // idle
        QVERIFY(recorder.log.isEmpty());

        setToken(std::nullopt);
        m_manager->startDownload();
        // Without a token the failure is reached inside startDownload(), before any event is
        // processed.
        QCOMPARE(m_manager->state(), ModelDownloadState::failed(u"Not signed in."_s));
        poke(); // failed
        // Two entries, Downloading and Failed; poking the failed manager added nothing.
        QCOMPARE(recorder.log.size(), 2);

        // Downloading, before any transfer: the manifest is being fetched.
        setToken(u"token-1"_s);
        // Calls the operations from within the signal for the manifest request, when the state is
        // Downloading but no file transfer exists. The extra startDownload() must not cause a
        // second manifest request.
        onRequest(manifestPath(), [this, poke] {
            poke();
            m_manager->startDownload();
        });
        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QCOMPARE(m_service.requestsTo(manifestPath()).size(), 1);

        const QStringList before = recorder.log;
        // deleteDownload() is not called here, since in this state it would really remove the
        // model.
        m_manager->pause();
        m_manager->resume();
        QTest::qWait(50);
        QCOMPARE(recorder.log, before);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QCOMPARE(recorder.states,
                 (QList{ModelDownloadState::downloading(),
                        ModelDownloadState::failed(u"Not signed in."_s),
                        ModelDownloadState::downloading(),
                        ModelDownloadState::completed()}));
    }

    void modelsFolderRemovedDuringDownload()
    {
        serveTwoFiles();
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        // The folder is deleted while A is under way, so the gap is met when the finished file has
        // to be stored. A failed QVERIFY in here leaves only the lambda, but the test is still
        // marked as failed.
        onRequest(filePath(fileA), [this] {
            QVERIFY(QDir(m_manager->modelsDirectory()).removeRecursively());
        });

        m_manager->startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(settled(), settleMs);
        // The manager reports the missing folder and does not create it again, so a folder removed
        // by the user stays removed.
        QCOMPARE(m_manager->state(), ModelDownloadState::failed(u"Could not save a.bin: No such file or directory"_s));
        QVERIFY(!QFileInfo::exists(m_manager->modelsDirectory()));
        // The run ends with the file that could not be saved; the next one is not requested.
        QCOMPARE(m_service.requestsTo(filePath(fileB)).size(), 0);
        QVERIFY(leftoverTransfers().isEmpty());
    }
};

// Creates a QCoreApplication, so no display is needed. The .moc file has to be included because
// the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(ModelDownloadManagerTest)
#include "tst_modeldownloadmanager.moc"
