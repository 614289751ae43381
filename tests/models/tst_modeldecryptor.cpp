/*
 * Compares the decryptor's AES counter-mode output with a keystream built here block by block from
 * plain AES. The helpers derive a counter from a label, encrypt it and add one to it; the first
 * test proves them against published vectors, and the later ones rely on them as the reference.
 * From there the tests cover odd lengths, carries through the 128-bit counter, decryption in
 * pieces at arbitrary offsets, separate streams for separate labels, and refused keys. The tests
 * share only a constant key, so they do not depend on each other's order.
 */
#include "models/ModelDecryptor.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>
#include <algorithm>

#include <openssl/evp.h>

namespace
{

// The starting counter is the first 16 bytes of the SHA-256 of the label's UTF-8 form, so it
// depends on the label alone and not on the file's content.
QByteArray counterFor(const QString &label)
{
    return QCryptographicHash::hash(label.toUtf8(), QCryptographicHash::Sha256).left(16);
}

// AES-256-ECB of one block: the keystream block for a given counter value, computed independently.
QByteArray keystreamBlock(const QByteArray &key, const QByteArray &counter)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()), nullptr);
    // Without padding, one 16-byte block in gives exactly one block out, already complete after
    // the update call, so no final call is needed. The key must hold 32 bytes and the counter 16,
    // because OpenSSL reads both through bare pointers.
    EVP_CIPHER_CTX_set_padding(context, 0);
    QByteArray out(16, 0);
    int written = 0;
    EVP_EncryptUpdate(context,
                      reinterpret_cast<unsigned char *>(out.data()),
                      &written,
                      reinterpret_cast<const unsigned char *>(counter.constData()),
                      16);
    EVP_CIPHER_CTX_free(context);
    return out;
}

QByteArray plusOne(QByteArray counter)
{
    // The counter is big-endian, so the addition starts at the last byte. A byte that becomes zero
    // was ff and carries into the one before it; any other result ends the loop. Sixteen ff bytes
    // wrap to all zeros.
    for (qsizetype i = 15; i >= 0; --i) {
        counter[i] = char(uchar(counter[i]) + 1);
        if (counter[i] != 0)
            break;
    }
    return counter;
}

} // namespace

class ModelDecryptorTest : public QObject
{
    Q_OBJECT

private:
    // 32 bytes, as AES-256 needs, and the key that belongs to the published vectors below; another
    // key would break that comparison.
    const QByteArray m_key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

private Q_SLOTS:
    void nistVectorsThroughTheCipher()
    {
        // SP 800-38A F.5.5 (CTR-AES256.Encrypt): four blocks from the counter f0f1...feff.
        const QByteArray counter = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        const QByteArray plain = QByteArray::fromHex(
            "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
        const QByteArray cipher = QByteArray::fromHex(
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
        QByteArray keystream;
        QByteArray block = counter;
        for (int i = 0; i < 4; ++i, block = plusOne(block))
            keystream += keystreamBlock(m_key, block);
        QByteArray xored(plain.size(), 0);
        for (qsizetype i = 0; i < plain.size(); ++i)
            xored[i] = char(plain[i] ^ keystream[i]);
        QCOMPARE(xored, cipher); // the reference keystream helper itself is right

        // The same cipher through the decryptor, with a label whose counter we compute ourselves.
        const QString label = QStringLiteral("base/model.gguf");
        // Encrypting zeros returns the bare keystream, so the result can be compared with the
        // reference blocks directly.
        const QByteArray data = QByteArray(64, 0);
        QByteArray expected;
        block = counterFor(label);
        for (int i = 0; i < 4; ++i, block = plusOne(block))
            expected += keystreamBlock(m_key, block);
        QCOMPARE(ModelDecryptor::decryptModelFile(data, m_key, label), expected);
    }

    void lengthsAndCarry_data()
    {
        QTest::addColumn<int>("length");
        // The lengths lie around one 16-byte block, plus one that runs 3 bytes past 4 MiB.
        for (const int length : {0, 1, 15, 16, 17, 4 * 1024 * 1024 + 3})
            QTest::addRow("%d bytes", length) << length;
    }

    void lengthsAndCarry()
    {
        QFETCH(int, length);
        QByteArray data(length, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), length / 4);
        // Each block against the reference keystream of the label's counter plus its index.
        const QString label = QStringLiteral("vision/mmproj.gguf");
        const QByteArray result = ModelDecryptor::decryptModelFile(data, m_key, label);
        QCOMPARE(result.size(), data.size());
        QCOMPARE(ModelDecryptor::initialCounter(label), counterFor(label));
        QByteArray block = counterFor(label);
        // One block more than the full ones covers a partial tail: 17 bytes give 2 blocks, the
        // second checked for a single byte. The cap of 64 limits the comparison to the first 1024
        // bytes of the large case.
        const int blocksToCheck = std::min(length / 16 + 1, 64);
        for (int j = 0; j < blocksToCheck; ++j, block = plusOne(block)) {
            const QByteArray keystream = keystreamBlock(m_key, block);
            for (int i = 0; i < 16 && 16 * j + i < length; ++i)
                QCOMPARE(char(result[16 * j + i] ^ data[16 * j + i]), keystream[i]);
        }
        // Counter mode only XORs the data with the keystream, so applying it a second time must
        // restore the input. For the large case this also covers the bytes past the block
        // comparison.
        QCOMPARE(ModelDecryptor::decryptModelFile(result, m_key, label), data);
    }

    void counterCarriesThroughAllBytes()
    {
        // The whole block is one 128-bit number: ...ff ff ff ff + 1 carries into the upper bytes.
        const QByteArray counter = QByteArray::fromHex("00112233445566778899ffffffffffff");
        const QByteArray stream = ModelDecryptor::applyKeystream(QByteArray(40, 0), m_key, counter);
        QCOMPARE(stream.mid(16, 16), keystreamBlock(m_key, QByteArray::fromHex("0011223344556677889a000000000000")));
        // The 40 bytes end halfway through the third block, so only 8 bytes of its keystream are
        // used.
        QCOMPARE(stream.mid(32), keystreamBlock(m_key, QByteArray::fromHex("0011223344556677889a000000000001")).left(8));
        const QByteArray wrap = ModelDecryptor::applyKeystream(QByteArray(32, 0), m_key, QByteArray(16, char(0xff)));
        QCOMPARE(wrap.mid(16), keystreamBlock(m_key, QByteArray(16, 0)));
    }

    // Decrypting in pieces from their offsets, as the staging does, gives the whole-file result:
    // pieces around the staging chunk, pieces not a multiple of 16, and counters whose carry
    // crosses a piece boundary or wraps from all ones to zero inside the file.
    void piecesEqualTheWhole_data()
    {
        QTest::addColumn<QByteArray>("counter");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("piece");
        const int chunk = 4 * 1024 * 1024;
        const QByteArray label = counterFor(QStringLiteral("base/model.gguf"));
        // The low 64 bits run out 3 blocks in.
        const QByteArray carry = QByteArray::fromHex("0011223344556677fffffffffffffffd");
        // All ones less 0x40001: the whole block wraps to zero 2 blocks into the second chunk.
        const QByteArray nearWrap = QByteArray(13, char(0xff)) + QByteArray::fromHex("fbfffe");
        QTest::addRow("one chunk less one") << label << chunk - 1 << chunk;
        QTest::addRow("one chunk") << label << chunk << chunk;
        QTest::addRow("one chunk and one") << label << chunk + 1 << chunk;
        QTest::addRow("two chunks and 5") << label << 2 * chunk + 5 << chunk;
        // 17 is one more than a block, so each piece starts one byte further into its block than
        // the one before, and the starts pass through every position.
        QTest::addRow("pieces of 17") << label << 1000 << 17;
        QTest::addRow("pieces of 1") << label << 40 << 1;
        // The carry happens at block 3, which is byte 48, just where the third piece begins. That
        // piece has to work out the carried counter from its offset, with no earlier piece to hand
        // it on.
        QTest::addRow("carry inside pieces of 24") << carry << 200 << 24;
        QTest::addRow("wrap after a chunk") << nearWrap << chunk + 100 << chunk;
        // The counter is 6 short of wrapping, so zero is reached at byte 96, inside the piece that
        // covers bytes 66 to 98.
        QTest::addRow("wrap inside pieces of 33") << QByteArray(15, char(0xff)) + QByteArray(1, char(0xfa)) << 300 << 33;
    }

    void piecesEqualTheWhole()
    {
        QFETCH(QByteArray, counter);
        QFETCH(int, length);
        QFETCH(int, piece);
        QByteArray data(length, Qt::Uninitialized);
        QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(data.data()), length / 4);
        const QByteArray whole = ModelDecryptor::applyKeystream(data, m_key, counter);
        QByteArray pieces(length, Qt::Uninitialized);
        // Last piece first: each stands on its own offset.
        for (qint64 offset = qint64(length - 1) / piece * piece; offset >= 0; offset -= piece) {
            // The last piece may be shorter: 1000 bytes in pieces of 17 start at offset 986 with
            // 14 bytes left. The counter passed on is always the one for the start of the data;
            // the offset alone tells the decryptor which block, and which byte in it, comes first.
            const qsizetype size = std::min<qsizetype>(piece, length - offset);
            ModelDecryptor::applyKeystream(data.constData() + offset, pieces.data() + offset, size, m_key, counter, offset);
        }
        QCOMPARE(pieces, whole);
    }

    void counterAfterCarriesAndWraps_data()
    {
        QTest::addColumn<QByteArray>("counter");
        QTest::addColumn<quint64>("blocks");
        QTest::addColumn<QByteArray>("expected");
        QTest::addRow("none") << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") << quint64(0)
                              << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        QTest::addRow("low byte") << QByteArray::fromHex("000000000000000000000000000000fe") << quint64(1)
                                  << QByteArray::fromHex("000000000000000000000000000000ff");
        QTest::addRow("into the upper half") << QByteArray::fromHex("0011223344556677ffffffffffffffff") << quint64(1)
                                             << QByteArray::fromHex("00112233445566780000000000000000");
        // 1 plus 2^64 - 1 is 2^64, so the low half becomes zero and the upper half gains one, even
        // with the largest step the parameter can hold.
        QTest::addRow("big step with carry") << QByteArray::fromHex("00000000000000000000000000000001") << ~quint64(0)
                                             << QByteArray::fromHex("00000000000000010000000000000000");
        QTest::addRow("wrap") << QByteArray(16, char(0xff)) << quint64(3) << QByteArray::fromHex("00000000000000000000000000000002");
    }

    void counterAfterCarriesAndWraps()
    {
        QFETCH(QByteArray, counter);
        QFETCH(quint64, blocks);
        QFETCH(QByteArray, expected);
        QCOMPARE(ModelDecryptor::counterAfter(counter, blocks).toHex(), expected.toHex());
        // Stepping one block at a time agrees for small steps.
        if (blocks < 8) {
            // Ties counterAfter() to the helper that the other tests build their keystreams with.
            // The limit is needed because the largest step in the table could not be counted
            // through one by one.
            QByteArray stepped = counter;
            for (quint64 i = 0; i < blocks; ++i)
                stepped = plusOne(stepped);
            QCOMPARE(stepped.toHex(), expected.toHex());
        }
    }

    void labelsGiveDifferentStreams()
    {
        const QByteArray data(100, 'x');
        const QByteArray base = ModelDecryptor::decryptModelFile(data, m_key, QStringLiteral("base/model.gguf"));
        const QByteArray vision = ModelDecryptor::decryptModelFile(data, m_key, QStringLiteral("vision/model.gguf"));
        // The labels differ only in the folder, so the whole path must enter the counter, not just
        // the file name. Equal data under one key would otherwise give equal output.
        QVERIFY(base != vision);
        QCOMPARE(base.size(), 100);
    }

    void badKeyLengthFailsAtSetUp()
    {
        for (const int length : {0, 31, 33}) {
            try {
                (void)ModelDecryptor::decryptModelFile(QByteArray("abc"), QByteArray(length, 'k'), QStringLiteral("base/a"));
                // Reached only if no exception came, so a key length that is silently accepted
                // fails the test.
                QFAIL("a key AES refuses must fail");
            } catch (const ModelDecryptorError &error) {
                QCOMPARE(error.kind(), ModelDecryptorError::Kind::cryptorCreationFailed);
                // Only the text around the status is compared, so the number itself may vary.
                QVERIFY(error.message().startsWith(QStringLiteral("Could not set up decryption (status ")));
                QVERIFY(error.message().endsWith(QStringLiteral(").")));
            }
        }
        // AES-128 and AES-192 keys are accepted.
        QCOMPARE(ModelDecryptor::decryptModelFile(QByteArray("abc"), QByteArray(16, 'k'), QStringLiteral("base/a")).size(), 3);
    }
};

QTEST_GUILESS_MAIN(ModelDecryptorTest)
#include "tst_modeldecryptor.moc"
