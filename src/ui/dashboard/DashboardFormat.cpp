/*
 * Turns relay, model and gauge values into the short texts and colours of the dashboard. Callers
 * pass in the current time, so a text follows from its arguments and not from a clock read here.
 * relativeTime supplies the time part for both the idle caption and the error lines, and gets its
 * ICU formatter from formatterFor. That formatter sits in a cache without a lock, so the
 * relative-time calls must stay on one thread.
 */
#include "ui/dashboard/DashboardFormat.h"

#include "ui/UiLog.h"
#include "ui/theme/HexColor.h"

#include <QJSValue>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <cmath>
#include <memory>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace
{

QColor white(double opacity)
{
    QColor colour(Qt::white);
    colour.setAlphaF(float(opacity));
    return colour;
}

// One formatter per locale: building one loads ICU's data for it.
const icu::RelativeDateTimeFormatter *formatterFor(const QLocale &locale)
{
    static QString cachedName;
    static std::unique_ptr<icu::RelativeDateTimeFormatter> cached;
    // The C locale has no ICU data of its own; English reads the same.
    const QString name = locale.language() == QLocale::C ? u"en"_s : locale.name();
    if (cached && cachedName == name)
        return cached.get();
    UErrorCode status = U_ZERO_ERROR;
    // The null number format makes ICU create the locale's default one.
    auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale(name.toUtf8().constData()),
                                                                      nullptr,
                                                                      UDAT_STYLE_SHORT,
                                                                      UDISPCTX_CAPITALIZATION_NONE,
                                                                      status);
    if (U_FAILURE(status)) {
        // Asked for again at every refresh: told once per locale.
        static QString reportedName;
        // exchange stores the new name and hands back the old one, so repeated failures of the
        // same locale stay quiet. The cached formatter of an earlier locale is left in place.
        if (std::exchange(reportedName, name) != name)
            qCWarning(quorvinexUi).nospace() << "No relative-time formatter for " << name << " (" << u_errorName(status)
                                             << "): times stay blank";
        return nullptr;
    }
    cachedName = name;
    cached = std::move(formatter);
    return cached.get();
}

// Whole calendar months from `from` to `to` (to ≥ from).
int monthsBetween(const QDateTime &from, const QDateTime &to)
{
    // The plain difference in months can be one too many when the last month is not yet complete.
    // From 31 January to 1 March it is 2, but 31 January plus 2 months is 31 March, past the end,
    // so the result is 1. addMonths falls back to the last day of a shorter month, so 31 January
    // to 28 February at the same time counts as 1.
    int months = (to.date().year() - from.date().year()) * 12 + to.date().month() - from.date().month();
    if (months > 0 && from.addMonths(months) > to)
        --months;
    return months;
}

} // namespace

QString DashboardFormat::elapsedText(qint64 seconds)
{
    // There is no hour part: 59 gives "59s", 60 gives "1m 0s" and 3725 gives "62m 5s".
    if (seconds < 60)
        return QString::number(seconds) + u's';
    return QString::number(seconds / 60) + u"m "_s + QString::number(seconds % 60) + u's';
}

qint64 DashboardFormat::elapsedSeconds(const QDateTime &start, const QDateTime &at)
{
    // Integer division truncates toward zero, as the count of whole seconds should.
    const qint64 seconds = start.msecsTo(at) / 1000;
    // A start later than `at`, as after a clock change, counts as 0 instead of a negative time.
    return std::max<qint64>(seconds, 0);
}

bool DashboardFormat::isRunning(RelayTypes::ActiveModel activeModel, const QDateTime &lastIncomingAt)
{
    return activeModel != RelayTypes::ActiveModel::None && lastIncomingAt.isValid();
}

QString DashboardFormat::relativeTime(const QDateTime &date, const QDateTime &now, const QLocale &locale)
{
    const icu::RelativeDateTimeFormatter *formatter = formatterFor(locale);
    if (!formatter || !date.isValid() || !now.isValid())
        return {};
    // The largest unit of which at least one whole has passed, counted toward zero.
    const bool past = date < now;
    // Put in order so that the span is never negative and monthsBetween gets the earlier date
    // first; `past` keeps the direction for the end.
    const QDateTime from = past ? date : now;
    const QDateTime to = past ? now : date;
    const qint64 seconds = from.secsTo(to);
    qint64 amount = seconds;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    // Months and years follow the calendar, while weeks and smaller units are fixed numbers of
    // seconds. 20 days are less than a month, so they become 20 / 7 = 2 weeks; 5400 seconds become
    // 1 hour.
    if (seconds >= 7 * 86'400) {
        const int months = monthsBetween(from, to);
        if (months >= 12) {
            amount = months / 12;
            unit = UDAT_REL_UNIT_YEAR;
        } else if (months >= 1) {
            amount = months;
            unit = UDAT_REL_UNIT_MONTH;
        } else {
            amount = seconds / (7 * 86'400);
            unit = UDAT_REL_UNIT_WEEK;
        }
    } else if (seconds >= 86'400) {
        amount = seconds / 86'400;
        unit = UDAT_REL_UNIT_DAY;
    } else if (seconds >= 3600) {
        amount = seconds / 3600;
        unit = UDAT_REL_UNIT_HOUR;
    } else if (seconds >= 60) {
        amount = seconds / 60;
        unit = UDAT_REL_UNIT_MINUTE;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    // ICU takes the direction from the sign, negative being the past. Negating the double, not the
    // integer, keeps the sign even when the amount is 0.
    formatter->formatNumeric(past ? -double(amount) : double(amount), unit, text, status);
    if (U_FAILURE(status)) {
        qCWarning(quorvinexUi) << "A relative time could not be formatted:" << u_errorName(status);
        return {};
    }
    // Copies the UTF-16 text out before the local string goes; the length is passed because ICU's
    // buffer need not end in a null.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

QString DashboardFormat::idleCaption(const QDateTime &lastIncomingAt, const QDateTime &now)
{
    if (!lastIncomingAt.isValid())
        return u"No requests yet"_s;
    return relativeTime(lastIncomingAt, now);
}

QString DashboardFormat::errorLine(const RelayQueryError &error, const QDateTime &now, const QLocale &locale)
{
    return relativeTime(error.occurredAt, now, locale) + u" — "_s + error.message;
}

QString DashboardFormat::errorLine(const QVariant &error, const QDateTime &now)
{
    if (error.metaType() == QMetaType::fromType<RelayQueryError>())
        return errorLine(error.value<RelayQueryError>(), now);
    // An error that is not the C++ type may come from QML as a script value or a map. Without a
    // message there is no line at all; without a time the message still shows, with the time
    // blank.
    QVariantMap fields;
    if (error.metaType() == QMetaType::fromType<QJSValue>())
        fields = error.value<QJSValue>().toVariant().toMap();
    else if (error.canConvert<QVariantMap>())
        fields = error.toMap();
    if (!fields.contains(u"message"_s))
        return {};
    return errorLine(RelayQueryError{fields.value(u"message"_s).toString(), fields.value(u"occurredAt"_s).toDateTime()}, now);
}

QString DashboardFormat::gaugePercentText(double fraction)
{
    // The product is truncated, not rounded: 0.29 reads 28%.
    return QString::number(qint64(std::trunc(fraction * 100))) + u'%';
}

double DashboardFormat::gaugeDrawnFraction(double fraction)
{
    // Keeps the drawn part within 0.001 to 1: a fraction of 1.5 is drawn full, though
    // gaugePercentText still says 150%.
    return std::max(std::min(fraction, 1.0), 0.001);
}

QColor DashboardFormat::gaugeColor(double fraction)
{
    // Tested from the highest limit down, and each limit belongs to its upper band: 0.85 gives
    // EF4444, 0.6 gives FBBF24.
    if (fraction >= 0.85)
        return colorFromHex(u"EF4444");
    if (fraction >= 0.6)
        return colorFromHex(u"FBBF24");
    return colorFromHex(u"34D399");
}

QString DashboardFormat::requestsHandledText(qint64 count)
{
    return QString::number(count) + u" handled this session"_s;
}

QString DashboardFormat::relayStatusText(RelayTypes::RelayConnectionState state)
{
    switch (state) {
    case RelayConnectionState::Disconnected:
        return u"Disconnected"_s;
    case RelayConnectionState::Connecting:
        return u"Connecting…"_s;
    case RelayConnectionState::RejectedNotApproved:
        return u"Waiting for approval"_s;
    case RelayConnectionState::Connected:
        return u"Connected"_s;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new state is not handled.
    return {};
}

QColor DashboardFormat::relayDotColor(RelayTypes::RelayConnectionState state)
{
    switch (state) {
    case RelayConnectionState::Disconnected:
        return white(0.25);
    case RelayConnectionState::Connecting:
    case RelayConnectionState::RejectedNotApproved:
        return colorFromHex(u"FBBF24");
    case RelayConnectionState::Connected:
        return colorFromHex(u"34D399");
    }
    return white(0.25);
}

double DashboardFormat::relayGlowRadius(RelayTypes::RelayConnectionState state)
{
    return state == RelayConnectionState::Connected ? 4 : 0;
}

QColor DashboardFormat::modelStateColor(ModelLoadState::Case state, bool active)
{
    switch (state) {
    case ModelLoadState::Case::Idle:
        return white(0.28);
    case ModelLoadState::Case::Loading:
        return colorFromHex(u"FBBF24");
    case ModelLoadState::Case::Ready:
        // `active` matters only once the model is ready, here as in modelStatusText, so colour and
        // text change together.
        return colorFromHex(active ? u"8B5CF6" : u"34D399");
    case ModelLoadState::Case::Failed:
        return colorFromHex(u"EF4444");
    }
    return white(0.28);
}

QString DashboardFormat::modelStatusText(ModelLoadState::Case state, bool active)
{
    switch (state) {
    case ModelLoadState::Case::Idle:
        return u"Not loaded"_s;
    case ModelLoadState::Case::Loading:
        return u"Loading…"_s;
    case ModelLoadState::Case::Ready:
        return active ? u"Working…"_s : u"Ready"_s;
    case ModelLoadState::Case::Failed:
        return u"Failed"_s;
    }
    return {};
}
