/*
 * Walks a GGUF header with a single cursor, `at`, decoding only the numbers that steer the walk.
 * The lambdas build on one another, and every advance goes through `skip`, which alone sets
 * `cutShort`. That flag decides whether a failed step returns 0 or -1.
 */
#include "engines/common/GgufHeader.h"

#include <QtEndian>

#include <iterator>
#include <type_traits>

qint64 ggufHeaderEnd(const char *data, qint64 available)
{
    enum : quint32 { String = 8, Array = 9 };
    const auto scalarSize = [](quint32 type) -> qint64 {
        // Indexed by value type. The zeros at 8 and 9 are String and Array, which have no fixed
        // size.
        static constexpr qint64 sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        return type < std::size(sizes) ? sizes[type] : 0;
    };
    qint64 at = 0;
    bool cutShort = false;
    const auto skip = [&](quint64 bytes) {
        // `at` never passes `available`, so the difference cannot go negative, and comparing
        // before adding keeps a huge length from overflowing the cursor.
        if (bytes > quint64(available - at)) {
            cutShort = true;
            return false;
        }
        at += qint64(bytes);
        return true;
    };
    const auto number = [&](auto &value) {
        if (!skip(sizeof value))
            return false;
        // `skip` has already moved `at` past the value, hence the step back.
        value = qFromLittleEndian<std::remove_reference_t<decltype(value)>>(data + at - sizeof value);
        return true;
    };
    const auto skipString = [&] {
        quint64 length = 0;
        return number(length) && skip(length);
    };
    const auto skipValue = [&](quint32 type) {
        if (type == String)
            return skipString();
        if (type != Array)
            return scalarSize(type) > 0 && skip(quint64(scalarSize(type)));
        quint32 element = 0;
        quint64 count = 0;
        if (!number(element) || !number(count))
            return false;
        if (element == String) {
            for (quint64 i = 0; i < count; ++i) {
                if (!skipString())
                    return false;
            }
            return true;
        }
        // An array of arrays gets size 0 here and is refused.
        const qint64 size = scalarSize(element);
        return size > 0 && count <= quint64(available) && skip(count * quint64(size));
    };

    quint32 magic = 0;
    quint32 version = 0;
    quint64 tensors = 0;
    quint64 pairs = 0;
    // These fields take 4 + 4 + 8 + 8 = 24 bytes; anything shorter returns 0 before the magic is
    // looked at.
    if (!number(magic) || !number(version) || !number(tensors) || !number(pairs))
        return cutShort ? 0 : -1;
    if (magic != 0x46554747u /* "GGUF" */ || version < 2)
        return -1;
    for (quint64 i = 0; i < pairs; ++i) {
        quint32 type = 0;
        if (!skipString() || !number(type) || !skipValue(type))
            return cutShort ? 0 : -1;
    }
    for (quint64 i = 0; i < tensors; ++i) {
        quint32 dimensions = 0;
        quint32 type = 0;
        quint64 offset = 0;
        // A 5-byte name and 2 dimensions take 8 + 5 + 4 + 16 + 4 + 8 = 45 bytes.
        if (!skipString() || !number(dimensions) || dimensions > 8 || !skip(quint64(dimensions) * 8) || !number(type) || !number(offset))
            return cutShort ? 0 : -1;
    }
    // Just past the last tensor description; padding before the tensor data is not counted.
    return at;
}
