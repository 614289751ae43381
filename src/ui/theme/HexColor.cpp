/*
 * Parses a colour in three steps: trimmed() strips both ends down to letters, digits and marks,
 * scanHex() reads the number, and colorFromHex() picks the channel layout from the length of the
 * trimmed text. Bad input falls back to a value at each step instead of reporting an error.
 */
#include "ui/theme/HexColor.h"

#include "engines/common/Graphemes.h"

#include <limits>

namespace
{

// Letters and digits as Unicode counts them, the whole code point (a surrogate pair included).
bool isAlphanumericAt(QStringView text, qsizetype index, qsizetype *length)
{
    char32_t codePoint = text[index].unicode();
    *length = 1;
    // The bounds check comes before the look at the next unit, so a high surrogate at the very end
    // is judged alone.
    if (QChar::isHighSurrogate(codePoint) && index + 1 < text.size() && text[index + 1].isLowSurrogate()) {
        codePoint = QChar::surrogateToUcs4(text[index], text[index + 1]);
        *length = 2;
    }
    // Combining marks count as well, so an accent written as its own code point is not trimmed
    // away from its letter.
    return QChar::isLetterOrNumber(codePoint) || QChar::category(codePoint) == QChar::Mark_NonSpacing
        || QChar::category(codePoint) == QChar::Mark_SpacingCombining || QChar::category(codePoint) == QChar::Mark_Enclosing;
}

QStringView trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype length = 0;
    while (begin < text.size() && !isAlphanumericAt(text, begin, &length))
        ++begin;
    qsizetype end = text.size();
    // Goes backwards by whole code points: stepping onto half of a surrogate pair would misjudge
    // the character. When the first loop consumed everything, begin equals end and the result is
    // empty.
    while (end > begin) {
        qsizetype start = end - 1;
        if (text[start].isLowSurrogate() && start > begin && text[start - 1].isHighSurrogate())
            --start;
        if (isAlphanumericAt(text, start, &length))
            break;
        end = start;
    }
    return text.sliced(begin, end - begin);
}

// Reads an optional 0x prefix and then hexadecimal digits up to the first other character; 0 when
// nothing is read, and the largest value when the digits overflow 64 bits.
quint64 scanHex(QStringView text)
{
    // The prefix is skipped only when a hexadecimal digit follows it; otherwise the scan reads the
    // 0 and stops at the x.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X') && isxdigit(text[2].toLatin1()))
        text = text.sliced(2);
    quint64 value = 0;
    for (QChar c : text) {
        const int digit =
            c.unicode() < 128 && isxdigit(c.toLatin1()) ? QByteArrayView("0123456789abcdef").indexOf(char(tolower(c.toLatin1()))) : -1;
        if (digit < 0)
            break;
        // Tested before the shift, which would push the top four bits out. Sixteen digits fit; a
        // seventeenth fits only after a leading zero.
        if (value > (std::numeric_limits<quint64>::max() >> 4))
            return std::numeric_limits<quint64>::max();
        value = (value << 4) | quint64(digit);
    }
    return value;
}

} // namespace

QColor colorFromHex(QStringView text)
{
    const QStringView hex = trimmed(text);
    const quint64 v = scanHex(hex);
    int a = 255, r = 0, g = 0, b = 0;
    // The length decides, not the value, so leading zeros count: "0000FF" is six long and gives
    // blue.
    switch (Graphemes::count(hex.toString())) {
    case 8:
        // Only the alpha is special here; the colour channels sit in the same low 24 bits as in
        // the six-digit form. "80FF0000" gives alpha 128 and red 255.
        a = int((v >> 24) & 0xFF);
        [[fallthrough]];
    case 6:
        r = int((v >> 16) & 0xFF);
        g = int((v >> 8) & 0xFF);
        b = int(v & 0xFF);
        break;
    case 3:
        // Multiplying by 17 doubles the digit: 0xF becomes 0xFF (255) and 0x8 becomes 0x88 (136).
        r = int((v >> 8) & 0xF) * 17;
        g = int((v >> 4) & 0xF) * 17;
        b = int(v & 0xF) * 17;
        break;
    default:
        break;
    }
    return QColor(r, g, b, a);
}
