/*
 * Tests the text engine from its pure helpers (prompt text, reasoning split, grapheme counts) up
 * to a download, a staged load and a generated answer. Around every test, init and cleanup give a
 * fresh temporary folder, an empty models folder and a new engine, so whatever remains in the
 * temporary folder is the work of that test. A staged observer, set once for the run, records each
 * staging folder at its fullest moment in a list under a mutex, and tests read that list after the
 * load. Files go in place first, then makeManager, then the load.
 */
#include "LogCapture.h"
#include "StdoutCapture.h"
#include "TestModels.h"
#include "TestService.h"
#include "engines/common/EngineError.h"
#include "engines/common/FileSystemError.h"
#include "engines/common/Graphemes.h"
#include "engines/common/ModelStaging.h"
#include "engines/common/ProcessorSupport.h"
#include "engines/common/StagingFolder.h"
#include "engines/common/StubInferenceEngine.h"
#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"
#include "models/ModelDecryptor.h"
#include "models/ModelDownloadManager.h"
#include "models/ModelFiles.h"
#include "service/InstallationSettings.h"
#include "service/KeychainStore.h"

#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <QScopeGuard>

#include <csignal>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

using namespace Qt::Literals::StringLiterals;
using LoadCase = ModelLoadState::Case;
using ErrorKind = EngineError::Kind;

// Found by QCOMPARE when a comparison of load states fails, so the log shows for example
// Failed("x") rather than nothing. The caller owns the returned array and frees it with delete[],
// as Qt Test does.
char *toString(const ModelLoadState &state)
{
    QString text;
    QDebug(&text).noquote().nospace() << state;
    return qstrdup(text.toUtf8().constData());
}

namespace
{

// A fresh engine for each test; the application only ever has MacMLXEngine::shared().
class TestEngine : public MacMLXEngine
{
public:
    // A public constructor, so that std::make_unique can make an engine for each test.
    TestEngine() = default;
};

// The description of the error a task ended with; empty when it succeeded.
QString failureOf(QCoro::Task<> task)
{
    // The task is handed in as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object. Exceptions that do not derive from
    // std::exception pass through to the test.
    return QCoro::waitFor([](QCoro::Task<> inner) -> QCoro::Task<QString> {
        try {
            co_await std::move(inner);
        } catch (const std::exception &error) {
            co_return QString::fromUtf8(error.what());
        }
        co_return QString();
    }(std::move(task)));
}

// Like failureOf, but keeps the result: index 0 holds the answer, index 1 the error's description.
// The places are named by index so that each return says which of the two it means.
std::variant<ChatAnswer, QString> chatOutcome(QCoro::Task<ChatAnswer> task)
{
    return QCoro::waitFor([](QCoro::Task<ChatAnswer> inner) -> QCoro::Task<std::variant<ChatAnswer, QString>> {
        try {
            ChatAnswer answer = co_await std::move(inner);
            co_return std::variant<ChatAnswer, QString>(std::in_place_index<0>, answer);
        } catch (const std::exception &error) {
            co_return std::variant<ChatAnswer, QString>(std::in_place_index<1>, QString::fromUtf8(error.what()));
        }
    }(std::move(task)));
}

// stat follows links, so for a staged name this is the mode of the in-memory file behind it, not
// of the link. The mask keeps the set-id and sticky bits too, so 0700 means exactly that. Gives -1
// when the path cannot be examined.
int modeOf(const QString &path)
{
    struct stat info {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The "DEBUG[" lines in what the engine printed, in order, each whole.
QStringList debugLines(const QString &output)
{
    return StdoutCapture::linesStartingWith(output, u"DEBUG["_s);
}

// Where a link points, or empty for anything but a link.
QString linkTarget(const QString &path)
{
    // readlink adds no terminating zero, so the name is built from the returned length; -1, the
    // answer for anything but a link, becomes an empty string.
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return length > 0 ? QFile::decodeName(QByteArray(buffer, length)) : QString();
}

// Regular files (links not followed) under `folder` that begin like a plain GGUF model: a
// decrypted model on disk. Encrypted model files begin with cipher bytes.
QStringList plainModelFilesUnder(const QString &folder)
{
    QStringList found;
    // Hidden and System widen the search to dot files and to entries Qt does not count as ordinary
    // files. Linked folders are not entered, as the iterator does that only when asked to.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A staged name links to decrypted bytes in memory; opening it would follow the link and
        // report a file that is on no disk.
        if (it.fileInfo().isSymLink())
            continue;
        QFile file(path);
        // A file that vanishes between the listing and the open is passed over, which matters when
        // a load is creating and removing files during the scan.
        if (file.open(QIODevice::ReadOnly) && file.read(4) == QByteArrayLiteral("GGUF"))
            found.append(path);
    }
    return found;
}

// What the staging folders looked like while the runtime read them.
struct StagedFolder {
    QString path;
    // -1 is also what modeOf gives for a path it cannot examine.
    int mode = -1;
    QMap<QString, int> fileModes;
    // For each staged name, what its link finally names ("/memfd:…" for an in-memory file).
    QMap<QString, QString> memoryFiles;
    // Plain model files on disk under the test's root at that moment.
    QStringList plainOnDisk;
};

// Crashes a copy of this process (fork) with core dumps allowed, in `folder`, and tells whether a
// core it left there holds `sample`; nullopt where the system sends cores elsewhere.
std::optional<bool> crashedCopyDumps(const QByteArray &sample, const QString &folder)
{
    QFile patternFile(u"/proc/sys/kernel/core_pattern"_s);
    const QByteArray pattern = patternFile.open(QIODevice::ReadOnly) ? patternFile.readAll() : QByteArray("|");
    if (pattern.startsWith('|') || pattern.contains('/'))
        return std::nullopt;
    // Encoded before the fork: other threads may hold the allocator's lock at that moment, and in
    // the child nobody would ever release it. The child therefore makes plain system calls and no
    // Qt calls.
    const QByteArray where = QFile::encodeName(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        // Lifts the size limit that often suppresses cores or cuts them short.
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        // The core is written to the current folder. On failure _exit leaves at once, without
        // running the exit handlers and destructors that belong to the parent. The default action
        // for SIGABRT is put back below, so that a handler of the test framework does not catch
        // the abort.
        if (::chdir(where.constData()) != 0)
            ::_exit(2);
        ::signal(SIGABRT, SIG_DFL);
        ::abort();
    }
    // Once the child has been waited for, the kernel has finished with its core, so the search
    // below does not meet half a file.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The wildcard covers both "core" and the form with the process id, such as "core.1234".
    for (const QString &name : QDir(folder).entryList({u"core*"_s}, QDir::Files)) {
        QFile core(QDir(folder).filePath(name));
        if (!core.open(QIODevice::ReadOnly))
            continue;
        // Mapped instead of read, because a core can be as large as the process's memory. An empty
        // file gives no mapping, hence the check for null.
        const uchar *bytes = core.map(0, core.size());
        if (bytes && QByteArrayView(bytes, core.size()).indexOf(sample) >= 0)
            return true;
    }
    return false;
}

} // namespace

// Qt Test calls init before and cleanup after every data row, not just every slot, so each row too
// has its own engine and temporary folder.
class MacMLXEngineTest : public QObject
{
    Q_OBJECT

private:
    TestService m_service;
    QTemporaryDir m_root;
    int m_tempCount = 0;
    QString m_temp;
    std::unique_ptr<TestEngine> m_engine;
    // The engine keeps a plain pointer to the manager, so cleanup destroys the engine first.
    std::unique_ptr<ModelDownloadManager> m_manager;
    // Guards m_staged, which the observer fills in the middle of a load while the test may be
    // reading it.
    std::mutex m_stagedMutex;
    QList<StagedFolder> m_staged;

    // Hands out a copy made under the lock, so callers can go through it without holding the
    // mutex.
    [[nodiscard]] QList<StagedFolder> staged()
    {
        std::lock_guard lock(m_stagedMutex);
        return m_staged;
    }

    // Whatever is left in the temporary folder (staging folders included).
    [[nodiscard]] QStringList temporaryEntries() const
    {
        return QDir(m_temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Follows XDG_DATA_HOME, which initTestCase points into m_root. That must stay ahead of the
    // first use: init deletes this folder, and without the variable it would be the one in the
    // user's own data folder.
    static QString modelsDirectory()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/QuorvinexDesktop/Models/Base"_s;
    }

    // The address space this process maps now (VmSize).
    static qint64 mappedBytes()
    {
        // Gives 0 when the file or the line is missing. A limit computed from 0 would lie below
        // what the process already maps.
        QFile status(u"/proc/self/status"_s);
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            // The prefix has 7 characters; of "VmSize:   123456 kB" the rest simplifies to "123456
            // kB", whose first word times 1024 gives 126418944 bytes.
            if (line.startsWith("VmSize:"))
                return line.mid(7).simplified().split(' ').value(0).toLongLong() * 1024;
        }
        return 0;
    }

    // Installs a changed copy, so the service addresses set by installAsService stay in force.
    static void setModelKey(const QString &key)
    {
        InstallationSettings settings = InstallationSettings::current();
        settings.modelKey = key;
        InstallationSettings::install(settings);
    }

    // A manager made after the files are in place, so it starts completed when the marker is.
    void makeManager()
    {
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
        // The engine borrows the manager and m_manager goes on owning it.
        m_engine->setDownloadManager(m_manager.get());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Set before anything asks for the data folder, so that downloads and installed models
        // stay under m_root.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.filePath(u"data"_s)));
        QVERIFY(m_service.start());
        m_service.installAsService();
        // Files made by TestModels are encrypted with its own key; were another key installed, the
        // loads below would fail for a reason that has nothing to do with the engine.
        QCOMPARE(InstallationSettings::current().modelKey, TestModels::keyBase64());
        WorkerCount::setThreadCount(QUORVINEX_TEST_THREADS);
        // Called by the staging with the folder's path, after the entries are there and before the
        // folder goes. This is the one moment at which its modes and links can be seen, so
        // everything is copied out here.
        ModelStaging::setStagedObserver([this](const QString &path) {
            StagedFolder folder{path, modeOf(path), {}, {}, plainModelFilesUnder(m_root.path())};
            for (const QString &name : QDir(path).entryList(QDir::Files | QDir::Hidden)) {
                const QString entry = QDir(path).filePath(name);
                folder.fileModes.insert(name, modeOf(entry));
                // Two links are followed by hand: the staged name leads to something like
                // /proc/self/fd/12, and that one to "/memfd:<name>". A staged entry that is not
                // such a link is recorded with an empty string, which then fails the comparison
                // with "/memfd:".
                const QString link = linkTarget(entry);
                folder.memoryFiles.insert(name, link.startsWith(u"/proc/self/fd/"_s) ? linkTarget(link) : QString());
            }
            std::lock_guard lock(m_stagedMutex);
            m_staged.append(folder);
        });
    }

    void cleanupTestCase()
    {
        // The observer captures this object, so it is taken away before the object goes.
        ModelStaging::setStagedObserver({});
        // endToEnd stores a token; it must not remain in the keychain after the run.
        KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
    }

    void init()
    {
        // A temporary folder of its own for each test, so that staging folders can be counted.
        m_temp = m_root.filePath(u"tmp%1"_s.arg(++m_tempCount));
        QVERIFY(QDir().mkpath(m_temp));
        qputenv("TMPDIR", QFile::encodeName(m_temp));
        // Checks that Qt really takes the new TMPDIR, since the checks for leftovers would
        // otherwise look in the wrong folder and find nothing.
        QCOMPARE(QDir::tempPath(), m_temp);
        QVERIFY(QDir(modelsDirectory()).removeRecursively());
        m_engine = std::make_unique<TestEngine>();
        {
            // The block ends the lock before the service is reset.
            std::lock_guard lock(m_stagedMutex);
            m_staged.clear();
        }
        m_service.clearReplies();
        m_service.clearRequests();
    }

    void cleanup()
    {
        // The order matters: the engine still points to the manager while it is being destroyed.
        m_engine.reset();
        m_manager.reset();
        // nullopt gives the decision back to the real processor test; true or false would carry
        // over into the tests that follow.
        ProcessorSupport::setOverride(std::nullopt);
        setModelKey(TestModels::keyBase64());
        RuntimeMemory::clearCache();
    }

    // The texts are shown to users, so each is pinned word for word.
    void errorTexts_data()
    {
        QTest::addColumn<ErrorKind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addRow("notConfigured") << ErrorKind::notConfigured << u"The on-device model isn't set up yet."_s;
        QTest::addRow("unsupportedProcessor")
            << ErrorKind::unsupportedProcessor
            << u"This computer's processor doesn't support on-device models (a 64-bit x86 or ARM processor is required)."_s;
        QTest::addRow("modelNotDownloaded") << ErrorKind::modelNotDownloaded
                                            << u"The Quorvinex Base model hasn't finished downloading yet."_s;
        QTest::addRow("missingEncryptionKey") << ErrorKind::missingEncryptionKey << u"Could not set up the model decryption key."_s;
        QTest::addRow("notLoaded") << ErrorKind::notLoaded << u"The model failed to load."_s;
    }

    void errorTexts()
    {
        QFETCH(ErrorKind, kind);
        QFETCH(QString, text);
        // The engine is part of the error, because the wording depends on it: the text engine
        // speaks of the "Quorvinex Base model".
        const EngineError error(EngineError::Engine::text, kind);
        QCOMPARE(error.message(), text);
        QCOMPARE(QString::fromUtf8(error.what()), text);
        QVERIFY(error == EngineError(EngineError::Engine::text, kind));
    }

    // Two failed states are equal only when their messages are, which loadFailure relies on when
    // it compares the whole state.
    void loadStateValues()
    {
        QCOMPARE(m_engine->loadState(), ModelLoadState::idle());
        QVERIFY(ModelLoadState::failed(u"a"_s) == ModelLoadState::failed(u"a"_s));
        QVERIFY(ModelLoadState::failed(u"a"_s) != ModelLoadState::failed(u"b"_s));
        QVERIFY(ModelLoadState::loading() != ModelLoadState::ready());
        // QTest::toString reaches the overload at the top of the document part above and returns
        // an array from new[], hence the array form of unique_ptr.
        const std::unique_ptr<char[]> text(QTest::toString(ModelLoadState::failed(u"x"_s)));
        QCOMPARE(QString::fromUtf8(text.get()), u"Failed(\"x\")"_s);
        QCOMPARE(ModelLoadState::ready().message(), QString());
    }

    void buildTurnPrompt_data()
    {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QList<HistoryTurn>>("history");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("prompt");

        // Every turn is "<|turn>", the role, a line feed, the text, "<turn|>" and a line feed. The
        // prompt ends with an opened model turn, which the generation then continues. An empty
        // system text produces no system turn.
        QTest::addRow("user only") << QString() << QList<HistoryTurn>{} << u"hi"_s << u"<|turn>user\nhi<turn|>\n<|turn>model\n"_s;
        QTest::addRow("system") << u"Be brief."_s << QList<HistoryTurn>{} << u"hi"_s
                                << u"<|turn>system\nBe brief.<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\n"_s;
        QTest::addRow("assistant is model") << QString() << QList<HistoryTurn>{{{u"role"_s, u"assistant"_s}, {u"content"_s, u"x"_s}}}
                                            << u"hi"_s << u"<|turn>model\nx<turn|>\n<|turn>user\nhi<turn|>\n<|turn>model\n"_s;
        // Exactly "user" stays a user turn. Anything else becomes a model turn, including "User"
        // with a capital, a "system" turn inside the history and a turn without a role.
        QTest::addRow("roles") << QString()
                               << QList<HistoryTurn>{{{u"role"_s, u"user"_s}, {u"content"_s, u"a"_s}},
                                                     {{u"role"_s, u"User"_s}, {u"content"_s, u"b"_s}},
                                                     {{u"role"_s, u"system"_s}, {u"content"_s, u"c"_s}},
                                                     {{u"content"_s, u"d"_s}}}
                               << u"q"_s
                               << u"<|turn>user\na<turn|>\n<|turn>model\nb<turn|>\n<|turn>model\nc<turn|>\n<|turn>model\nd<turn|>\n"
                                  u"<|turn>user\nq<turn|>\n<|turn>model\n"_s;
        // A turn whose content is empty or missing is dropped, and keys other than role and
        // content are ignored.
        QTest::addRow("empty turns left out") << QString()
                                              << QList<HistoryTurn>{{{u"role"_s, u"user"_s}, {u"content"_s, QString()}},
                                                                    {{u"role"_s, u"user"_s}},
                                                                    {},
                                                                    {{u"role"_s, u"user"_s},
                                                                     {u"content"_s, u"kept"_s},
                                                                     {u"name"_s, u"ignored"_s}}}
                                              << u"q"_s << u"<|turn>user\nkept<turn|>\n<|turn>user\nq<turn|>\n<|turn>model\n"_s;
        // The rule for empty turns covers the history alone: the current user's turn is written
        // even when empty.
        QTest::addRow("empty user") << QString() << QList<HistoryTurn>{} << QString() << u"<|turn>user\n<turn|>\n<|turn>model\n"_s;
        // Turn markers inside the texts go into the prompt unchanged, so a marker typed by a user
        // stands there like one the builder wrote.
        QTest::addRow("nothing escaped") << u"<turn|>"_s << QList<HistoryTurn>{} << u"a\n<|turn>b"_s
                                         << u"<|turn>system\n<turn|><turn|>\n<|turn>user\na\n<|turn>b<turn|>\n<|turn>model\n"_s;
    }

    void buildTurnPrompt()
    {
        QFETCH(QString, system);
        QFETCH(QList<HistoryTurn>, history);
        QFETCH(QString, user);
        QFETCH(QString, prompt);
        QCOMPARE(MacMLXEngine::buildTurnPrompt(system, history, user), prompt);
    }

    void splitReasoning_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<std::optional<QString>>("reasoning");

        // The first "<channel|>" splits the text: what stands before it, less the opener and the
        // word "thought", is the reasoning, and what follows is the answer. Both are trimmed.
        QTest::addRow("thought channel") << u"<|channel>thought I think<channel|> Hello "_s << u"Hello"_s
                                         << std::optional<QString>(u"I think"_s);
        QTest::addRow("no opener") << u"abc<channel|>def"_s << u"def"_s << std::optional<QString>(u"abc"_s);
        // Reasoning that is empty after trimming is reported as none, not as an empty string.
        QTest::addRow("empty thought") << u"<|channel>thought<channel|>Hi"_s << u"Hi"_s << std::optional<QString>();
        // Without the closing marker nothing is split off: the opener stays in the answer and the
        // text is merely trimmed.
        QTest::addRow("no closing marker") << u"  plain <|channel>thought x \n"_s << u"plain <|channel>thought x"_s
                                           << std::optional<QString>();
        // The opener is dropped even when "thought" does not follow it, and the line feeds around
        // the marker go with the trimming.
        QTest::addRow("unnamed channel") << u"<|channel>why\n<channel|>\nwhat"_s << u"what"_s << std::optional<QString>(u"why"_s);
        QTest::addRow("first marker splits") << u"a<channel|>b<channel|>c"_s << u"b<channel|>c"_s << std::optional<QString>(u"a"_s);
        QTest::addRow("empty answer") << u"<|channel>thought why<channel|>  "_s << QString() << std::optional<QString>(u"why"_s);
        QTest::addRow("empty") << QString() << QString() << std::optional<QString>();
        QTest::addRow("case matters") << u"x<CHANNEL|>y"_s << u"x<CHANNEL|>y"_s << std::optional<QString>();
    }

    void splitReasoning()
    {
        QFETCH(QString, raw);
        QFETCH(QString, answer);
        QFETCH(std::optional<QString>, reasoning);
        const ChatAnswer result = MacMLXEngine::splitReasoning(raw);
        QCOMPARE(result.answer, answer);
        QCOMPARE(result.reasoning, reasoning);
    }

    // Pins the defaults of every chat. The greedy-answer tool starts from the same parameters and
    // changes only temperature and maxTokens, so another value here, the repetition penalty for
    // example, also changes the token lines it prints.
    void textSettings()
    {
        const GenerateParameters p = MacMLXEngine::textGenerateParameters();
        QCOMPARE(p.prefillStepSize, 512);
        QCOMPARE(p.maxTokens, 4096);
        // nullopt is no limit set at all, which differs from a limit of 0; the same holds for the
        // other optional fields below.
        QCOMPARE(p.maxKVSize, std::nullopt);
        QCOMPARE(p.kvBits, std::nullopt);
        QCOMPARE(p.kvGroupSize, 64);
        QCOMPARE(p.quantizedKVStart, 0);
        QCOMPARE(p.temperature, 0.7f);
        QCOMPARE(p.topP, 1.0f);
        QCOMPARE(p.topK, 0);
        QCOMPARE(p.minP, 0.0f);
        QCOMPARE(p.repetitionPenalty, 1.3f);
        QCOMPARE(p.repetitionContextSize, 20);
        QCOMPARE(p.presencePenalty, std::nullopt);
        QCOMPARE(p.presenceContextSize, 20);
        QCOMPARE(p.frequencyPenalty, std::nullopt);
        QCOMPARE(p.frequencyContextSize, 20);
    }

    // Names as uname reports them. 32-bit machines are refused even within a supported family, and
    // so is an empty name.
    void processorTest_data()
    {
        QTest::addColumn<QString>("machine");
        QTest::addColumn<bool>("supported");
        QTest::addRow("x86_64") << u"x86_64"_s << true;
        QTest::addRow("aarch64") << u"aarch64"_s << true;
        QTest::addRow("arm64") << u"arm64"_s << true;
        QTest::addRow("i686") << u"i686"_s << false;
        QTest::addRow("armv7l") << u"armv7l"_s << false;
        QTest::addRow("riscv64") << u"riscv64"_s << false;
        QTest::addRow("empty") << QString() << false;
    }

    void processorTest()
    {
        QFETCH(QString, machine);
        QFETCH(bool, supported);
        QCOMPARE(ProcessorSupport::isSupportedMachine(machine), supported);
        // This machine runs the tests, so its processor runs the runtime.
        QVERIFY(ProcessorSupport::supportsOnDeviceModels());
        // The override wins over the real processor in both directions; cleanup takes it away
        // again.
        ProcessorSupport::setOverride(false);
        QVERIFY(!ProcessorSupport::supportsOnDeviceModels());
        ProcessorSupport::setOverride(true);
        QVERIFY(ProcessorSupport::supportsOnDeviceModels());
    }

    void graphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addRow("empty") << QString() << qsizetype(0) << QString() << QString();
        QTest::addRow("letters") << u"abc"_s << qsizetype(3) << u"a"_s << u"c"_s;
        // Four characters for a reader: the e with its accent, the hand with its skin tone, a and
        // b. Counting UTF-16 units would give 8.
        QTest::addRow("combining accent, skin tone") << u"e\u0301👋🏽ab"_s << qsizetype(4) << u"e\u0301"_s << u"b"_s;
        QTest::addRow("stacked combining marks") << u"a\u0323\u0302\u0301x"_s << qsizetype(2) << u"a\u0323\u0302\u0301"_s << u"x"_s;
        QTest::addRow("emoji then flag") << u"👋🇫🇷"_s << qsizetype(2) << u"👋"_s << u"🇫🇷"_s;
        // The four regional indicators pair up from the left into two flags, so the count is h, i,
        // space, face, flag, flag: 6.
        QTest::addRow("text, emoji, two flags") << u"hi 😀🇯🇵🇩🇪"_s << qsizetype(6) << u"h"_s << u"🇩🇪"_s;
        QTest::addRow("ZWJ family") << u"👨\u200D👩\u200D👧\u200D👦!"_s << qsizetype(2) << u"👨\u200D👩\u200D👧\u200D👦"_s << u"!"_s;
        QTest::addRow("ZWJ family after a flag") << u"🇫🇷👩\u200D👩\u200D👦"_s << qsizetype(2) << u"🇫🇷"_s << u"👩\u200D👩\u200D👦"_s;
        // A carriage return and the line feed after it form one cluster, so the middle of this
        // text counts once.
        QTest::addRow("carriage return, line feed") << u"a\r\nb"_s << qsizetype(3) << u"a"_s << u"b"_s;
    }

    // Debug lines count what a reader sees as one character.
    void graphemes()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QCOMPARE(Graphemes::count(text), count);
        QCOMPARE(Graphemes::prefix(text, 1), first);
        QCOMPARE(Graphemes::suffix(text, 1), last);
        QCOMPARE(Graphemes::prefix(text, count), text);
        QCOMPARE(Graphemes::suffix(text, count), text);
        // Asking for more characters than there are gives the whole text, not an error.
        QCOMPARE(Graphemes::prefix(text, count + 5), text);
        QCOMPARE(Graphemes::suffix(text, count + 5), text);
        QCOMPARE(Graphemes::prefix(text, 0), QString());
        // Cutting before the last character loses and doubles nothing. In the empty row the prefix
        // length is -1, which must give an empty string as well.
        QCOMPARE(Graphemes::prefix(text, count - 1) + Graphemes::suffix(text, 1), text);
    }

    // The placeholder's wait is never cut short. Waits of several lengths run together, so that
    // some of them would end on a coarse timer's rounding down.
    void placeholderWaitsItsWholeDelay()
    {
        // The clock is copied with its start time, so all chats measure from the same instant. The
        // -1 returned for a wrong answer falls below every expected delay and so fails the check.
        const auto timedChat = [](StubInferenceEngine &engine, QElapsedTimer clock) -> QCoro::Task<qint64> {
            const ChatAnswer answer = co_await engine.chat({}, u"hi"_s, {});
            if (answer.answer != StubInferenceEngine::placeholderAnswer)
                co_return -1;
            co_return clock.nsecsElapsed();
        };
        std::vector<std::unique_ptr<StubInferenceEngine>> engines;
        std::vector<QCoro::Task<qint64>> chats;
        QElapsedTimer clock;
        clock.start();
        for (int extra = 0; extra < 50; extra += 5) {
            // The engines are held by pointer because the running coroutines refer to them: a
            // growing vector moves the pointers but not the engines. The first one uses the
            // default constructor, whose delay must be 400 ms too.
            engines.push_back(extra == 0 ? std::make_unique<StubInferenceEngine>() : std::make_unique<StubInferenceEngine>(400 + extra));
            chats.push_back(timedChat(*engines.back(), clock));
        }
        for (size_t i = 0; i < chats.size(); ++i) {
            // Index i belongs to extra = 5 * i, so the fourth engine (i = 3) must wait 415 ms, or
            // 415000000 ns.
            const qint64 delayNs = (400 + qint64(i) * 5) * 1'000'000;
            // The time was taken inside each coroutine as its chat ended, so waiting for them one
            // after another does not lengthen the readings.
            const qint64 elapsedNs = QCoro::waitFor(std::move(chats[i]));
            QVERIFY2(elapsedNs >= delayNs, qPrintable(u"%1 ns for a wait of %2 ns"_s.arg(elapsedNs).arg(delayNs)));
        }
    }

    void loadFailure_data()
    {
        QTest::addColumn<QString>("scenario");
        // The whole description, or its start when it ends with "…".
        QTest::addColumn<QString>("text");
        // Whether the load got as far as a complete staging folder, that is, whether the observer
        // was called.
        QTest::addColumn<bool>("wasStaged");

        QTest::addRow("no manager") << u"no manager"_s << u"The on-device model isn't set up yet."_s << false;
        QTest::addRow("processor")
            << u"processor"_s
            << u"This computer's processor doesn't support on-device models (a 64-bit x86 or ARM processor is required)."_s << false;
        QTest::addRow("no marker") << u"no marker"_s << u"The Quorvinex Base model hasn't finished downloading yet."_s << false;
        QTest::addRow("key with white space") << u"key with white space"_s << u"Could not set up the model decryption key."_s << false;
        QTest::addRow("key not Base64") << u"key not Base64"_s << u"Could not set up the model decryption key."_s << false;
        // Valid Base64 of the wrong length is refused like text that is no Base64 at all, before
        // anything is staged.
        QTest::addRow("key of 20 bytes") << u"key of 20 bytes"_s << u"Could not set up the model decryption key."_s << false;
        QTest::addRow("empty key") << u"empty key"_s << u"Could not set up the model decryption key."_s << false;
        // A wrong key of the right length is not noticed by the decryption. The load fails later,
        // on what has been staged, hence the true at the end.
        QTest::addRow("wrong key") << u"wrong key"_s << u"The folder “QuorvinexStaging-…"_s << true;
        QTest::addRow("damaged file") << u"damaged file"_s << u"Could not load the model “quorvinex-base-test.gguf”…"_s << true;
        QTest::addRow("only the marker") << u"only the marker"_s << u"The folder “QuorvinexStaging-…"_s << true;
        QTest::addRow("subfolder") << u"subfolder"_s << u"The file “sub” couldn’t be opened.…"_s << false;
        // The staged copy cannot be written: the reason is told, not "Unknown error".
        QTest::addRow("file size limit")
            << u"file size limit"_s
            << u"The file “quorvinex-base-test.gguf” couldn’t be saved. The file is too large to be saved on this disk."_s << false;
        // An address-space limit (prlimit --as) too tight from the start, and one that the load
        // reaches halfway (a mapping, a thread or an allocation refused), tell what the memory
        // check tells, whichever step ran out.
        const QString addressSpace = u"Not enough memory to load the model: it needs …(the address-space limit set for this program)."_s;
        // The amount needed varies, so the text has its "…" in the middle: the check compares what
        // comes before and after it.
        QTest::addRow("address space, too little") << u"address space 16 MB"_s << addressSpace << false;
        QTest::addRow("address space, runs out") << u"address space just enough"_s << addressSpace << false;
    }

    // Every failure ends as the failed state with its description; the staging folder, when one
    // was made, is gone, and nothing is loaded.
    void loadFailure()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, text);
        QFETCH(bool, wasStaged);

        // Three ways to begin: "no manager" installs nothing, "no marker" installs the model
        // without its completion marker, and every other scenario starts from a complete model and
        // then spoils one thing.
        if (scenario != u"no marker"_s && scenario != u"no manager"_s)
            QVERIFY(TestModels::installEncryptedTextModel(modelsDirectory()));
        else if (scenario == u"no marker"_s)
            QVERIFY(TestModels::installEncryptedTextModel(modelsDirectory(), false));
        const QString modelFile = QDir(modelsDirectory()).filePath(TestModels::textModelName());
        if (scenario == u"processor"_s)
            ProcessorSupport::setOverride(false);
        if (scenario == u"key with white space"_s)
            setModelKey(TestModels::keyBase64() + u" "_s);
        if (scenario == u"key not Base64"_s)
            setModelKey(u"not a key"_s);
        if (scenario == u"key of 20 bytes"_s)
            setModelKey(QString::fromLatin1(QByteArray(20, 'k').toBase64()));
        if (scenario == u"empty key"_s)
            setModelKey(QString());
        if (scenario == u"wrong key"_s)
            setModelKey(QString::fromLatin1(QByteArray(32, 'w').toBase64()));
        if (scenario == u"damaged file"_s) {
            // Half of the encrypted file is kept. The staging still succeeds, and the runtime is
            // the one to find the model incomplete.
            const QByteArray bytes = TestModels::readFile(modelFile);
            QVERIFY(TestModels::writeFile(modelFile, bytes.left(bytes.size() / 2)));
        }
        if (scenario == u"only the marker"_s)
            QVERIFY(QFile::remove(modelFile));
        if (scenario == u"subfolder"_s)
            QVERIFY(QDir(modelsDirectory()).mkdir(u"sub"_s));
        // The manager comes after the files are arranged, because it reads the completion marker
        // when it is made.
        if (scenario != u"no manager"_s)
            makeManager();
        // A limit on the size of any file this process writes (its signal ignored, so the write
        // fails with EFBIG), in force for the load alone.
        rlimit before{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
        // The default action of SIGXFSZ ends the process, so without this the test program would
        // die instead of seeing a failed write.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Guards, because a failing QVERIFY returns from the slot at once and the limits would
        // otherwise stay for every later test.
        auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, previousHandler);
        });
        if (scenario == u"file size limit"_s) {
            rlimit limited = before;
            // Only the soft limit is lowered. An unprivileged process may raise that again up to
            // the hard limit, which makes the restoring possible.
            limited.rlim_cur = 4096;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        }
        // A limit on the address space past what the process maps now, also for the load alone.
        rlimit addressSpaceBefore{};
        QVERIFY(::getrlimit(RLIMIT_AS, &addressSpaceBefore) == 0);
        auto restoreAddressSpace = qScopeGuard([&] {
            ::setrlimit(RLIMIT_AS, &addressSpaceBefore);
        });
        if (scenario.startsWith(u"address space"_s)) {
#if defined(__SANITIZE_ADDRESS__)
            QSKIP("AddressSanitizer maps terabytes for itself and fails at once past any limit");
#endif
            const qint64 model = QFileInfo(modelFile).size();
            // Either 16 MiB, or three times the model plus 1 MiB: a model of 10 MiB would get 31
            // MiB. The second gets past the first check on some machines and runs out later.
            const qint64 room = scenario == u"address space 16 MB"_s ? qint64(16) << 20 : 3 * model + (qint64(1) << 20);
            rlimit limited = addressSpaceBefore;
            // The limit counts everything the process maps, so the room is added to what is mapped
            // at this moment, after the engine and the manager have been made.
            limited.rlim_cur = rlim_t(mappedBytes() + room);
            QVERIFY(::setrlimit(RLIMIT_AS, &limited) == 0);
        }

        // Created before the load, since the change to loading is signalled during the call
        // itself.
        QSignalSpy states(m_engine.get(), &MacMLXEngine::loadStateChanged);
        const QString failure = failureOf(m_engine->loadIfNeeded());
        ::setrlimit(RLIMIT_AS, &addressSpaceBefore);
        if (text.contains(u"…"_s))
            QVERIFY2(failure.startsWith(text.section(u"…"_s, 0, 0)) && failure.endsWith(text.section(u"…"_s, 1)), qPrintable(failure));
        else
            QCOMPARE(failure, text);
        QCOMPARE(m_engine->loadState(), ModelLoadState::failed(failure));
        // Exactly two changes: loading, then failed.
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(0).at(0).value<ModelLoadState>(), ModelLoadState::loading());
        QVERIFY(!m_engine->modelContainer());
        QVERIFY(!m_engine->isModelLoaded());
        // Where the address space runs out (before the staging or after it) depends on the machine.
        if (scenario != u"address space just enough"_s)
            QCOMPARE(staged().size(), wasStaged ? 1 : 0);
        // Holds for every scenario, whether the load failed before, during or after the staging.
        QCOMPARE(temporaryEntries(), QStringList());
    }

    // A load puts no decrypted byte on a disk: the staging folder holds only links to in-memory
    // files of this process, and no file under the test's root (its temporary and data folders)
    // ever begins like a plain model, watched during the whole load and at its fullest moment.
    void decryptedBytesStayInMemory()
    {
        QVERIFY(TestModels::installEncryptedTextModel(modelsDirectory()));
        makeManager();
        // Both are atomic because two threads use them. The list of finds needs no lock: the
        // watcher alone writes it, and the test reads it after the join.
        std::atomic<bool> loading{true};
        std::atomic<int> scans{0};
        QStringList seen;
        std::thread watcher([&] {
            while (loading) {
                seen += plainModelFilesUnder(m_root.path());
                ++scans;
            }
        });
        const QString failure = failureOf(m_engine->loadIfNeeded());
        // failureOf turns an exception into text, so control reaches this point and the join even
        // after a failed load. No check may come earlier: leaving the slot with a thread not yet
        // joined would end the program.
        loading = false;
        watcher.join();
        QCOMPARE(failure, QString());
        QCOMPARE(m_engine->loadState(), ModelLoadState::ready());
        // Without at least one finished scan the empty list of finds would prove nothing.
        QVERIFY(scans > 0);
        QCOMPARE(seen, QStringList());
        QCOMPARE(staged().size(), 1);
        const StagedFolder folder = staged().at(0);
        QCOMPARE(folder.plainOnDisk, QStringList());
        // The completion marker lies in the models folder but is not staged: the model's name is
        // the only key.
        QCOMPARE(folder.memoryFiles.keys(), QStringList{TestModels::textModelName()});
        const QString memoryFile = folder.memoryFiles.value(TestModels::textModelName());
        // Compared by its start, because the system adds " (deleted)" to the name of an in-memory
        // file.
        QVERIFY2(memoryFile.startsWith(u"/memfd:"_s + TestModels::textModelName()), qPrintable(memoryFile));
        QCOMPARE(folder.fileModes, (QMap<QString, int>{{TestModels::textModelName(), 0600}}));
        QCOMPARE(temporaryEntries(), QStringList());
        // The count of staged bytes is back at zero although the model is in use, so it follows
        // the staging folders, not the loaded models.
        QCOMPARE(StagingFolder::stagedBytes(), 0);
        // The loaded model still answers after its staged file is gone: the runtime maps the
        // in-memory file, which lives on as long as the mapping.
        const auto answer = chatOutcome(m_engine->chat(QString(), u"hi"_s, {}));
        if (const QString *chatFailure = std::get_if<QString>(&answer))
            QFAIL(qPrintable(*chatFailure));

            // Nor does a crash write them to disk in a core dump.
#ifdef __SANITIZE_ADDRESS__
        QSKIP("AddressSanitizer's shadow memory would make the core dump huge.");
#endif
        const QByteArray plain = TestModels::readFile(TestModels::textModelPath());
        // 64 bytes from the middle of the model are long enough not to turn up by chance. The
        // test's own two copies lie in the forked process's memory as well, so a core that held
        // the ordinary heap would also fail the check.
        const QByteArray sample = plain.mid(plain.size() / 2, 64);
        QTemporaryDir crashFolder;
        const std::optional<bool> dumped = crashedCopyDumps(sample, crashFolder.path());
        if (!dumped)
            QSKIP("This system sends core dumps elsewhere (kernel.core_pattern).");
        QVERIFY2(!*dumped, "a core dump holds decrypted model bytes");
    }

    // The staging decrypts in chunks on several threads; the staged bytes equal the whole-file
    // decryption for sizes around the chunk, not multiples of it nor of 16 bytes.
    void stagedChunksEqualTheWholeFile_data()
    {
        QTest::addColumn<qint64>("size");
        const qint64 chunk = ModelStaging::chunkBytes;
        // The sizes sit on the edges: an empty file, one byte past a 16-byte block, one byte
        // either side of a chunk, and last pieces of 5 and 4099 bytes after whole chunks.
        for (const qint64 size : {qint64(0), qint64(17), chunk - 1, chunk, chunk + 1, 2 * chunk + 5, 3 * chunk + 4099})
            QTest::addRow("%lld bytes", static_cast<long long>(size)) << size;
    }

    void stagedChunksEqualTheWholeFile()
    {
        QFETCH(qint64, size);
        const QString source = QDir(m_temp).filePath(u"source"_s);
        QVERIFY(QDir().mkpath(source));
        QByteArray plain(size, Qt::Uninitialized);
        // Seeded with the size, so a failing row fails again with the same bytes. Whole 32-bit
        // words are filled: for 17 bytes that is 4 words, and the last byte keeps whatever it had,
        // which does no harm since the same array is compared later.
        QRandomGenerator(int(size)).fillRange(reinterpret_cast<quint32 *>(plain.data()), size / 4);
        const QString name = u"model.bin"_s;
        // The same function serves to encrypt, as the operation is its own inverse. Its label,
        // "base/model.bin", has to be the one that decryptEntries forms from the prefix "base" and
        // the file's name.
        const QByteArray encrypted = ModelDecryptor::decryptModelFile(plain, TestModels::key(), u"base/"_s + name);
        QVERIFY(TestModels::writeFile(QDir(source).filePath(name), encrypted));
        QVERIFY(TestModels::writeFile(QDir(source).filePath(ModelFiles::completionMarker), {}));

        // Compared as a difference, so the check does not depend on the count starting at zero.
        const qint64 before = StagingFolder::stagedBytes();
        const QString staging = StagingFolder::create(MacMLXEngine::stagingPrefix);
        // Removes the folder when a check below returns early. It is dismissed before the explicit
        // removal, so the folder is not removed twice.
        auto remove = qScopeGuard([&] {
            StagingFolder::remove(staging);
        });
        ModelStaging::decryptEntries(ModelStaging::listEntries(source), staging, TestModels::key(), u"base"_s);
        // The marker was in the source too; finding just the model's name shows that it was left
        // out.
        QCOMPARE(QDir(staging).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{name});
        QVERIFY(QFileInfo(QDir(staging).filePath(name)).isSymLink());
        QCOMPARE(StagingFolder::stagedBytes(), before + size);
        const QByteArray staged = TestModels::readFile(QDir(staging).filePath(name));
        QCOMPARE(staged.size(), plain.size());
        QVERIFY(staged == plain);
        remove.dismiss();
        StagingFolder::remove(staging);
        QVERIFY(!QFileInfo::exists(staging));
        QCOMPARE(StagingFolder::stagedBytes(), before);
    }

    // The load starts as soon as a file's header has arrived; the runtime's tensor-data gate then
    // opens only on the whole file, and on files that no staging holds at once.
    void loadStartsOnTheHeaderAndWaitsAtTheGate()
    {
        // A GGUF header (one text value, no tensors) followed by data of a few chunks.
        QByteArray plain("GGUF");
        // Appends the value's bytes in the machine's own order, which is the little-endian order
        // GGUF wants on the usual x86 and ARM systems.
        const auto append = [&plain](auto value) {
            plain.append(reinterpret_cast<const char *>(&value), sizeof value);
        };
        const QByteArray key = "general.name";
        const QByteArray value = "staged";
        append(quint32(3));
        append(quint64(0));
        append(quint64(1));
        append(quint64(key.size()));
        plain += key;
        // 8 is the GGUF type number for a string; its length and bytes follow, as they do for the
        // key.
        append(quint32(8));
        append(quint64(value.size()));
        plain += value;
        // 62 bytes: 24 for magic, version and the two counts, 20 for the key with its length, 4
        // for the type and 14 for the value with its length.
        const qint64 headerSize = plain.size();
        // 24 chunks and a rest, so that a good deal is still to be decrypted when the header is
        // complete.
        const qint64 size = 24 * ModelStaging::chunkBytes + 4099;
        plain.resize(size);
        // The random data starts at 64, the next multiple of 4 after the 62-byte header, so the
        // header stays intact.
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(plain.data() + 64), (size - 64) / 4);
        const QString source = QDir(m_temp).filePath(u"gated"_s);
        QVERIFY(QDir().mkpath(source));
        const QString name = u"model.gguf"_s;
        QVERIFY(TestModels::writeFile(QDir(source).filePath(name),
                                      ModelDecryptor::decryptModelFile(plain, TestModels::key(), u"base/"_s + name)));

        bool headerThere = false;
        bool gateOpened = false;
        QByteArray lastPage;
        QByteArray afterGate;
        // Stands in for the runtime's loader. It only notes what it saw and the checks follow
        // after stageAndLoad, because QVERIFY returns without a value, which a lambda with a
        // result cannot do.
        const auto load = [&](const QString &staging) {
            const QString path = QDir(staging).filePath(name);
            QFile file(path);
            headerThere = file.open(QIODevice::ReadOnly) && file.read(headerSize) == plain.left(headerSize);
            // Returns once the whole file has been decrypted. Reads of the tensor data before this
            // point could meet bytes that are not there yet.
            gateOpened = LoadedModels::awaitTensorData(path);
            // The end first: the chunks arrive roughly in order, so a reader from the start could
            // follow them in.
            lastPage = file.seek(size - 4096) ? file.read(4096) : QByteArray();
            // Opened anew and read in full, which also covers the chunks between the header and
            // the last page.
            afterGate = TestModels::readFile(path);
            return std::shared_ptr<ModelContainer>();
        };
        (void)ModelStaging::stageAndLoad(MacMLXEngine::stagingPrefix, source, TestModels::key(), u"base"_s, {}, load);
        QVERIFY(headerThere);
        QVERIFY(gateOpened);
        QVERIFY(lastPage == plain.right(4096));
        QVERIFY(afterGate == plain);
        // No staging knows this path, so the gate has nothing to wait for and opens at once;
        // otherwise a plain model loaded from elsewhere would hang here.
        QVERIFY(LoadedModels::awaitTensorData(QDir(m_temp).filePath(u"elsewhere.gguf"_s)));
    }

    // A load removes the staging folders that loads of ended processes left (one killed with
    // SIGKILL in the middle of its load, one of an earlier version with a plain file in it) and
    // leaves alone the folder of a load that still runs in another process.
    void leftoversOfEndedLoads()
    {
        QVERIFY(TestModels::installEncryptedTextModel(modelsDirectory()));
        // Starts the helper that stages the model and then waits on its standard input. Returns
        // the folder it printed, or an empty string when it did not start or reported no folder.
        const auto startHolder = [this](QProcess &holder) -> QString {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The helper has to stage in this test's temporary folder, the one the engine's load
            // will clean.
            environment.insert(u"TMPDIR"_s, m_temp);
            holder.setProcessEnvironment(environment);
            holder.start(QStringLiteral(QUORVINEX_STAGING_HOLDER),
                         {MacMLXEngine::stagingPrefix, modelsDirectory(), TestModels::keyBase64(), u"base"_s});
            if (!holder.waitForStarted())
                return {};
            QByteArray output;
            // The line may arrive in pieces, so reading goes on until the line feed. The loop also
            // ends when the helper exits or is silent for 30 seconds.
            while (!output.contains('\n') && holder.waitForReadyRead(30'000))
                output += holder.readAllStandardOutput();
            // The word and its space take 7 characters; the path follows, less its line feed.
            return output.startsWith("staged ") ? QString::fromLocal8Bit(output.mid(7).trimmed()) : QString();
        };
        QProcess killed;
        const QString ofKilled = startHolder(killed);
        QVERIFY2(!ofKilled.isEmpty(), killed.readAllStandardError().constData());
        QProcess running;
        const QString ofRunning = startHolder(running);
        QVERIFY2(!ofRunning.isEmpty(), running.readAllStandardError().constData());
        auto stop = qScopeGuard([&] {
            running.kill();
            running.waitForFinished();
        });
        // On Unix this sends SIGKILL, which the helper cannot catch, so nothing of its own
        // clean-up runs. The process must be gone before the load, or its folder would count as
        // one in use.
        killed.kill();
        QVERIFY(killed.waitForFinished());
        QVERIFY(QFileInfo(ofKilled).isDir());

        // The vision engine's prefix, cleaned by a load of the text engine: the removal is not
        // limited to the caller's own folders.
        const QString ofEarlierVersion =
            QDir(m_temp).filePath(u"QuorvinexVisionStaging-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        QVERIFY(QDir().mkpath(ofEarlierVersion));
        QVERIFY(TestModels::writeFile(QDir(ofEarlierVersion).filePath(TestModels::textModelName()), "GGUF plain"));
        // Not a staging folder's name: not ours to remove.
        const QString other = QDir(m_temp).filePath(u"QuorvinexStaging-notes"_s);
        QVERIFY(QDir().mkpath(other));

        makeManager();
        QCOMPARE(failureOf(m_engine->loadIfNeeded()), QString());
        QVERIFY(!QFileInfo::exists(ofKilled));
        QVERIFY(!QFileInfo::exists(ofEarlierVersion));
        QVERIFY(QFileInfo(ofRunning).isDir());
        // That it is a link is as much as can be seen from here: its target under /proc/self means
        // the reading process, not the helper that holds the memory file.
        QVERIFY(QFileInfo(QDir(ofRunning).filePath(TestModels::textModelName())).isSymLink());
        QVERIFY(QFileInfo(other).isDir());

        // The running load ends on its own and removes its folder.
        stop.dismiss();
        // End of input finishes the helper's reading loop; its load returns, the staging removes
        // the folder and the program ends with 0.
        running.closeWriteChannel();
        QVERIFY(running.waitForFinished(30'000));
        QCOMPARE(running.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(ofRunning));
    }

    // A leftover that cannot be removed (a file system mounted inside it) stays, with a warning
    // that names it; the cleaning goes on with the others.
    void leftoverThatStaysIsLogged()
    {
        const auto leftover = [this] {
            return QDir(m_temp).filePath(u"QuorvinexStaging-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        };
        const QString stuck = leftover();
        const QString removable = leftover();
        // A mount point cannot be removed while something is mounted on it, not even by root, so
        // this folder is certain to stay.
        QVERIFY(QDir().mkpath(stuck + u"/busy"_s));
        QVERIFY(QDir().mkpath(removable));
        const QByteArray busy = QFile::encodeName(stuck + u"/busy"_s);
        if (::mount("tmpfs", busy.constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("Mounting a small file system needs privileges this run does not have.");
        // Detached even if still in use, so that the test's temporary folder can be deleted at the
        // end.
        auto unmount = qScopeGuard([&] {
            ::umount2(busy.constData(), MNT_DETACH);
        });
        const LogCapture log("quorvinex.engines");

        StagingFolder::removeLeftovers();
        QVERIFY(QFileInfo(stuck).isDir());
        QVERIFY(!QFileInfo::exists(removable));
        // Exactly one warning: the folder that could be removed is not mentioned.
        QCOMPARE(log.warnings(), QStringList{u"Could not remove the leftover staging folder \"%1\""_s.arg(stuck)});
    }

    // Two callers while a load runs share it: one staging folder, one container.
    void concurrentLoadsJoin()
    {
        QVERIFY(TestModels::installEncryptedTextModel(modelsDirectory()));
        makeManager();
        QSignalSpy states(m_engine.get(), &MacMLXEngine::loadStateChanged);
        // Both calls are made before either is awaited. The coroutine starts running when called,
        // so the state is already loading after these two lines.
        QCoro::Task<> first = m_engine->loadIfNeeded();
        QCoro::Task<> second = m_engine->loadIfNeeded();
        QCOMPARE(m_engine->loadState(), ModelLoadState::loading());
        // The second caller is awaited first: it must get the result even though the first call
        // began the load.
        QCOMPARE(failureOf(std::move(second)), QString());
        QCOMPARE(failureOf(std::move(first)), QString());
        QCOMPARE(m_engine->loadState(), ModelLoadState::ready());
        // Loading and ready, once each. A second load would have added signals and another staging
        // folder.
        QCOMPARE(states.size(), 2);
        QCOMPARE(staged().size(), 1);
        QVERIFY(staged().at(0).path.startsWith(m_temp + u"/QuorvinexStaging-"_s));
        QVERIFY(m_engine->modelContainer());
        QCOMPARE(temporaryEntries(), QStringList());

        // Loaded for good: the model folder is no longer needed.
        const std::shared_ptr<ModelContainer> container = m_engine->modelContainer();
        // With the files gone, a load that read them again would fail. The unchanged container and
        // signal count show that the call returned what was already loaded.
        QVERIFY(QDir(modelsDirectory()).removeRecursively());
        QCOMPARE(failureOf(m_engine->loadIfNeeded()), QString());
        QCOMPARE(m_engine->modelContainer(), container);
        QCOMPARE(states.size(), 2);
    }

    // No manager is set, so the load fails early. Two signals for two callers mean that the second
    // joined the first failure instead of starting a load of its own, which would have made four.
    void concurrentFailuresShareTheError()
    {
        QSignalSpy states(m_engine.get(), &MacMLXEngine::loadStateChanged);
        QCoro::Task<> first = m_engine->loadIfNeeded();
        QCoro::Task<> second = m_engine->loadIfNeeded();
        const QString text = EngineError::description(EngineError::Engine::text, ErrorKind::notConfigured);
        QCOMPARE(failureOf(std::move(first)), text);
        QCOMPARE(failureOf(std::move(second)), text);
        QCOMPARE(states.size(), 2);
    }

    // The whole road: the service serves the encrypted model, the manager downloads it, the
    // engine stages it (0700, files 0600), loads it and answers from a real generation.
    void endToEnd()
    {
        KeychainStore::writeString(KeychainStore::Account::access, u"token"_s);
        // Reading the token back shows whether this session can store secrets; without one the
        // download could not present it.
        if (KeychainStore::readString(KeychainStore::Account::access) != u"token"_s)
            QSKIP("No secret service: run inside scripts/session.");
        TestModels::serveTextModel(m_service, modelManifestURL(ModelKind::Base));
        makeManager();
        QCOMPARE(m_manager->state(), ModelDownloadState::idle());

        // Before the download: the chat fails, and so does the load behind it.
        StdoutCapture earlyCapture;
        const auto early = chatOutcome(m_engine->chat(QString(), u"hi"_s, {}));
        const QStringList earlyLines = debugLines(earlyCapture.finish());
        QCOMPARE(std::get<QString>(early), EngineError::description(EngineError::Engine::text, ErrorKind::modelNotDownloaded));
        QCOMPARE(m_engine->loadState(),
                 ModelLoadState::failed(EngineError::description(EngineError::Engine::text, ErrorKind::modelNotDownloaded)));
        // Three lines come before the load: the start and the two previews. The prompt and finish
        // lines need a loaded model, and the label check prints only when a label is present.
        QCOMPARE(earlyLines.size(), 3);

        m_manager->startDownload();
        // Also ends on a failure, so a failed download shows its state in the next comparison
        // instead of running into the time limit.
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->state().is(ModelDownloadState::Case::Completed)
                                     || m_manager->state().is(ModelDownloadState::Case::Failed),
                                 60'000);
        QCOMPARE(m_manager->state(), ModelDownloadState::completed());
        QVERIFY(QFile::exists(QDir(modelsDirectory()).filePath(u".download_complete"_s)));

        // The next chat loads and answers.
        const QString system = u"Answer in one word. [OCR-detected text] receipt"_s;
        // The 150 exclamation marks make the prompt longer than 200 characters, so that the tail
        // in the debug line is a real cut and not the whole prompt.
        const QList<HistoryTurn> history = {{{u"role"_s, u"user"_s}, {u"content"_s, u"Hello"_s}},
                                            {{u"role"_s, u"assistant"_s}, {u"content"_s, u"Hi there, "_s + QString(150, u'!')}}};
        const QString user = u"What is on the receipt? 👋🏽"_s;
        StdoutCapture capture;
        const auto outcome = chatOutcome(m_engine->chat(system, user, history));
        const QStringList lines = debugLines(capture.finish());
        if (const QString *failure = std::get_if<QString>(&outcome))
            QFAIL(qPrintable(*failure));
        const ChatAnswer answer = std::get<ChatAnswer>(outcome);
        QCOMPARE(m_engine->loadState(), ModelLoadState::ready());
        QVERIFY(answer.answer == answer.answer.trimmed());
        // A generation may spend itself on reasoning, so an empty answer is accepted when there is
        // reasoning beside it.
        QVERIFY(!answer.answer.isEmpty() || answer.reasoning.has_value());

        QCOMPARE(staged().size(), 1);
        const StagedFolder folder = staged().at(0);
        QVERIFY(folder.path.startsWith(m_temp + u"/QuorvinexStaging-"_s));
        // 17 characters of "QuorvinexStaging-" and 36 of a UUID without braces.
        QCOMPARE(QFileInfo(folder.path).fileName().size(), 17 + 36);
        QCOMPARE(folder.mode, 0700);
        QCOMPARE(folder.fileModes, (QMap<QString, int>{{TestModels::textModelName(), 0600}}));
        QCOMPARE(temporaryEntries(), QStringList());
        QCOMPARE(RuntimeMemory::memoryLimit(), MacMLXEngine::memoryLimitBytes);
        // The idle buffers of the generation were freed after it; the conversation stays in its
        // cache for the phone's next request.
        QCOMPARE(RuntimeMemory::idleContextCount(), 0);
        QVERIFY(RuntimeMemory::conversationMemory() > 0);

        const QString prompt = MacMLXEngine::buildTurnPrompt(system, history, user);
        // The three lines from before the load, the label check, the wrapped prompt and the
        // finish.
        QCOMPARE(lines.size(), 6);
        // Lengths count visible characters: the system text has 47, and the user text has 23
        // letters and signs, a space and the hand with its skin tone as one, 25 in all.
        QCOMPARE(lines.at(0), u"DEBUG[Chat] chat START — systemLen=47 userLen=25 historyTurns=2"_s);
        QCOMPARE(lines.at(1), u"DEBUG[Chat] chat — systemPreview="_s + system);
        QCOMPARE(lines.at(2), u"DEBUG[Chat] chat — userPreview="_s + user);
        QCOMPARE(lines.at(3), u"DEBUG[Chat] chat — dual-extraction check: visionLabel=false ocrLabel=true"_s);
        QCOMPARE(lines.at(4),
                 u"DEBUG[Chat] chat — wrapped prompt totalLen=%1, tail="_s.arg(Graphemes::count(prompt)) + Graphemes::suffix(prompt, 200));
        // The answer is sampled, so its length differs between runs and only the start of the line
        // is fixed.
        QVERIFY2(lines.at(5).startsWith(u"DEBUG[Chat] chat FINISH — rawLen="_s), qPrintable(lines.at(5)));
        QVERIFY(Graphemes::count(prompt) > 200);

        // Loaded once: another chat uses the same container without staging again.
        StdoutCapture againCapture;
        const auto again = chatOutcome(m_engine->chat(QString(), u"And now?"_s, {}));
        const QStringList second = debugLines(againCapture.finish());
        QVERIFY(again.index() == 0);
        QCOMPARE(staged().size(), 1);
        // One line fewer than before: without a system text there is no label, and the label check
        // prints nothing.
        QCOMPARE(second.size(), 5);
        QCOMPARE(second.at(1), u"DEBUG[Chat] chat — systemPreview="_s);

        // The engine's model goes, and its conversation with it.
        m_engine.reset();
        // Resetting the engine drops its container, and the conversation cache has to go with it,
        // or the memory would stay taken without a model to use it.
        QCOMPARE(RuntimeMemory::conversationMemory(), 0);
    }

    // Previews are cut at 200 and 300 characters; the vision label alone is reported too.
    void chatDebugLinesBeforeTheLoad()
    {
        // 250 letters and a label of 28 characters make the 278 expected below. The label lies
        // past the 200 characters of the preview, so finding it shows that the check reads the
        // whole text.
        const QString system = QString(250, u'S') + u"[Vision model's description]"_s;
        const QString user = QString(400, u'u');
        StdoutCapture capture;
        // The turn has no content and would be left out of the prompt, yet historyTurns counts it:
        // the number is that of the turns passed in.
        const auto outcome = chatOutcome(m_engine->chat(system, user, {{{u"role"_s, u"user"_s}}}));
        const QStringList lines = debugLines(capture.finish());
        QCOMPARE(std::get<QString>(outcome), EngineError::description(EngineError::Engine::text, ErrorKind::notConfigured));
        QCOMPARE(lines,
                 (QStringList{u"DEBUG[Chat] chat START — systemLen=278 userLen=400 historyTurns=1"_s,
                              u"DEBUG[Chat] chat — systemPreview="_s + QString(200, u'S'),
                              u"DEBUG[Chat] chat — userPreview="_s + QString(300, u'u'),
                              u"DEBUG[Chat] chat — dual-extraction check: visionLabel=true ocrLabel=false"_s}));
    }

    // The other tests use engines of their own, so the shared one is still idle here. It must live
    // on the application's thread, where its signals and queued calls are handled.
    void sharedInstance()
    {
        MacMLXEngine &engine = MacMLXEngine::shared();
        QCOMPARE(&engine, &MacMLXEngine::shared());
        QCOMPARE(engine.loadState(), ModelLoadState::idle());
        QCOMPARE(engine.thread(), QCoreApplication::instance()->thread());
    }
};

// No window or font is needed, so a core application is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(MacMLXEngineTest)
#include "tst_macmlxengine.moc"
