/*
 * Checks how the installation settings are read, validated and installed. The first test writes an
 * ini file, names it through an environment variable and compares the merged result field by
 * field. The others fill in a settings value by hand and hand it to install(), which answers with
 * a bool and puts the reason for a refusal into the error string.
 */
#include "service/InstallationSettings.h"

#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::Literals::StringLiterals;

// Makes the optional known to Qt's metatype system, through which addColumn() and QFETCH pass a
// column's values.
Q_DECLARE_METATYPE(std::optional<QString>)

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
        // Closing writes out what QFile still buffers; before that, a reader opening the path
        // could find the file empty.
        file.close();

        qputenv("QUORVINEX_INSTALLATION_FILE", path.toUtf8());
        // The file says ws for this same setting, so the relay2 compared below can come from
        // nowhere but the environment: it wins over the file.
        qputenv("QUORVINEX_RELAY_PATH_SEGMENT", "relay2");
        const InstallationSettings settings = InstallationSettings::fromFileAndEnvironment();
        QCOMPARE(settings.serviceBaseURL, QUrl(QStringLiteral("https://api.example.com/quorvinex-app")));
        QCOMPARE(settings.modelKey, QStringLiteral("KEY"));
        QCOMPARE(settings.relayPathSegment, QStringLiteral("relay2"));
        QCOMPARE(settings.introductionPageURL, QUrl(QStringLiteral("https://example.com/about")));
        QCOMPARE(settings.supportMailAddress, QStringLiteral("help@example.com"));
        // The variables belong to the whole process and would otherwise still be set for the tests
        // after this one.
        qunsetenv("QUORVINEX_INSTALLATION_FILE");
        qunsetenv("QUORVINEX_RELAY_PATH_SEGMENT");
    }

    // The relay path segment is one segment of the relay's address, percent-encoded; one that would
    // make several, or climb out of the path, is refused at start.
    void relayPathSegment_data()
    {
        QTest::addColumn<QString>("segment");
        // None: refused.
        QTest::addColumn<std::optional<QString>>("encoded");
        QTest::addRow("plain") << u"relay-2_x.y~"_s << std::optional(u"relay-2_x.y~"_s);
        // Empty is accepted: the expected optional holds an empty string, which is not the same as
        // holding nothing.
        QTest::addRow("empty") << QString() << std::optional(QString());
        QTest::addRow("query and fragment") << u"a?b#c"_s << std::optional(u"a%3Fb%23c"_s);
        // Each UTF-8 byte is encoded by itself, so é becomes %C3%A9, and a literal percent sign
        // becomes %25.
        QTest::addRow("space, percent, accent") << u"a b%é"_s << std::optional(u"a%20b%25%C3%A9"_s);
        QTest::addRow("slashes") << u"../../x?y#z"_s << std::optional<QString>();
        QTest::addRow("one slash") << u"a/b"_s << std::optional<QString>();
        QTest::addRow("dot") << u"."_s << std::optional<QString>();
        QTest::addRow("dot dot") << u".."_s << std::optional<QString>();
    }

    void relayPathSegment()
    {
        QFETCH(QString, segment);
        QFETCH(std::optional<QString>, encoded);
        InstallationSettings settings;
        settings.relayPathSegment = segment;
        QCOMPARE(settings.encodedRelayPathSegment(), encoded);
        QString error;
        // install() must agree with the encoding: it succeeds exactly when the segment could be
        // encoded.
        QCOMPARE(InstallationSettings::install(settings, &error), encoded.has_value());
        if (!encoded)
            QCOMPARE(error,
                     u"The relay path segment “%1” (service/relay_path_segment) is not one segment of an address: it may hold no “/” "
                     u"and be neither “.” nor “..”. The relay will not be connected."_s.arg(segment));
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
