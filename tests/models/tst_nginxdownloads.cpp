// Model downloads from a real web server: Debian's nginx serves the manifest and the files, and
// its access log shows what each request asked for and what it got.
#include "TestCertificates.h"
#include "TestModelFiles.h"
#include "TestModels.h"
#include "TestNginx.h"
#include "models/ModelDownloadManager.h"
#include "service/InstallationSettings.h"
#include "service/KeychainStore.h"

#include <QDir>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Case = ModelDownloadState::Case;

namespace
{

// At most a second's worth of a response comes at once (nginx's clock ticks in seconds), the rest at
// the rate: a pause right after the first bytes of each request leaves most of the file for later.
constexpr qint64 rate = 256 * 1024;
constexpr int settleMs = 60'000;

const QString fileName = u"model.bin"_s;

const QString locations =
    uR"(
        root @files@;
        limit_rate 256k;
        location /cdn/ {
        }
        location /noetag/ {
            etag off;
        }
        location /gz/ {
            gzip on;
            gzip_types *;
            gzip_min_length 1;
        }
)"_s;

QString dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/QuorvinexDesktop"_s;
}

} // namespace

class NginxDownloadsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dataHome;
    TestNginx m_nginx{locations};
    std::unique_ptr<ModelDownloadManager> m_manager;
    // The served file's address, and how many requests for it nginx had logged before this test.
    QString m_filePath;
    qsizetype m_loggedBefore = 0;

    // Serves `bytes` under `folder` and a manifest that lists it; the file's age sets its validators.
    void serve(const QString &folder, const QByteArray &bytes, int age)
    {
        m_filePath = folder + u"/"_s + fileName;
        m_loggedBefore = m_nginx.requestsUnder(m_filePath).size();
        const QJsonObject manifest = TestModelFiles::manifest(m_nginx.origin().toString() + folder, {{fileName, bytes.size()}});
        QVERIFY(m_nginx.writeFile(modelManifestURL(ModelKind::Base).path().mid(1), QJsonDocument(manifest).toJson(), 0));
        QVERIFY(m_nginx.writeFile(m_filePath.mid(1), bytes, age));
    }

    // Waits until the download ended with `expected` stored and nginx logged `count` requests for it.
    void waitUntilStored(const QByteArray &expected, qsizetype count)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->state().is(Case::Downloading), settleMs);
        QVERIFY2(m_manager->state().is(Case::Completed), qPrintable(m_manager->stateMessage()));
        QVERIFY(stored() == expected);
        // nginx logs a request once it has sent the last byte, a moment after the client has it.
        QTRY_COMPARE(fileRequests().size(), count);
    }

    [[nodiscard]] QList<QJsonObject> fileRequests() const
    {
        return m_nginx.requestsUnder(m_filePath).mid(m_loggedBefore);
    }

    // Pauses as soon as more bytes arrived, and waits until it is paused.
    void pauseAfterMoreBytes()
    {
        const qint64 before = m_manager->bytesDownloaded();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return m_manager->bytesDownloaded() > before || !m_manager->state().is(Case::Downloading);
            },
            settleMs));
        QVERIFY2(m_manager->state().is(Case::Downloading), "the download ended before it could be paused");
        m_manager->pause();
        QTRY_VERIFY(m_manager->state().is(Case::Paused));
    }

    [[nodiscard]] QByteArray stored() const
    {
        return TestModels::readFile(QDir(m_manager->modelsDirectory()).filePath(fileName));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dataHome.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
        QVERIFY2(m_nginx.start(), qPrintable(m_nginx.errorString()));
        InstallationSettings settings;
        QUrl base = m_nginx.origin();
        base.setPath(u"/quorvinex-app"_s);
        settings.serviceBaseURL = base;
        settings.extraCAFile = TestCertificates::shared().caFile;
        settings.modelKey = TestModels::keyBase64();
        QVERIFY(InstallationSettings::install(settings));
        KeychainStore::writeString(KeychainStore::Account::access, u"token-1"_s);
        if (KeychainStore::readString(KeychainStore::Account::access) != u"token-1"_s)
            QSKIP("No secret service: run inside scripts/session.");
    }

    void init()
    {
        QVERIFY(QDir(dataRoot()).removeRecursively());
        m_manager = std::make_unique<ModelDownloadManager>(ModelKind::Base);
    }

    void cleanup()
    {
        m_manager.reset();
    }

    void cleanupTestCase()
    {
        KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
    }

    // Every resume asks for the rest with a Range and the validator nginx gave, and gets a 206;
    // a compressing location changes nothing, since model files are asked for unencoded.
    void pausedAndResumedSeveralTimes_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("validator");
        QTest::newRow("ETag") << u"/cdn"_s << u"etag"_s;
        QTest::newRow("Last-Modified") << u"/noetag"_s << u"lastModified"_s;
        QTest::newRow("gzip on") << u"/gz"_s << u"etag"_s;
    }

    void pausedAndResumedSeveralTimes()
    {
        QFETCH(QString, folder);
        QFETCH(QString, validator);
        const QByteArray file = TestModelFiles::bytes(4 * rate, 7);
        serve(folder, file, 60);
        m_manager->startDownload();
        for (int pause = 0; pause < 3 && !QTest::currentTestFailed(); ++pause) {
            pauseAfterMoreBytes();
            m_manager->resume();
        }
        waitUntilStored(file, 4);
        if (QTest::currentTestFailed())
            return;

        const QList<QJsonObject> requests = fileRequests();
        QCOMPARE(requests.at(0).value(u"status"_s).toInt(), 200);
        QCOMPARE(requests.at(0).value(u"range"_s).toString(), QString());
        const QString tag = requests.at(0).value(validator).toString();
        QVERIFY(!tag.isEmpty());
        qint64 previousStart = 0;
        for (const QJsonObject &request : requests.mid(1)) {
            QCOMPARE(request.value(u"status"_s).toInt(), 206);
            QCOMPARE(request.value(u"ifRange"_s).toString(), tag);
            const QString range = request.value(u"range"_s).toString();
            QVERIFY2(range.startsWith(u"bytes="_s) && range.endsWith(u'-'), qPrintable(range));
            const qint64 start = range.mid(6).chopped(1).toLongLong();
            QVERIFY(start > previousStart && start < file.size());
            previousStart = start;
        }
        for (const QJsonObject &request : requests) {
            QCOMPARE(request.value(u"acceptEncoding"_s).toString(), u"identity"_s);
            QCOMPARE(request.value(u"contentEncoding"_s).toString(), QString());
        }
    }

    // The file changed on the server while paused: the validator no longer matches, nginx sends the
    // whole new file, and that is what is stored, with nothing of the old one.
    void fileReplacedWhilePaused_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("ETag") << u"/cdn"_s;
        QTest::newRow("Last-Modified") << u"/noetag"_s;
    }

    void fileReplacedWhilePaused()
    {
        QFETCH(QString, folder);
        const QByteArray first = TestModelFiles::bytes(2 * rate, 1);
        const QByteArray second = TestModelFiles::bytes(2 * rate, 2);
        serve(folder, first, 60);
        m_manager->startDownload();
        pauseAfterMoreBytes();
        QVERIFY(m_nginx.writeFile(m_filePath.mid(1), second, 0));
        m_manager->resume();
        waitUntilStored(second, 2);
        if (QTest::currentTestFailed())
            return;

        const QList<QJsonObject> requests = fileRequests();
        QVERIFY(!requests.at(1).value(u"range"_s).toString().isEmpty());
        QVERIFY(!requests.at(1).value(u"ifRange"_s).toString().isEmpty());
        QCOMPARE(requests.at(1).value(u"status"_s).toInt(), 200);
    }
};

QTEST_GUILESS_MAIN(NginxDownloadsTest)
#include "tst_nginxdownloads.moc"
