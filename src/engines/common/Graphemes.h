#pragma once

#include <QString>

// Texts measured in user-perceived characters (grapheme clusters), as the engines' debug lines
// count them: an emoji with its modifiers or a letter with its combining marks is one character.
class Graphemes
{
public:
    [[nodiscard]] static qsizetype count(const QString &text);
    // The first `n` characters (all of the text when it is shorter).
    [[nodiscard]] static QString prefix(const QString &text, qsizetype n);
    // The last `n` characters (all of the text when it is shorter).
    [[nodiscard]] static QString suffix(const QString &text, qsizetype n);
};
