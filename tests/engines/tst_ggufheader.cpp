// Where a GGUF header ends, read from headers built in memory: well-formed ones of every value
// kind, and the truncated and malformed ones a file that is still arriving, or no model at all,
// gives. Pure computation on a few hundred bytes: it runs in well under a second.
#include "engines/common/GgufHeader.h"

#include <QByteArray>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <memory>

namespace
{

constexpr qint64 incomplete = 0;
constexpr qint64 unknown = -1;

enum : quint32 { UInt8, Int8, UInt16, Int16, UInt32, Int32, Float32, Bool, String, Array, UInt64, Int64, Float64 };

// A header's bytes, little-endian as GGUF stores them.
class Bytes
{
public:
    Bytes &u32(quint32 value)
    {
        return put(value);
    }
    Bytes &u64(quint64 value)
    {
        return put(value);
    }
    Bytes &raw(const QByteArray &bytes)
    {
        m_data += bytes;
        return *this;
    }
    // A GGUF string: its length, then its bytes.
    Bytes &string(const QByteArray &text)
    {
        return u64(quint64(text.size())).raw(text);
    }
    [[nodiscard]] QByteArray data() const
    {
        return m_data;
    }

private:
    template<typename T>
    Bytes &put(T value)
    {
        char bytes[sizeof value];
        qToLittleEndian(value, bytes);
        m_data.append(bytes, sizeof bytes);
        return *this;
    }

    QByteArray m_data;
};

// The fixed start: magic, version, tensor count, pair count.
Bytes start(quint64 tensors, quint64 pairs, quint32 version = 3)
{
    return Bytes().raw("GGUF").u32(version).u64(tensors).u64(pairs);
}

// A key-value pair of one scalar of `size` bytes.
Bytes &scalarPair(Bytes &bytes, quint32 type, int size)
{
    return bytes.string("general.value").u32(type).raw(QByteArray(size, '\x01'));
}

// A tensor description: name, dimensions, type and data offset.
Bytes &tensor(Bytes &bytes, const QByteArray &name, quint32 dimensions)
{
    bytes.string(name).u32(dimensions);
    for (quint32 i = 0; i < dimensions; ++i)
        bytes.u64(16);
    return bytes.u32(0).u64(0);
}

// A header with a pair of each kind and two tensors, as a real model's begins.
QByteArray fullHeader()
{
    Bytes bytes = start(2, 4);
    bytes.string("general.architecture").u32(String).string("llama");
    bytes.string("llama.context_length").u32(UInt32).u32(2048);
    bytes.string("tokenizer.ggml.tokens").u32(Array).u32(String).u64(3).string("<s>").string("</s>").string("hi");
    bytes.string("tokenizer.ggml.scores").u32(Array).u32(Float32).u64(3).raw(QByteArray(12, '\0'));
    tensor(bytes, "token_embd.weight", 2);
    tensor(bytes, "output_norm.weight", 1);
    return bytes.data();
}

// Read from a copy of exactly `available` bytes, so that a read past them is a read past the
// allocation (which the sanitizer build reports).
qint64 endOf(const QByteArray &header, qint64 available)
{
    const auto copy = std::make_unique<char[]>(size_t(std::max<qint64>(available, 1)));
    std::copy_n(header.constData(), available, copy.get());
    return ggufHeaderEnd(copy.get(), available);
}

} // namespace

class GgufHeaderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headerEnd_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<qint64>("end");

        QTest::addRow("nothing") << QByteArray() << incomplete;
        QTest::addRow("magic only") << QByteArray("GGUF") << incomplete;
        QTest::addRow("cut inside the counts") << start(0, 0).data().left(20) << incomplete;
        QTest::addRow("no pairs, no tensors") << start(0, 0).data() << qint64(24);
        QTest::addRow("version 2") << start(0, 0, 2).data() << qint64(24);
        QTest::addRow("a later version") << start(0, 0, 4).data() << qint64(24);
        QTest::addRow("version 1") << start(0, 0, 1).data() << unknown;
        QTest::addRow("version 0") << start(0, 0, 0).data() << unknown;
        QTest::addRow("other magic") << Bytes().raw("GGML").u32(3).u64(0).u64(0).data() << unknown;
        // The magic is judged with the counts, once they are all there.
        QTest::addRow("other magic, cut short") << QByteArray("GGML\x03\0\0\0", 8) << incomplete;
        QTest::addRow("a file that is no model") << QByteArray(64, 'x') << unknown;

        const QByteArray full = fullHeader();
        QTest::addRow("pairs and tensors") << full << qint64(full.size());
        QTest::addRow("tensor data after it") << full + QByteArray(100, '\x7f') << qint64(full.size());

        const QList<std::pair<quint32, int>> scalars{{UInt8, 1},
                                                     {Int8, 1},
                                                     {UInt16, 2},
                                                     {Int16, 2},
                                                     {UInt32, 4},
                                                     {Int32, 4},
                                                     {Float32, 4},
                                                     {Bool, 1},
                                                     {UInt64, 8},
                                                     {Int64, 8},
                                                     {Float64, 8}};
        for (const auto &[type, size] : scalars) {
            Bytes bytes = start(0, 1);
            const QByteArray pair = scalarPair(bytes, type, size).data();
            QTest::addRow("scalar of type %u", type) << pair << qint64(pair.size());
            QTest::addRow("scalar of type %u, cut short", type) << pair.chopped(1) << incomplete;
        }
        Bytes unknownType = start(0, 1);
        QTest::addRow("value of type 13") << scalarPair(unknownType, 13, 8).data() << unknown;
        Bytes hugeType = start(0, 1);
        QTest::addRow("value of type 2^32-1") << scalarPair(hugeType, 0xffffffffu, 8).data() << unknown;

        Bytes text = start(0, 1);
        const QByteArray textPair = text.string("general.name").u32(String).string("tiny").data();
        QTest::addRow("string value") << textPair << qint64(textPair.size());
        QTest::addRow("string value, cut short") << textPair.chopped(1) << incomplete;
        QTest::addRow("key longer than the file") << start(0, 1).u64(1000).raw("general").data() << incomplete;
        QTest::addRow("string value of 2^63 bytes")
            << start(0, 1).string("general.name").u32(String).u64(quint64(1) << 63).raw("tiny").data() << incomplete;
        QTest::addRow("more pairs than the file holds") << start(0, ~quint64(0)).string("a").u32(UInt8).raw("\x01").data() << incomplete;

        Bytes numbers = start(0, 1);
        const QByteArray numberArray = numbers.string("a").u32(Array).u32(UInt32).u64(3).u32(1).u32(2).u32(3).data();
        QTest::addRow("array of numbers") << numberArray << qint64(numberArray.size());
        QTest::addRow("array of numbers, cut short") << numberArray.chopped(1) << incomplete;
        QTest::addRow("empty array of numbers") << start(0, 1).string("a").u32(Array).u32(UInt32).u64(0).data() << qint64(24 + 9 + 16);
        Bytes strings = start(0, 1);
        const QByteArray stringArray = strings.string("a").u32(Array).u32(String).u64(2).string("x").string("yz").data();
        QTest::addRow("array of strings") << stringArray << qint64(stringArray.size());
        QTest::addRow("array of strings, cut short") << stringArray.chopped(1) << incomplete;
        QTest::addRow("empty array of strings") << start(0, 1).string("a").u32(Array).u32(String).u64(0).data() << qint64(24 + 9 + 16);
        QTest::addRow("more strings than the file holds")
            << start(0, 1).string("a").u32(Array).u32(String).u64(~quint64(0)).string("x").data() << incomplete;
        // An element count no larger than the bytes read so far may still be arriving; a larger
        // one is no header at all.
        QTest::addRow("array count within the bytes, data cut short")
            << start(0, 1).string("a").u32(Array).u32(UInt64).u64(20).u64(1).data() << incomplete;
        QTest::addRow("array count past the bytes")
            << start(0, 1).string("a").u32(Array).u32(UInt8).u64(1000).raw("\x01").data() << unknown;
        QTest::addRow("array count of 2^64-1") << start(0, 1).string("a").u32(Array).u32(UInt64).u64(~quint64(0)).data() << unknown;
        QTest::addRow("array of arrays") << start(0, 1).string("a").u32(Array).u32(Array).u64(1).u32(UInt8).u64(0).data() << unknown;
        QTest::addRow("array of type 13") << start(0, 1).string("a").u32(Array).u32(13).u64(1).raw("\x01").data() << unknown;
        QTest::addRow("array cut before its count") << start(0, 1).string("a").u32(Array).u32(UInt8).data() << incomplete;

        for (const quint32 dimensions : {0u, 1u, 4u, 8u}) {
            Bytes bytes = start(1, 0);
            const QByteArray described = tensor(bytes, "weight", dimensions).data();
            QTest::addRow("tensor of %u dimensions", dimensions) << described << qint64(described.size());
            QTest::addRow("tensor of %u dimensions, cut short", dimensions) << described.chopped(1) << incomplete;
        }
        Bytes nine = start(1, 0);
        QTest::addRow("tensor of 9 dimensions") << tensor(nine, "weight", 9).data() << unknown;
        QTest::addRow("tensor of 2^32-1 dimensions") << start(1, 0).string("weight").u32(0xffffffffu).data() << unknown;
        QTest::addRow("tensor name longer than the file") << start(1, 0).u64(64).raw("weight").data() << incomplete;
        Bytes one = start(~quint64(0), 0);
        QTest::addRow("more tensors than the file holds") << tensor(one, "weight", 1).data() << incomplete;
    }

    void headerEnd()
    {
        QFETCH(QByteArray, header);
        QFETCH(qint64, end);
        QCOMPARE(endOf(header, header.size()), end);
    }

    // The staging parses the header again each time more of the file has arrived: every part of
    // a header short of its end reads as incomplete, never as something else.
    void everyPrefixIsIncomplete()
    {
        const QByteArray full = fullHeader();
        for (qint64 available = 0; available < full.size(); ++available)
            QCOMPARE(endOf(full, available), incomplete);
        QCOMPARE(endOf(full, full.size()), qint64(full.size()));
    }
};

QTEST_GUILESS_MAIN(GgufHeaderTest)
#include "tst_ggufheader.moc"
