// The single-instance guard's own protocol, in one process: what a later copy sends over the socket,
// what the running copy accepts from it, and where both keep the lock and the socket.
#include "app/SingleInstance.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    int m_serial = 0;

    [[nodiscard]] QString nextID()
    {
        return u"com.quorvinex.desktop.unit%1"_s.arg(++m_serial);
    }

    // A later copy's hand-over, on a thread of its own while this one serves the running copy
    // (after being busy for `busyMs` first, as a copy is while its window starts).
    static SingleInstance::HandOver handOver(const QString &id, int busyMs = 0)
    {
        QFuture<SingleInstance::HandOver> later = QtConcurrent::run([id] {
            SingleInstance copy(id);
            return copy.handOverToRunningCopy() ? copy.handOver() : SingleInstance::HandOver::None;
        });
        QTest::qSleep(busyMs);
        if (!QTest::qWaitFor(
                [&] {
                    return later.isFinished();
                },
                60000))
            return SingleInstance::HandOver::None;
        return later.result();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void cleanup()
    {
        qunsetenv("XDG_ACTIVATION_TOKEN");
    }

    // The later copy hands the desktop's activation token to the running one, which takes only a
    // well-formed one.
    void activationToken_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("received");
        QTest::addRow("none") << QByteArray() << QString();
        QTest::addRow("wayland token") << QByteArray("kwin-1234_TIME56789") << u"kwin-1234_TIME56789"_s;
        QTest::addRow("spaces are no token") << QByteArray("a b") << QString();
        QTest::addRow("overlong") << QByteArray(2000, 'x') << QString();
    }

    void activationToken()
    {
        QFETCH(QByteArray, token);
        QFETCH(QString, received);
        const QString id = nextID();
        SingleInstance first(id);
        QVERIFY(!first.handOverToRunningCopy());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        if (!token.isEmpty())
            qputenv("XDG_ACTIVATION_TOKEN", token);
        QCOMPARE(handOver(id), SingleInstance::HandOver::Raised);
        QCOMPARE(activations.size(), 1);
        QCOMPARE(activations.at(0).at(0).toString(), received);
    }

    // A running copy still starting (its event loop not yet running) answers late; the later copy
    // waits for that answer rather than report none.
    void runningCopyBusyAtFirst()
    {
        const QString id = nextID();
        SingleInstance first(id);
        QVERIFY(!first.handOverToRunningCopy());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        QCOMPARE(handOver(id, 3000), SingleInstance::HandOver::Raised);
        QCOMPARE(activations.size(), 1);
    }

    // What is not an activation is answered with nothing, and a message without end is cut off
    // instead of filling the running copy's memory.
    void otherMessages_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addRow("other command") << QByteArray("quit\n");
        QTest::addRow("command run on") << QByteArray("activatex\n");
        QTest::addRow("token with a control character") << QByteArray("activate a\tb\n");
        QTest::addRow("no end of line") << QByteArray(64 * 1024, 'a');
    }

    void otherMessages()
    {
        QFETCH(QByteArray, message);
        SingleInstance first(nextID());
        QVERIFY(!first.handOverToRunningCopy());
        QSignalSpy activations(&first, &SingleInstance::activationRequested);
        QLocalSocket client;
        client.connectToServer(first.socketPath());
        QVERIFY(client.waitForConnected(5000));
        client.write(message);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 30000);
        QCOMPARE(client.readAll(), QByteArray());
        QCOMPARE(activations.size(), 0);
    }

    // Without a runtime folder, lock and socket go to a folder of our own in the temporary folder,
    // which only we can enter; one that others can enter is not used, and nothing is looked for.
    void fallbackFolder()
    {
        QTemporaryDir temporary;
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", runtime);
            qunsetenv("TMPDIR");
        });
        const QString own = temporary.filePath(u"quorvinex-%1"_s.arg(::getuid()));

        SingleInstance first(nextID());
        QVERIFY(!first.handOverToRunningCopy());
        QCOMPARE(QFileInfo(first.socketPath()).path(), own);
        struct stat info {
        };
        QCOMPARE(::stat(QFile::encodeName(own).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        QVERIFY(QFile::exists(first.socketPath()));

        QVERIFY(::chmod(QFile::encodeName(own).constData(), 0777) == 0);
        const QString id = nextID();
        SingleInstance exposed(id);
        QVERIFY(!exposed.handOverToRunningCopy());
        QVERIFY(!QFile::exists(own + u'/' + id + u".instance"_s));
        QVERIFY(!QFile::exists(own + u'/' + id + u".lock"_s));
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
