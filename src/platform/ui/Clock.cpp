#include "platform/ui/Clock.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>
#include <cmath>

namespace sonabar {

namespace {

constexpr qint64 kSecondsPerDay = 24 * 60 * 60;

QDate dayZero() { return QDate(1899, 12, 30); }

// Cleans one unquoted stretch of a Qt time format: the time zone ("t") goes together with the brackets, comma and
// blanks that only set it apart ("HH:mm:ss (t)", "Bh:mm:ss [t]", "h:mm:ss AP, t", "t HH:mm:ss"), and the day period
// "B", which Qt does not know and would print as a letter, becomes Qt's AM/PM.
QString withoutZoneUnquoted(const QString& stretch) {
    static const QRegularExpression zone(QStringLiteral("[,\\s]*[(\\[{]?\\s*t+\\s*[)\\]}]?"));
    QString result = stretch;
    result.replace(zone, QStringLiteral(" "));
    result.replace(QLatin1Char('B'), QStringLiteral("AP"));
    return result;
}

// Removes the time zone from a Qt time format; quoted text stays as it is.
QString withoutZone(const QString& format) {
    QString result;
    QString unquoted;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == QLatin1Char('\'')) {
            if (!quoted) {
                result += withoutZoneUnquoted(unquoted);
                unquoted.clear();
            }
            quoted = !quoted;
            result.append(c);
        } else if (quoted) {
            result.append(c);
        } else {
            unquoted.append(c);
        }
    }
    result += withoutZoneUnquoted(unquoted);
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
