/*
 * Checks how ModelManifest::fromJson turns JSON bytes into a manifest or an error message. One
 * complete sample is the base: the helpers swap or remove a single key in it, so each bad row
 * differs from a readable manifest in one place. The table-driven test compares the exact message,
 * and expects a manifest exactly when that message is empty. Separate tests cover the decoded
 * fields, bodies that do not parse as JSON, and a total too precise for a double.
 */
#include "models/ModelManifest.h"

#include <QTest>

namespace
{

// JSON written with single quotes for readability.
QByteArray q(const char *text)
{
    // Every single quote is converted, so sample text cannot contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

// The total is the sum of the two sizes, 100 + 50. Keep commas and brackets out of the string
// values, because with() scans for them without regard to quotes.
const char *const complete =
    "{'version':'2.1','model_type':'llm','display_name':'Base','format':'gguf',"
    "'base_url':'https://cdn.example/m/','files':['a.gguf','b.gguf'],"
    "'file_sizes':{'a.gguf':100,'b.gguf':50},'total_size_bytes':150}";

// The complete manifest with one key's value replaced (or the key removed when value is null).
QByteArray with(const char *key, const char *value)
{
    QByteArray json = q(complete);
    const QByteArray quotedKey = '"' + QByteArray(key) + "\":";
    const qsizetype start = json.indexOf(quotedKey);
    // An absent key gives -1, and a present one is at least 1 because the opening brace is at 0.
    Q_ASSERT(start > 0);
    qsizetype end = start + quotedKey.size();
    int depth = 0;
    for (; end < json.size(); ++end) {
        const char c = json.at(end);
        if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
        // Depth is updated first, so commas inside a list or object are skipped, and the value
        // ends at the next comma on its own level or at the brace closing the manifest, which
        // takes depth to -1. For "version" the value starts at 11 and the scan stops at the comma
        // at 16.
        if (depth < 0 || (depth == 0 && c == ','))
            break;
    }
    if (!value) {
        // A last key has no comma after it, so the one before it goes instead and the closing
        // brace stays. Otherwise the trailing comma goes: "version" loses positions 1 to 16.
        // Either way the JSON stays valid.
        const bool last = json.at(end) == '}';
        return json.remove(last ? start - 1 : start, end - start + 1);
    }
    return json.replace(start + quotedKey.size(), end - start - quotedKey.size(), q(value));
}

QString missing(const char *key)
{
    return QStringLiteral("The model info could not be read: \"%1\" is missing.").arg(QLatin1StringView(key));
}

QString wrong(const char *key, const char *expected)
{
    return QStringLiteral("The model info could not be read: \"%1\" is not %2.").arg(QLatin1StringView(key), QLatin1StringView(expected));
}

} // namespace

class ModelManifestTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodesEveryField()
    {
        const auto manifest = ModelManifest::fromJson(q(complete));
        // Returns from the test on failure, so the empty optional is not dereferenced below.
        QVERIFY(manifest);
        QCOMPARE(manifest->version, QStringLiteral("2.1"));
        QCOMPARE(manifest->modelType, QStringLiteral("llm"));
        QCOMPARE(manifest->displayName, std::optional<QString>(QStringLiteral("Base")));
        QCOMPARE(manifest->format, QStringLiteral("gguf"));
        QCOMPARE(manifest->baseURL, QStringLiteral("https://cdn.example/m/"));
        QCOMPARE(manifest->files, (QStringList{QStringLiteral("a.gguf"), QStringLiteral("b.gguf")}));
        QCOMPARE(manifest->fileSizes, (QHash<QString, qint64>{{QStringLiteral("a.gguf"), 100}, {QStringLiteral("b.gguf"), 50}}));
        QCOMPARE(manifest->totalSizeBytes, qint64(150));
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Empty when the manifest is readable.
        QTest::addColumn<QString>("error");

        QTest::newRow("without display_name") << with("display_name", nullptr) << QString();
        QTest::newRow("display_name null") << with("display_name", "null") << QString();
        // mid(1) drops the sample's opening brace, so the extra key joins the same object.
        QTest::newRow("unknown keys") << q("{'extra':[1,{'x':null}],") + q(complete).mid(1) << QString();
        // The total is still 150 here, so a mismatch with the sizes must not be an error.
        QTest::newRow("empty files and sizes") << with("file_sizes", "{}").replace(q("['a.gguf','b.gguf']"), "[]") << QString();
        QTest::newRow("sizes lack a name") << with("file_sizes", "{'a.gguf':100}") << QString();
        QTest::newRow("whole number written with a point") << with("total_size_bytes", "150.0") << QString();

        // display_name is left out because it is optional. For these keys null must read the same
        // as absent.
        for (const char *key : {"version", "model_type", "format", "base_url", "files", "file_sizes", "total_size_bytes"}) {
            QTest::addRow("%s missing", key) << with(key, nullptr) << missing(key);
            QTest::addRow("%s null", key) << with(key, "null") << missing(key);
        }
        QTest::newRow("version a number") << with("version", "2") << wrong("version", "a text");
        QTest::newRow("display_name a number") << with("display_name", "7") << wrong("display_name", "a text");
        QTest::newRow("base_url an object") << with("base_url", "{}") << wrong("base_url", "a text");
        QTest::newRow("files a text") << with("files", "'a.gguf'") << wrong("files", "a list of texts");
        QTest::newRow("files with a number") << with("files", "['a.gguf',3]") << wrong("files", "a list of texts");
        QTest::newRow("file_sizes an array") << with("file_sizes", "[100,50]") << wrong("file_sizes", "an object of whole numbers");
        QTest::newRow("file_sizes with a text")
            << with("file_sizes", "{'a.gguf':'100'}") << wrong("file_sizes", "an object of whole numbers");
        QTest::newRow("file_sizes with a fraction")
            << with("file_sizes", "{'a.gguf':1.5}") << wrong("file_sizes", "an object of whole numbers");
        // Unlike a null top-level value, a null size counts as a wrong type, not as missing.
        QTest::newRow("file_sizes with null") << with("file_sizes", "{'a.gguf':null}") << wrong("file_sizes", "an object of whole numbers");
        QTest::newRow("total a text") << with("total_size_bytes", "'150'") << wrong("total_size_bytes", "a whole number");
        QTest::newRow("total a fraction") << with("total_size_bytes", "150.5") << wrong("total_size_bytes", "a whole number");
        // A whole number, but far above the qint64 maximum of about 9.2e18.
        QTest::newRow("total too large") << with("total_size_bytes", "1e30") << wrong("total_size_bytes", "a whole number");
        QTest::newRow("array") << q("[]") << QStringLiteral("The model info could not be read: it is not a JSON object.");
    }

    void decoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);

        QString reported;
        const auto manifest = ModelManifest::fromJson(json, &reported);
        // Compared first, so a failing row shows both messages. On success the string must still
        // be empty.
        QCOMPARE(reported, error);
        QCOMPARE(manifest.has_value(), error.isEmpty());
    }

    void textThatIsNotJson_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("html") << QByteArray("<html>Bad gateway</html>");
        // Loses only the closing brace.
        QTest::newRow("truncated") << q(complete).chopped(1);
    }

    void textThatIsNotJson()
    {
        QFETCH(QByteArray, body);
        QString reported;
        QVERIFY(!ModelManifest::fromJson(body, &reported));
        // Only the common prefix is fixed; the rest may differ from body to body.
        QVERIFY2(reported.startsWith(QStringLiteral("The model info could not be read: ")), qPrintable(reported));
    }

    void largeTotalIsExact()
    {
        // This is 2^53 + 1, which a double cannot hold: going through one would give
        // 9007199254740992.
        const auto manifest = ModelManifest::fromJson(with("total_size_bytes", "9007199254740993"));
        QVERIFY(manifest);
        QCOMPARE(manifest->totalSizeBytes, qint64(9007199254740993));
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include must follow because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ModelManifestTest)
#include "tst_modelmanifest.moc"
