#include "service/InstallationSettings.h"

#include <QTemporaryDir>
#include <QTest>

class InstallationSettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fileThenEnvironment()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("installation.ini"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "[service]\nbase_url=https://api.example.com/quorvinex-app\nmodel_key=KEY\nrelay_path_segment=ws\n"
            "[links]\nintroduction_page=https://example.com/about\nsupport_mail=help@example.com\n");
        file.close();

        qputenv("QUORVINEX_INSTALLATION_FILE", path.toUtf8());
        qputenv("QUORVINEX_RELAY_PATH_SEGMENT", "relay2");
        const InstallationSettings settings = InstallationSettings::fromFileAndEnvironment();
        QCOMPARE(settings.serviceBaseURL, QUrl(QStringLiteral("https://api.example.com/quorvinex-app")));
        QCOMPARE(settings.modelKey, QStringLiteral("KEY"));
        QCOMPARE(settings.relayPathSegment, QStringLiteral("relay2"));
        QCOMPARE(settings.introductionPageURL, QUrl(QStringLiteral("https://example.com/about")));
        QCOMPARE(settings.supportMailAddress, QStringLiteral("help@example.com"));
        qunsetenv("QUORVINEX_INSTALLATION_FILE");
        qunsetenv("QUORVINEX_RELAY_PATH_SEGMENT");
    }

    void unreadableCAFileIsReported()
    {
        InstallationSettings settings;
        settings.extraCAFile = QStringLiteral("/nonexistent/ca.pem");
        QString error;
        QVERIFY(!InstallationSettings::install(settings, &error));
        QVERIFY(error.contains(QStringLiteral("/nonexistent/ca.pem")));
    }
};

QTEST_GUILESS_MAIN(InstallationSettingsTest)
#include "tst_installationsettings.moc"
