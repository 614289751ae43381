#include "engines/common/Graphemes.h"

#include <QList>

#include <unicode/ubrk.h>

#include <memory>

namespace
{

// Code-unit offsets of every grapheme boundary, 0 and the length included. ICU's character
// break iterator, not QTextBoundaryFinder: Qt 6.4 splits a flag that follows an emoji.
QList<qsizetype> boundaries(const QString &text)
{
    if (text.isEmpty())
        return {0};
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> iterator(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()), &status),
        &ubrk_close);
    QList<qsizetype> offsets;
    if (U_FAILURE(status) || !iterator) {
        // Only when ICU lacks its data: count code points rather than fail a debug line.
        for (qsizetype at = 0; at < text.size(); ++at) {
            if (at == 0 || !text.at(at).isLowSurrogate() || !text.at(at - 1).isHighSurrogate())
                offsets.append(at);
        }
        offsets.append(text.size());
        return offsets;
    }
    for (int32_t at = ubrk_first(iterator.get()); at != UBRK_DONE; at = ubrk_next(iterator.get()))
        offsets.append(at);
    return offsets;
}

} // namespace

qsizetype Graphemes::count(const QString &text)
{
    return boundaries(text).size() - 1;
}

QString Graphemes::prefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    const QList<qsizetype> offsets = boundaries(text);
    if (n >= offsets.size() - 1)
        return text;
    return text.left(offsets.at(n));
}

QString Graphemes::suffix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    const QList<qsizetype> offsets = boundaries(text);
    const qsizetype characters = offsets.size() - 1;
    if (n >= characters)
        return text;
    return text.mid(offsets.at(characters - n));
}
