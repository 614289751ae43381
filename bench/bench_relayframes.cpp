// The client's resident memory around hostile relay frames: eight text frames of 10 to 80 MB that
// the client refuses (not JSON; the two above the 64 MB limit end the connection instead). The
// relay runs in a child process (this program, started with "serve"), so the figures are the
// client's alone. Printed: resident memory once connected, after the frames, and after returning
// whatever the allocator still keeps free (malloc_trim), the reference for what the client holds.
#include "TestCertificates.h"
#include "TestEngines.h"
#include "TestRelay.h"
#include "TestService.h"
#include "engines/common/StubInferenceEngine.h"
#include "relay/NetworkRelayClient.h"
#include "service/InstallationSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>
#include <iostream>

#include <malloc.h>
#include <unistd.h>

namespace
{

double residentMB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).simplified().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// The hostile relay: prints its port and CA file, then sends a text frame of N MB of 'x' to the
// connected device for each line "N" on standard input, and "sent" when it is written.
int serve()
{
    TestService service;
    if (!service.start())
        return 1;
    TestRelay relay(service);
    std::printf("%d %s\n", int(service.serverPort()), qPrintable(TestCertificates::shared().caFile));
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&relay, &input] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        const qsizetype megabytes = std::stoll(line);
        relay.sendText(QString(megabytes * 1000 * 1000, u'x'));
        std::printf("sent\n");
        std::fflush(stdout);
    });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    if (argc > 1 && qstrcmp(argv[1], "serve") == 0)
        return serve();

    QProcess relayProcess;
    relayProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    relayProcess.start(QCoreApplication::applicationFilePath(), {QStringLiteral("serve")});
    if (!relayProcess.waitForReadyRead(30000))
        return 1;
    const QList<QByteArray> opening = relayProcess.readLine().trimmed().split(' ');
    if (opening.size() != 2)
        return 1;
    InstallationSettings settings;
    settings.serviceBaseURL = QUrl(QStringLiteral("https://127.0.0.1:%1/quorvinex-app").arg(QString::fromLatin1(opening[0])));
    settings.relayPathSegment = QStringLiteral("relay");
    settings.extraCAFile = QString::fromLocal8Bit(opening[1]);
    if (!InstallationSettings::install(settings))
        return 1;

    StubInferenceEngine engine(0);
    ScriptedOCREngine ocr;
    NetworkRelayClient client(engine, ocr);
    client.setTiming({std::chrono::hours(1), 0.01});
    client.start(QStringLiteral("bench"));
    const auto connected = [&] {
        return client.state() == RelayConnectionState::Connected;
    };
    if (!QTest::qWaitFor(connected, 30000))
        return 1;
    QTest::qWait(500);
    const double before = residentMB();

    for (int megabytes = 10; megabytes <= 80; megabytes += 10) {
        relayProcess.write(QByteArray::number(megabytes) + '\n');
        if (!QTest::qWaitFor(
                [&] {
                    return relayProcess.canReadLine();
                },
                60000))
            return 1;
        relayProcess.readLine();
        // Refused (the connection stays) or too large (it ends and is opened again).
        QTest::qWait(2000);
        if (!QTest::qWaitFor(connected, 30000))
            return 1;
        std::fprintf(stderr, "after %d MB: %.1f MB\n", megabytes, residentMB());
    }
    // A connection that a frame ended is let go after a grace period of 5 s.
    QTest::qWait(6000);
    const double after = residentMB();
    malloc_trim(0);
    const double trimmed = residentMB();
    std::printf(
        "client resident memory around 8 refused relay frames of 10-80 MB: connected %.1f MB, after %.1f MB "
        "(%+.1f MB), after malloc_trim %.1f MB (reference)\n",
        before,
        after,
        after - before,
        trimmed);
    relayProcess.closeWriteChannel();
    relayProcess.waitForFinished(10000);
    return 0;
}
