/*
 * Drives the vision engine end to end against a local test service: a model is downloaded or
 * installed, pictures are read, and both the answers and the engine's printed debug lines are
 * compared. Most requests go through runOcr(), which turns a coroutine into a plain Outcome
 * holding the text or the error plus the captured output. The tests share process-wide state: the
 * data folder, the keychain token, the installation settings, the processor override and the
 * runtime's memory limits. initTestCase() redirects the folders once, and init() then resets the
 * folder, token, settings and override before each test function and each data row, so a test must
 * install whatever model it needs.
 */
#include "StdoutCapture.h"
#include "TestImages.h"
#include "TestModels.h"
#include "TestService.h"
#include "engines/common/EngineError.h"
#include "engines/common/Graphemes.h"
#include "engines/common/ProcessorSupport.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"
#include "engines/vision/MacVisionEngine.h"
#include "models/ModelDownloadManager.h"
#include "service/InstallationSettings.h"
#include "service/KeychainStore.h"

#include <QCoroTask>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using VisionError = EngineError::Kind;
using namespace TestImages;

namespace
{

// The pixel budget that the expected START lines spell out as maxPixels=1003520. The 640 by 480
// test picture has 307,200 pixels and is well below it.
constexpr qint64 relayMaxPixels = 1'003'520;
constexpr qint64 maxTokens = 48;
// 14 characters long. The expected START lines hold instructionLen=14 as a literal, and
// maxTokens=48 likewise, so changing either constant means changing those lines too.
const QString instruction = u"Read the text."_s;
// Compared as a whole line, marker included, so a change to the engine's sampling parameters or to
// its marker has to be repeated here.
const QString paramsLine =
    u"DEBUG[Vision] ocr — generate params: temperature=0.0 repetitionPenalty=1.15/200 frequencyPenalty=0.3/200 [build-marker: freqpen-2026-08-20]"_s;

// Engines of their own for each test; the application uses the shared ones.
class VisionEngine : public MacVisionEngine
{
};
class TextEngine : public MacMLXEngine
{
};

// What one request came to. On success only `text` is set of the first three fields; an
// EngineError fills `visionError` and `error`; any other standard exception fills `error` alone,
// which is how runtimeFailure() tells the two apart.
struct Outcome {
    std::optional<QString> text;
    std::optional<VisionError> visionError;
    // what() of any error.
    QString error;
    // Everything printed, and split into lines (model text in a line may hold line feeds).
    QString output;
    QStringList lines;
};

// Runs one request to its end and returns its result together with what was printed meanwhile.
// Exceptions become fields of the Outcome, so a test can check the error and the output side by
// side.
Outcome runOcr(MacVisionEngine &engine, const QByteArray &image, qint64 maxPixels = relayMaxPixels)
{
    // A coroutine lambda without captures: everything it needs comes in as a parameter. Parameters
    // are kept in the coroutine's frame, while captures would live in the lambda object and could
    // be gone when the coroutine resumes.
    auto attempt = [](MacVisionEngine &engine, QByteArray image, qint64 maxPixels) -> QCoro::Task<Outcome> {
        Outcome outcome;
        try {
            outcome.text = co_await engine.ocr(image, instruction, maxTokens, maxPixels);
        } catch (const EngineError &error) {
            outcome.visionError = error.kind();
            outcome.error = QString::fromUtf8(error.what());
        } catch (const std::exception &error) {
            outcome.error = QString::fromUtf8(error.what());
        }
        co_return outcome;
    };
    // The capture has to exist before attempt() is called, because a QCoro task starts running at
    // the call and not at the wait. Started later, it would miss the START line.
    StdoutCapture capture;
    Outcome outcome = QCoro::waitFor(attempt(engine, image, maxPixels));
    outcome.output = capture.finish();
    // Dropping empty parts also drops the one after the final line feed, so lines.last() is the
    // last line with any text in it.
    outcome.lines = outcome.output.split(u'\n', Qt::SkipEmptyParts);
    return outcome;
}

// The upright picture as a camera held on its side stores it: turned a quarter to the left, with
// EXIF orientation 6 ("turn right to view") when `tagged`.
QByteArray sidewaysJpeg(bool tagged)
{
    // A negative angle turns counter-clockwise in Qt, so the 640 by 480 picture is stored as 480
    // by 640. Orientation 6 turns it back to 640 by 480; without the tag it stays at 480 by 640.
    const QImage stored = uprightPicture().transformed(QTransform().rotate(-90));
    return tagged ? jpegWithOrientation(stored, 6) : encoded(stored, "jpeg");
}

// init() deletes this folder with all its contents. The path lies in Qt's test location only after
// setTestModeEnabled(true), so that call must come before the first use.
QString dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/QuorvinexDesktop"_s;
}

// Tests compare this list before and after a request to see that no staging folder stays behind.
// QDir::Hidden is needed for names that start with a dot, which entryList() leaves out otherwise.
QStringList stagingFolders()
{
    return QDir::temp().entryList({MacVisionEngine::stagingPrefix + u"*"_s}, QDir::Dirs | QDir::Hidden);
}

} // namespace

// Test Lib runs initTestCase() once, init() before each function or data row, and
// cleanupTestCase() last. A test may leave settings, token or override changed, since init() puts
// them back even after a failed check has ended the test early.
class MacVisionEngineTest : public QObject
{
    Q_OBJECT

private:
    TestService m_service;
    // The temporary folder of this test alone, so staging folders of other runs do not count.
    QTemporaryDir m_temporary;

    // The token goes into the session's keychain and not into a field, so it stays there from one
    // test to the next until it is written again.
    static void setToken(const std::optional<QString> &token)
    {
        KeychainStore::writeString(KeychainStore::Account::access, token);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_temporary.isValid());
        // QDir::tempPath() reads TMPDIR on Unix, so this has to be set before anything asks for
        // the temporary folder. The comparison below confirms that the redirection took effect.
        qputenv("TMPDIR", QFile::encodeName(m_temporary.path()));
        QCOMPARE(QDir::tempPath(), m_temporary.path());
        QStandardPaths::setTestModeEnabled(true);
        WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);
        // Its line naming the compute backends is printed now, not among an OCR's debug lines.
        LlamaBackend::ensureInitialized();
        QVERIFY(m_service.start());
        m_service.installAsService();
        // Writes a token and reads it back, which needs a working secret service. A skip in
        // initTestCase() skips all the test functions, so a missing service shows up as a skip and
        // not as a row of download failures.
        setToken(u"probe"_s);
        if (KeychainStore::readString(KeychainStore::Account::access) != u"probe"_s)
            QSKIP("No secret service: run inside scripts/session.");
        TestModels::serveVisionModel(m_service, modelManifestURL(ModelKind::Eye));
    }

    void init()
    {
        // Removes models left by the previous test, so a test starts with nothing downloaded.
        // removeRecursively() also returns true when the folder does not exist, as on the first
        // run.
        QVERIFY(QDir(dataRoot()).removeRecursively());
        ProcessorSupport::setOverride(std::nullopt);
        // Undoes the altered model key of the loadFailures() row "model key not Base64", whose
        // settings are installed for the whole process.
        m_service.installAsService();
        setToken(u"token-1"_s);
    }

    void cleanupTestCase()
    {
        ProcessorSupport::setOverride(std::nullopt);
        setToken(std::nullopt);
    }

    // Download the Eye model from the service, load it on the first request, and read a photo
    // taken sideways: the model sees it upright.
    void endToEnd()
    {
        ModelDownloadManager manager(ModelKind::Eye);
        manager.startDownload();
        // The macro keeps the event loop running while it polls, which the download needs to make
        // progress. It gives up after 60 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(manager.state().is(ModelDownloadState::Case::Completed), 60'000);
        VisionEngine engine;
        engine.setDownloadManager(&manager);
        const QStringList stagingBefore = stagingFolders();

        const QByteArray photo = sidewaysJpeg(true);
        const Outcome sideways = runOcr(engine, photo);
        QVERIFY2(sideways.text, qPrintable(sideways.error));
        const QString result = *sideways.text;
        // The order matters as much as the text: decoding is reported before the load starts, and
        // the load ends before the input is prepared. The extent is already the upright 640 by
        // 480, although the file stores 480 by 640.
        const QStringList expectedStart = {
            u"DEBUG[Vision] ocr START — imageBytes=%1 instructionLen=14 maxTokens=48 maxPixels=1003520"_s.arg(photo.size()),
            u"DEBUG[Vision] ocr — decoded CIImage, extent=(0.0, 0.0, 640.0, 480.0) exifOrientation=6"_s,
            u"DEBUG[Vision] performLoad START"_s,
            u"DEBUG[Vision] performLoad — decrypting 3 files from "_s + manager.modelsDirectory(),
            u"DEBUG[Vision] performLoad SUCCESS — container loaded"_s,
            u"DEBUG[Vision] ocr — preparing input (messages form, 1 image)…"_s,
            u"DEBUG[Vision] ocr — input prepared, starting generate…"_s,
            paramsLine,
        };
        // Only the first lines are compared, because what follows depends on the model's answer,
        // whose line feeds can split a line into several.
        QCOMPARE(sideways.lines.mid(0, expectedStart.size()), expectedStart);
        QCOMPARE(sideways.output.count(u"DEBUG[Vision] ocr FINISH — rawLen="_s), 1);
        // Built from the returned text, so it also proves that the printed length and preview
        // belong to the trimmed answer. Length and preview count graphemes, not UTF-16 units, and
        // the preview stops at 120. The check uses the unsplit output since the preview may
        // contain line feeds.
        const QString finishTail = u" trimmedLen=%1 preview="_s.arg(Graphemes::count(result)) + Graphemes::prefix(result, 120) + u"\n"_s;
        QVERIFY2(sideways.output.endsWith(finishTail), qPrintable(sideways.output.right(400)));
        QCOMPARE(result, result.trimmed());
        QCOMPARE(engine.loadState(), ModelLoadState::ready());
        QVERIFY(engine.modelContainer());
        QCOMPARE(stagingFolders(), stagingBefore);

        // The same picture stored upright, without orientation: the same pixels reach the model,
        // so the same answer comes back; no second load.
        const Outcome upright = runOcr(engine, encoded(uprightPicture(), "png"));
        QVERIFY2(upright.text, qPrintable(upright.error));
        QCOMPARE(upright.lines.value(1), u"DEBUG[Vision] ocr — decoded CIImage, extent=(0.0, 0.0, 640.0, 480.0) exifOrientation=1"_s);
        // In the first request the load's START line stood at this index. Finding the preparation
        // line here shows that the loaded container was used again.
        QCOMPARE(upright.lines.value(2), u"DEBUG[Vision] ocr — preparing input (messages form, 1 image)…"_s);
        QCOMPARE(*upright.text, result);

        // Without the tag the picture stays on its side, and the model sees another image.
        const Outcome untagged = runOcr(engine, sidewaysJpeg(false));
        QVERIFY2(untagged.text, qPrintable(untagged.error));
        QCOMPARE(untagged.lines.value(1), u"DEBUG[Vision] ocr — decoded CIImage, extent=(0.0, 0.0, 480.0, 640.0) exifOrientation=1"_s);
        QVERIFY(*untagged.text != result);

        // A phone's HEIC photo, and a photo larger than the image reader's limit, reach the model
        // upright; the extent is the whole photo's.
        const Outcome heic = runOcr(engine, fixture(u"quadrants-orientation6.heic"_s));
        QVERIFY2(heic.text, qPrintable(heic.error));
        QCOMPARE(heic.lines.value(1), u"DEBUG[Vision] ocr — decoded CIImage, extent=(0.0, 0.0, 96.0, 64.0) exifOrientation=6"_s);
        // 9000 by 8000 is 72,000,000 pixels, or 288,000,000 bytes at four bytes a pixel, above Qt
        // 6's default image allocation limit of 256 MB. Orientation 6 swaps the sides, hence 8000
        // by 9000 in the line below.
        const Outcome large = runOcr(engine, withOrientation(twoToneJpeg(QSize(9000, 8000), Qt::white, Qt::black), 6));
        QVERIFY2(large.text, qPrintable(large.error));
        QCOMPARE(large.lines.value(1), u"DEBUG[Vision] ocr — decoded CIImage, extent=(0.0, 0.0, 8000.0, 9000.0) exifOrientation=6"_s);
    }

    // Bytes that are no image end the request before any load.
    void garbageFailsBeforeLoad()
    {
        // The model is installed so that a load could succeed. The idle state at the end then
        // means that no load was tried, and not that one was impossible.
        QVERIFY(TestModels::installEncryptedVisionModel(ModelDownloadManager(ModelKind::Eye).modelsDirectory()));
        ModelDownloadManager manager(ModelKind::Eye);
        VisionEngine engine;
        engine.setDownloadManager(&manager);
        // Starts with a GIF signature, so a check of the first bytes alone would accept it; the
        // decoder has to fail on the rest.
        const QByteArray garbage = "GIF89a? no, just some bytes that are not an image";

        const Outcome outcome = runOcr(engine, garbage);
        QCOMPARE(outcome.visionError, std::make_optional(VisionError::invalidImage));
        QCOMPARE(outcome.error, u"Could not decode the image data."_s);
        const QStringList expected = {
            u"DEBUG[Vision] ocr START — imageBytes=%1 instructionLen=14 maxTokens=48 maxPixels=1003520"_s.arg(garbage.size()),
            u"DEBUG[Vision] ocr ABORT — CIImage(data:) returned nil (decode failed)"_s,
        };
        QCOMPARE(outcome.lines, expected);
        QCOMPARE(engine.loadState(), ModelLoadState::idle());
        QVERIFY(!engine.modelContainer());
    }

    // `condition` selects what loadFailures() breaks, `error` is the kind expected, and
    // `abortLine` is the line printed after "performLoad START". An empty `abortLine` means that
    // nothing more may be printed.
    void loadFailures_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::addColumn<VisionError>("error");
        QTest::addColumn<QString>("abortLine");
        QTest::addRow("no download manager") << u"unconfigured"_s << VisionError::notConfigured
                                             << u"DEBUG[Vision] performLoad ABORT — not configured"_s;
        QTest::addRow("unsupported processor") << u"processor"_s << VisionError::unsupportedProcessor
                                               << u"DEBUG[Vision] performLoad ABORT — not Apple Silicon"_s;
        QTest::addRow("not downloaded") << u"notDownloaded"_s << VisionError::modelNotDownloaded
                                        << u"DEBUG[Vision] performLoad ABORT — eyeModelDownload.state=idle, not .completed"_s;
        // Step 4 prints nothing of its own.
        QTest::addRow("model key not Base64") << u"badKey"_s << VisionError::missingEncryptionKey << QString();
    }

    // A failed load fails the request with the load's error; the state shows its description,
    // and the next request tries again.
    void loadFailures()
    {
        QFETCH(QString, condition);
        QFETCH(VisionError, error);
        QFETCH(QString, abortLine);
        const QString modelsDirectory = ModelDownloadManager(ModelKind::Eye).modelsDirectory();
        // The files are put in place before the manager is created. A manager made afterwards lets
        // the engine load them without a call to startDownload().
        if (condition != u"notDownloaded"_s)
            QVERIFY(TestModels::installEncryptedVisionModel(modelsDirectory));
        ModelDownloadManager manager(ModelKind::Eye);
        VisionEngine engine;
        if (condition != u"unconfigured"_s)
            engine.setDownloadManager(&manager);
        if (condition == u"processor"_s)
            ProcessorSupport::setOverride(false);
        if (condition == u"badKey"_s) {
            InstallationSettings settings = InstallationSettings::current();
            settings.modelKey = TestModels::keyBase64() + u" "_s; // a stray space: not strict Base64
            InstallationSettings::install(settings);
        }
        const QStringList stagingBefore = stagingFolders();

        const QByteArray image = encoded(uprightPicture(), "png");
        const Outcome outcome = runOcr(engine, image);
        QCOMPARE(outcome.visionError, std::make_optional(error));
        QCOMPARE(outcome.error, EngineError::description(EngineError::Engine::vision, error));
        QStringList expected = {
            u"DEBUG[Vision] ocr START — imageBytes=%1 instructionLen=14 maxTokens=48 maxPixels=1003520"_s.arg(image.size()),
            u"DEBUG[Vision] ocr — decoded CIImage, extent=(0.0, 0.0, 640.0, 480.0) exifOrientation=1"_s,
            u"DEBUG[Vision] performLoad START"_s,
        };
        if (!abortLine.isEmpty())
            expected.append(abortLine);
        // The whole list is compared, so each failure must come before the line about decrypting
        // files. With the bad key the output ends at "performLoad START".
        QCOMPARE(outcome.lines, expected);
        QCOMPARE(engine.loadState(), ModelLoadState::failed(EngineError::description(EngineError::Engine::vision, error)));
        QCOMPARE(stagingFolders(), stagingBefore);

        // Put right, the next request loads and reads.
        ProcessorSupport::setOverride(std::nullopt);
        // Brings back the valid model key for the "badKey" row; for the other rows it changes
        // nothing that matters.
        m_service.installAsService();
        if (condition == u"notDownloaded"_s)
            QVERIFY(TestModels::installEncryptedVisionModel(modelsDirectory));
        ModelDownloadManager completed(ModelKind::Eye);
        engine.setDownloadManager(&completed);
        // The same engine is used on purpose: its failed state must not block a later load once
        // the cause is gone.
        const Outcome retried = runOcr(engine, image);
        QVERIFY2(retried.text, qPrintable(retried.error));
        QCOMPARE(engine.loadState(), ModelLoadState::ready());
    }

    // An unusable pixel budget fails in preparation with the runtime's error: no FINISH line.
    void runtimeFailure()
    {
        QVERIFY(TestModels::installEncryptedVisionModel(ModelDownloadManager(ModelKind::Eye).modelsDirectory()));
        ModelDownloadManager manager(ModelKind::Eye);
        VisionEngine engine;
        engine.setDownloadManager(&manager);

        // A budget of 100 pixels gets past decoding and loading and fails only when the input is
        // prepared. The error is no EngineError, so `visionError` stays empty, and the engine
        // stays ready because the load itself succeeded.
        const Outcome outcome = runOcr(engine, encoded(uprightPicture(), "png"), 100);
        QVERIFY(!outcome.text);
        QVERIFY(!outcome.visionError);
        QVERIFY2(outcome.error.contains(u"100 pixels"_s), qPrintable(outcome.error));
        QCOMPARE(outcome.lines.last(), u"DEBUG[Vision] ocr — preparing input (messages form, 1 image)…"_s);
        QCOMPARE(engine.loadState(), ModelLoadState::ready());
    }

    // Requests that arrive together share one load, then take turns on the model.
    void concurrentRequestsShareOneLoad()
    {
        QVERIFY(TestModels::installEncryptedVisionModel(ModelDownloadManager(ModelKind::Eye).modelsDirectory()));
        ModelDownloadManager manager(ModelKind::Eye);
        VisionEngine engine;
        engine.setDownloadManager(&manager);
        const QByteArray image = sidewaysJpeg(true);

        auto both = [](MacVisionEngine &engine, QByteArray image) -> QCoro::Task<QStringList> {
            // Both tasks start at the call, so the second request arrives while the first is still
            // under way. Awaiting the first before creating the second would let the test pass
            // without any sharing of a load.
            QCoro::Task<QString> first = engine.ocr(image, instruction, maxTokens, relayMaxPixels);
            QCoro::Task<QString> second = engine.ocr(image, instruction, maxTokens, relayMaxPixels);
            const QString a = co_await std::move(first);
            const QString b = co_await std::move(second);
            co_return QStringList{a, b};
        };
        StdoutCapture capture;
        const QStringList answers = QCoro::waitFor(both(engine, image));
        const QString output = capture.finish();
        QCOMPARE(answers.size(), 2);
        QCOMPARE(answers.at(0), answers.at(1));
        // One load but two finishes: the second request waited for the first one's load and still
        // ran its own generation.
        QCOMPARE(output.count(u"DEBUG[Vision] performLoad START"_s), 1);
        QCOMPARE(output.count(u"DEBUG[Vision] ocr FINISH"_s), 2);
    }

    // With vision first, the text engine replaces the memory limit with 2,000,000,000 and leaves
    // vision's cache limit of 3,000,000,000. With text first, vision sets both, so the memory
    // limit ends at 3,500,000,000.
    void limitsFollowTheLastLoad_data()
    {
        QTest::addColumn<bool>("visionFirst");
        QTest::addColumn<qint64>("memoryLimit");
        QTest::addColumn<qint64>("cacheLimit");
        // The text engine sets only the memory limit.
        QTest::addRow("vision then text") << true << qint64(2'000'000'000) << qint64(3'000'000'000);
        QTest::addRow("text then vision") << false << qint64(3'500'000'000) << qint64(3'000'000'000);
    }

    // The runtime's limits are process-wide: the engine that loads last sets what it sets.
    void limitsFollowTheLastLoad()
    {
        QFETCH(bool, visionFirst);
        QFETCH(qint64, memoryLimit);
        QFETCH(qint64, cacheLimit);
        QVERIFY(TestModels::installEncryptedVisionModel(ModelDownloadManager(ModelKind::Eye).modelsDirectory()));
        QVERIFY(TestModels::installEncryptedTextModel(ModelDownloadManager(ModelKind::Base).modelsDirectory()));
        ModelDownloadManager eye(ModelKind::Eye);
        ModelDownloadManager base(ModelKind::Base);
        VisionEngine vision;
        TextEngine text;
        vision.setDownloadManager(&eye);
        text.setDownloadManager(&base);
        // 111 and 222 match no expected value, so a limit that neither engine sets would be
        // noticed. The setters return the earlier values, which are kept for restoring.
        const qint64 previousMemory = RuntimeMemory::setMemoryLimit(111);
        const qint64 previousCache = RuntimeMemory::setCacheLimit(222);

        StdoutCapture quiet;
        // Loads strictly one after the other, as the result depends on which comes last. An
        // exception becomes false, so the function still reaches the lines that restore the
        // limits.
        auto loadBoth = [](LoadableEngine &first, LoadableEngine &second) -> QCoro::Task<bool> {
            try {
                co_await first.loadIfNeeded();
                co_await second.loadIfNeeded();
            } catch (const std::exception &) {
                co_return false;
            }
            co_return true;
        };
        const bool loaded = visionFirst ? QCoro::waitFor(loadBoth(vision, text)) : QCoro::waitFor(loadBoth(text, vision));
        quiet.finish();
        // Read and restore first, check afterwards: a failed QVERIFY or QCOMPARE returns at once
        // and would leave the altered limits to the tests that follow.
        const qint64 memory = RuntimeMemory::memoryLimit();
        const qint64 cache = RuntimeMemory::cacheLimit();
        RuntimeMemory::setMemoryLimit(previousMemory);
        RuntimeMemory::setCacheLimit(previousCache);

        QVERIFY(loaded);
        QCOMPARE(vision.loadState(), ModelLoadState::ready());
        QCOMPARE(text.loadState(), ModelLoadState::ready());
        QCOMPARE(memory, memoryLimit);
        QCOMPARE(cache, cacheLimit);
    }
};

QTEST_MAIN(MacVisionEngineTest)
#include "tst_macvisionengine.moc"
