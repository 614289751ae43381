/*
 * Measures and cuts text by user-perceived characters rather than UTF-16 units. count() and
 * suffix() use the full list from boundaries(), while prefix() walks its own finder and stops
 * early.
 */
#include "Graphemes.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace {

// Code-unit offsets of every grapheme boundary, 0 and the length included.
QList<qsizetype> boundaries(const QString &text)
{
    QList<qsizetype> offsets;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // toNextBoundary() gives -1 past the end, which ends the loop.
    for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary())
        offsets.append(at);
    return offsets;
}

} // namespace

qsizetype Graphemes::count(const QString &text)
{
    if (text.isEmpty())
        return 0;
    return boundaries(text).size() - 1;
}

QString Graphemes::prefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype at = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // Fewer than `n` characters exist, so the whole text is the prefix.
        if (next < 0)
            return text;
        at = next;
    }
    return text.left(at);
}

QString Graphemes::suffix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    const QList<qsizetype> offsets = boundaries(text);
    const qsizetype characters = offsets.size() - 1;
    if (n >= characters)
        return text;
    // With 5 characters and `n` = 2, the cut is at offsets.at(3).
    return text.mid(offsets.at(characters - n));
}
