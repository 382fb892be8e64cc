#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "LocaleGuard.h"
#include "platform/ui/Clock.h"

namespace sonabar {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZoneGuard() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

using sonabar::testing::LocaleGuard;

QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

TEST(Clock, DateTimeValuesCountDaysFromTheEndOf1899) {
    struct Case {
        QDateTime when;
        double value;
    };
    const Case cases[] = {
        {local(1899, 12, 30), 0},
        {local(1900, 1, 1), 2},
        {local(1899, 12, 30, 12), 0.5},
        {local(1999, 12, 31, 23, 45), 36525 + 0.9895833333333334},
        {local(2026, 12, 12, 10, 0, 0), 46368 + 10.0 / 24},
        // Before day zero the days count back and the time of day still counts forward.
        {local(1899, 12, 29, 6), -1.25},
        {local(1899, 12, 28, 18), -2.75},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(toDateTime(c.when), c.value, 1e-9) << c.when.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(toQDateTime(c.value), c.when) << c.value;
    }
}

TEST(Clock, ConversionsAreToTheSecond) {
    EXPECT_EQ(toQDateTime(toDateTime(QDateTime(QDate(2026, 5, 1), QTime(10, 0, 0, 999)))), local(2026, 5, 1, 10));
    // A value a hair below midnight is the next day's midnight, not 23:59:60.
    EXPECT_EQ(toQDateTime(46368 - 1e-9), local(2026, 12, 12));
    EXPECT_EQ(toQDateTime(-1.9999999999), local(1899, 12, 30));
    // Fifteen minutes added as 1/96 of a day land on the minute.
    EXPECT_EQ(toQDateTime(toDateTime(local(2026, 1, 1, 23, 50)) + kFifteenMinutes), local(2026, 1, 2, 0, 5));
}

TEST(Clock, IsLaterComparesToTheSecond) {
    const DateTime nine = toDateTime(local(2026, 12, 12, 9, 0, 0));
    const DateTime quarterPast = toDateTime(local(2026, 12, 12, 9, 15, 0));
    // Nine o'clock plus 1/96 of a day is the clock's 09:15:00, neither earlier nor later.
    EXPECT_FALSE(isLater(quarterPast, nine + kFifteenMinutes));
    EXPECT_FALSE(isLater(nine + kFifteenMinutes, quarterPast));
    EXPECT_TRUE(isLater(toDateTime(local(2026, 12, 12, 9, 15, 1)), nine + kFifteenMinutes));
    EXPECT_FALSE(isLater(nine, nine));
    // Before day zero the order still follows the moments: 29 December 06:00 is before 30 December 00:00.
    EXPECT_TRUE(isLater(0, -1.25));
    EXPECT_TRUE(isLater(-1.5, -1.25));
    EXPECT_FALSE(isLater(-2.0, -1.75));
}

TEST(Clock, WallClockSurvivesDaylightSavingChanges) {
    TimeZoneGuard zone("Europe/Berlin");
    // The clocks went forward at 02:00 on 29 March 2026 and back at 03:00 on 25 October 2026.
    const QDateTime cases[] = {
        local(2026, 3, 29, 1, 59, 59), local(2026, 3, 29, 3, 0, 0),   local(2026, 3, 29, 12, 0, 0),
        local(2026, 10, 25, 1, 30, 0), local(2026, 10, 25, 2, 30, 0), local(2026, 10, 25, 3, 30, 0),
    };
    for (const QDateTime& when : cases) {
        ASSERT_TRUE(when.isValid());
        EXPECT_EQ(toQDateTime(toDateTime(when)), when) << when.toString(Qt::ISODate).toStdString();
        EXPECT_NEAR(std::fmod(toDateTime(when), 1.0) * 24,
                    when.time().hour() + when.time().minute() / 60.0 + when.time().second() / 3600.0, 1e-6);
    }
    // Across the change, the values differ by wall-clock time, not elapsed time.
    const double before = toDateTime(local(2026, 3, 29, 1, 0, 0));
    const double after = toDateTime(local(2026, 3, 29, 4, 0, 0));
    EXPECT_NEAR((after - before) * 24, 3.0, 1e-9);
    // The same moment in UTC reads as the local wall clock.
    EXPECT_EQ(toQDateTime(toDateTime(QDateTime(QDate(2026, 7, 1), QTime(10, 0), Qt::UTC))), local(2026, 7, 1, 12));
}

TEST(Clock, NowIsTheLocalTimeToTheSecond) {
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const DateTime now = currentDateTime();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    const double seconds = std::fmod(now, 1.0) * 86400;
    EXPECT_NEAR(seconds, std::round(seconds), 1e-4);
    EXPECT_GE(toQDateTime(now), before);
    EXPECT_LE(toQDateTime(now), after);
}

TEST(Clock, DateTimeTextIsTheShortDateOneBlankAndTheTimeWithSeconds) {
    struct Case {
        QLocale locale;
        QDateTime when;
        const char* text;
    };
    const Case cases[] = {
        {QLocale(QLocale::French, QLocale::France), local(1999, 12, 31, 23, 45), "31/12/1999 23:45:00"},
        {QLocale(QLocale::French, QLocale::France), local(2026, 12, 12, 10, 0, 5), "12/12/2026 10:00:05"},
        {QLocale(QLocale::French, QLocale::France), local(2026, 12, 12), "12/12/2026"},
        {QLocale(QLocale::Swedish, QLocale::Sweden), local(1999, 12, 31, 23, 45), "1999-12-31 23:45:00"},
        {QLocale(QLocale::Swedish, QLocale::Sweden), local(1999, 12, 31, 0, 0, 1), "1999-12-31 00:00:01"},
        {QLocale(QLocale::English, QLocale::UnitedStates), local(1999, 12, 31, 23, 45), "12/31/99 11:45:00 PM"},
        {QLocale(QLocale::Chinese, QLocale::China), local(1999, 12, 31, 23, 45), "1999/12/31 23:45:00"},
    };
    for (const Case& c : cases) {
        LocaleGuard guard(c.locale);
        EXPECT_EQ(dateTimeText(toDateTime(c.when)), QString::fromUtf8(c.text)) << c.locale.name().toStdString();
    }
}

TEST(Clock, DateTimeTextNeverShowsTheTimeZone) {
    TimeZoneGuard zone("Europe/Berlin");
    LocaleGuard guard(QLocale(QLocale::German, QLocale::Germany));
    const QString text = dateTimeText(toDateTime(local(2026, 7, 1, 10, 30, 15)));
    EXPECT_EQ(text, QStringLiteral("01.07.26 10:30:15"));
    EXPECT_FALSE(timeFormatWithSeconds().contains(QLatin1Char('t')));
}

}  // namespace
}  // namespace sonabar
