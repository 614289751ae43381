/*
 * Runs a real vocabulary file through DirectTokenizerLoader and checks the tokenizer that comes
 * back. One tokenizer is loaded before the tests and shared by them through a const pointer; the
 * failure tests build their own folders and loaders. Text is encoded to ids and decoded again,
 * with special tokens kept or skipped, to show that nothing is lost on the way. The turn and
 * channel markers get their own checks, since the chat template's output depends on the turn
 * markers surviving as text.
 */
#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/runtime/ModelRuntimeError.h"
#include "engines/runtime/VocabularyTokenizer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

class TokenizerBridgeTest : public QObject
{
    Q_OBJECT

private:
    // Declared before the tokenizer, so it is destroyed after it: the folder stays on disk for as
    // long as this class holds the tokenizer loaded from it.
    QTemporaryDir m_folder;
    std::shared_ptr<const Tokenizer> m_tokenizer;

private Q_SLOTS:
    // Qt Test calls this before the other slots and skips them if it fails, so they can use
    // m_tokenizer without a null check.
    void initTestCase()
    {
        // A staging-like folder holding only llama.cpp's Gemma 4 vocabulary file.
        QVERIFY(m_folder.isValid());
        QVERIFY(QFile::copy(TestModels::gemma4VocabularyPath(), m_folder.filePath(u"model.gguf"_s)));
        DirectTokenizerLoader loader(m_folder.path());
        QCOMPARE(loader.directory(), m_folder.path());
        m_tokenizer = loader.load(m_folder.path());
        QVERIFY(m_tokenizer);
    }

    void loaderReturnsWrappedTokenizer()
    {
        // dynamic_cast on a pointer gives null for a different type, so a loader returning another
        // kind of tokenizer fails at the check and does not crash in inner().
        const auto *wrapped = dynamic_cast<const WrappedTokenizer *>(m_tokenizer.get());
        QVERIFY(wrapped);
        QVERIFY(dynamic_cast<const VocabularyTokenizer *>(wrapped->inner().get()));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addRow("ascii") << u"Hello, world! How are you today?"_s;
        // Leading, doubled and trailing white space would reveal a tokenizer that trims or
        // collapses it.
        QTest::addRow("spaces and lines") << u"  two  spaces\nand a line\n\n"_s;
        QTest::addRow("accents") << u"Café déjà vu — naïve façade"_s;
        // The emoji is two code points, a hand and a skin tone, each a surrogate pair in a
        // QString. Splitting a pair anywhere on the trip would break the comparison.
        QTest::addRow("cjk and emoji") << u"日本語のテキスト 👋🏽 and 한국어"_s;
        QTest::addRow("code") << u"for (int i = 0; i < n; ++i) { sum += a[i]; }"_s;
    }

    // Encode with special tokens, decode keeping them: the text comes back (after the
    // begin-of-sequence token the vocabulary adds).
    void roundTrip()
    {
        QFETCH(QString, text);
        const TokenIds tokens = m_tokenizer->encode(text, true);
        QVERIFY(!tokens.isEmpty());
        // The optional is checked before it is dereferenced below; dereferencing an empty one is
        // undefined behaviour.
        const std::optional<QString> bos = m_tokenizer->bosToken();
        QVERIFY(bos);
        QCOMPARE(m_tokenizer->decode(tokens, false), *bos + text);
        // Without special tokens no begin-of-sequence text may appear, even though decoding would
        // keep it.
        QCOMPARE(m_tokenizer->decode(m_tokenizer->encode(text, false), false), text);
        QCOMPARE(m_tokenizer->decode(tokens, true), text);
    }

    void markersAreSpecialTokens_data()
    {
        QTest::addColumn<QString>("marker");
        // What skipping special tokens leaves: the vocabulary marks the turn markers as control
        // tokens, which are dropped, and the channel markers as user-defined ones, which stay.
        QTest::addColumn<QString>("skipped");
        QTest::addRow("turn open") << u"<|turn>"_s << u"ab"_s;
        QTest::addRow("turn close") << u"<turn|>"_s << u"ab"_s;
        QTest::addRow("channel open") << u"<|channel>"_s << u"a<|channel>b"_s;
        QTest::addRow("channel close") << u"<channel|>"_s << u"a<channel|>b"_s;
    }

    // Each marker is one token both ways, and decoding keeps it as text.
    void markersAreSpecialTokens()
    {
        QFETCH(QString, marker);
        QFETCH(QString, skipped);
        const std::optional<TokenId> id = m_tokenizer->convertTokenToId(marker);
        QVERIFY(id);
        QCOMPARE(m_tokenizer->encode(marker, false), TokenIds{*id});
        QCOMPARE(m_tokenizer->convertIdToToken(*id), marker);
        // The marker must also be recognised between ordinary letters, where it could otherwise be
        // split into pieces or merged with its neighbours.
        const TokenIds framed = m_tokenizer->encode(u"a"_s + marker + u"b"_s, false);
        QVERIFY(framed.contains(*id));
        QCOMPARE(m_tokenizer->decode(framed, false), u"a"_s + marker + u"b"_s);
        QCOMPARE(m_tokenizer->decode(framed, true), skipped);
    }

    void specialTokenTexts()
    {
        QCOMPARE(m_tokenizer->bosToken(), u"<bos>"_s);
        QCOMPARE(m_tokenizer->eosToken(), u"<eos>"_s);
        QCOMPARE(m_tokenizer->unknownToken(), u"<unk>"_s);
        // Unknown text gives nullopt and not the id of "<unk>", so a caller can tell a missing
        // token from a real one.
        QCOMPARE(m_tokenizer->convertTokenToId(u"no such token text"_s), std::nullopt);
        QCOMPARE(m_tokenizer->convertIdToToken(-1), std::nullopt);
        // The shift is done in TokenId, as shifting a 32-bit int by 40 would be undefined. The low
        // 32 bits of this value are all zero, so an id narrowed before its range check would pass
        // as token 0.
        QCOMPARE(m_tokenizer->convertIdToToken(TokenId(1) << 40), std::nullopt);
    }

    // The vocabulary's own chat template renders messages into the turn format.
    void chatTemplate()
    {
        const QList<QVariantMap> messages = {
            {{u"role"_s, u"system"_s}, {u"content"_s, u"Be brief."_s}},
            {{u"role"_s, u"user"_s}, {u"content"_s, u"hi"_s}},
        };
        const TokenIds tokens = m_tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt);
        // Special tokens are kept here because the turn markers are control tokens: skipping them
        // would remove the very text checked below.
        const QString text = m_tokenizer->decode(tokens, false);
        QVERIFY2(text.startsWith(*m_tokenizer->bosToken()), qPrintable(text));
        QVERIFY2(text.contains(u"<|turn>user\nhi<turn|>"_s), qPrintable(text));
        QVERIFY2(text.contains(u"Be brief."_s), qPrintable(text));
        // The prompt ends with an opened model turn and no closing marker, so that generation
        // continues as the model's reply.
        QVERIFY2(text.endsWith(u"<|turn>model\n"_s), qPrintable(text));
    }

    void emptyFolderFails()
    {
        QTemporaryDir empty;
        DirectTokenizerLoader loader(empty.path());
        // Declared outside the macro so that it can be checked afterwards: an exception leaves the
        // assignment undone and the pointer null.
        std::shared_ptr<const Tokenizer> tokenizer;
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, tokenizer = loader.load(empty.path()));
        QVERIFY(!tokenizer);
    }

    void unreadableFileFails()
    {
        QTemporaryDir folder;
        // The file starts with the GGUF signature, so looking at the first four bytes is not
        // enough to reject it; the failure has to come from reading what follows.
        QVERIFY(TestModels::writeFile(folder.filePath(u"model.gguf"_s), QByteArray("GGUF") + QByteArray(60, '\x01')));
        DirectTokenizerLoader loader(folder.path());
        QVERIFY_THROWS_EXCEPTION(ModelRuntimeError, (void)loader.load(folder.path()));
    }
};

QTEST_GUILESS_MAIN(TokenizerBridgeTest)
#include "tst_tokenizerbridge.moc"
