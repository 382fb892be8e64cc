#include "platform/ui/Clock.h"

#include <QLocale>
#include <QTime>
#include <cmath>

namespace sonabar {

namespace {

constexpr qint64 kSecondsPerDay = 24 * 60 * 60;

QDate dayZero() { return QDate(1899, 12, 30); }

// Removes the time zone ("t") from a Qt time format, with the blanks that set it apart; quoted text stays.
QString withoutZone(const QString& format) {
    QString result;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
            result.append(c);
        } else if (!quoted && c == QLatin1Char('t')) {
            continue;
        } else {
            result.append(c);
        }
    }
    return result.simplified();
}

}  // namespace

DateTime currentDateTime() { return toDateTime(QDateTime::currentDateTime()); }

DateTime toDateTime(const QDateTime& value) {
    const QDateTime local = value.toLocalTime();
    const qint64 days = dayZero().daysTo(local.date());
    const QTime time = local.time();
    // Milliseconds are dropped: every date-time of the window is to the second.
    const double fraction = (time.hour() * 3600 + time.minute() * 60 + time.second()) / double(kSecondsPerDay);
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

QDateTime toQDateTime(DateTime value) {
    const double whole = std::trunc(value);
    qint64 seconds = std::llround(std::fabs(value - whole) * kSecondsPerDay);
    QDate date = dayZero().addDays(static_cast<qint64>(whole));
    if (seconds >= kSecondsPerDay) {
        // A fraction that rounds up to a whole day is the next midnight, whichever way the days count.
        seconds -= kSecondsPerDay;
        date = date.addDays(1);
    }
    return QDateTime(date, QTime(0, 0).addSecs(static_cast<int>(seconds)));
}

namespace {

// Seconds since day zero on the wall clock; it grows with the moment also before day zero.
qint64 wallSeconds(DateTime value) {
    const double whole = std::trunc(value);
    return static_cast<qint64>(whole) * kSecondsPerDay + std::llround(std::fabs(value - whole) * kSecondsPerDay);
}

}  // namespace

bool isLater(DateTime a, DateTime b) { return wallSeconds(a) > wallSeconds(b); }

QString shortDateFormat() { return QLocale().dateFormat(QLocale::ShortFormat); }

QString timeFormatWithSeconds() {
    const QString format = withoutZone(QLocale().timeFormat(QLocale::LongFormat));
    // A locale whose long time has no seconds still gets them, since the start and stop are set to the second.
    return format.contains(QLatin1Char('s')) ? format : QStringLiteral("HH:mm:ss");
}

QString dateTimeText(DateTime value) {
    const QDateTime dateTime = toQDateTime(value);
    const QLocale locale;
    const QString date = locale.toString(dateTime.date(), shortDateFormat());
    if (dateTime.time() == QTime(0, 0)) {
        return date;
    }
    return date + QLatin1Char(' ') + locale.toString(dateTime.time(), timeFormatWithSeconds());
}

}  // namespace sonabar
