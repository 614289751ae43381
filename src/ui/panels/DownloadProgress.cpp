/*
 * Turns raw byte counts and a download state into what the pill displays. The number functions
 * build on each other: text() takes its percentage from percentage(), which scales fraction(), and
 * formats both counts through byteCount(). No function keeps state, so each answer depends on its
 * arguments and, for byte counts, on the locale.
 */
#include "ui/panels/DownloadProgress.h"

#include "ui/theme/HexColor.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

double DownloadProgress::fraction(qint64 downloaded, qint64 total)
{
    // Also keeps the division below from a zero divisor.
    if (total <= 0)
        return 0;
    return std::min(double(downloaded) / double(total), 1.0);
}

int DownloadProgress::percentage(qint64 downloaded, qint64 total)
{
    return int(std::trunc(fraction(downloaded, total) * 100));
}

QString DownloadProgress::text(qint64 downloaded, qint64 total)
{
    return QString::number(percentage(downloaded, total)) + u"% · "_s + byteCount(downloaded) + u" of "_s + byteCount(total);
}

QString DownloadProgress::byteCount(qint64 bytes, const QLocale &locale)
{
    // Whole kilobytes, megabytes to a tenth, larger units to a hundredth, as file sizes are
    // usually written on the desktop.
    const qint64 size = bytes < 0 ? -bytes : bytes;
    // Picked by magnitude, so the sign is dropped first: 618,000,000 gets one decimal,
    // 1,500,000,000 gets two.
    const int precision = size < 1'000'000 ? 0 : size < 1'000'000'000 ? 1 : 2;
    QString text = locale.formattedDataSize(bytes, precision, QLocale::DataSizeSIFormat);
    // Without trailing zeros: "618 MB", not "618.0 MB".
    const qsizetype point = text.indexOf(locale.decimalPoint());
    // Without a decimal point, as for whole kilobytes, there is nothing to trim.
    if (point >= 0) {
        qsizetype end = point + locale.decimalPoint().size();
        while (end < text.size() && text.at(end).isDigit())
            ++end;
        qsizetype cut = end;
        // Walks back over zeros from the end of the decimals: "1.50 GB" loses one character and
        // becomes "1.5 GB".
        while (cut > point + locale.decimalPoint().size() && text.at(cut - 1) == u'0')
            --cut;
        // All decimals were zeros, so the point goes too. The unit after the digits stays.
        if (cut == point + locale.decimalPoint().size())
            cut = point;
        text.remove(cut, end - cut);
    }
    return text;
}

QColor DownloadProgress::stateColor(ModelDownloadState::Case state)
{
    // The cases are listed without a default, so that a compiler's switch warning can point out a
    // state added later.
    switch (state) {
    case ModelDownloadState::Case::Completed:
        return colorFromHex(u"34D399");
    case ModelDownloadState::Case::Failed:
        return colorFromHex(u"F87171");
    case ModelDownloadState::Case::Idle:
    case ModelDownloadState::Case::Downloading:
    case ModelDownloadState::Case::Paused:
    case ModelDownloadState::Case::Cancelled:
        break;
    }
    return colorFromHex(u"8B5CF6");
}

QString DownloadProgress::statusText(ModelDownloadState::Case state)
{
    switch (state) {
    case ModelDownloadState::Case::Idle:
        return u"Not downloaded"_s;
    case ModelDownloadState::Case::Completed:
        return u"Downloaded"_s;
    case ModelDownloadState::Case::Cancelled:
        return u"Cancelled"_s;
    case ModelDownloadState::Case::Failed:
    case ModelDownloadState::Case::Downloading:
    case ModelDownloadState::Case::Paused:
        break;
    }
    return {};
}
