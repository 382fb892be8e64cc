#include <gtest/gtest.h>

#include <QLocale>
#include <QStringList>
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

// Every locale Qt knows: the text holds the short date, one blank and the time to the second, and nothing of the
// time zone is left over, neither its name nor the brackets, comma or letters that stood around it.
TEST(Clock, DateTimeTextIsCleanInEveryLocale) {
    TimeZoneGuard zone("Europe/Berlin");
    // No digit of the hour, on either clock (21 or 9), stands in the minute or the second.
    const QDateTime when = local(2026, 3, 5, 21, 38, 57);
    const QStringList zoneNames = {QStringLiteral("CET"), QStringLiteral("GMT"), QStringLiteral("UTC"),
                                   when.timeZoneAbbreviation()};
    int checked = 0;
    for (const QLocale& locale :
         QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory)) {
        SCOPED_TRACE(locale.name().toStdString() + " " + locale.timeFormat(QLocale::LongFormat).toStdString());
        LocaleGuard guard(locale);
        const QString text = dateTimeText(toDateTime(when));
        const QString date = locale.toString(when.date(), locale.dateFormat(QLocale::ShortFormat));
        ASSERT_TRUE(text.startsWith(date + QLatin1Char(' '))) << text.toStdString();
        const QString time = text.mid(date.size() + 1);
        EXPECT_EQ(time, time.trimmed()) << text.toStdString();
        // Hour, minute and second in the locale's own digits; the hour on a 24-hour or a 12-hour clock.
        EXPECT_TRUE(time.contains(locale.toString(38))) << text.toStdString();
        EXPECT_TRUE(time.contains(locale.toString(57))) << text.toStdString();
        EXPECT_TRUE(time.contains(locale.toString(21)) || time.contains(locale.toString(9))) << text.toStdString();
        for (const QString& name : zoneNames) {
            EXPECT_FALSE(time.contains(name)) << text.toStdString();
        }
        for (const char* stray : {"(", ")", "[", "]", "{", "}", ","}) {
            EXPECT_FALSE(time.contains(QLatin1String(stray))) << text.toStdString();
        }
        // A Latin letter is there only when the locale's own time format spells it out: in quoted text or in its
        // AM/PM texts, in either case.
        QString allowed = locale.amText() + locale.pmText();
        const QStringList pieces = locale.timeFormat(QLocale::LongFormat).split(QLatin1Char('\''));
        for (qsizetype i = 1; i < pieces.size(); i += 2) {
            allowed += pieces[i];
        }
        for (const QChar c : time) {
            if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))) {
                EXPECT_TRUE(allowed.contains(c, Qt::CaseInsensitive)) << text.toStdString() << ": stray letter " << c.toLatin1();
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 300);
}

// The locales whose zone left brackets, a comma or a letter behind, with the text each must give.
TEST(Clock, DateTimeTextOfLocalesWhoseZoneStoodInBrackets) {
    TimeZoneGuard zone("Europe/Berlin");
    struct Case {
        const char* locale;
        const char* text;
    };
    const Case cases[] = {
        {"ca_ES", "5/3/26 14:37:52"},
        {"eu_ES", "26/3/5 14:37:52"},
        {"be_BY", "5.03.26 14:37:52"},
        {"sq_AL", "5.3.26 2:37:52 E PASDITES"},
        {"nds_DE", "5.03.26 Klock 14.37:52"},
        {"zh_TW", "2026/3/5 \u4e0b\u53482:37:52"},
        {"yue_HK", "2026/3/5 \u4e0b\u53482:37:52"},
        {"fa_IR", "\u06f2\u06f0\u06f2\u06f6/\u06f3/\u06f5 \u06f1\u06f4:\u06f3\u06f7:\u06f5\u06f2"},
    };
    for (const Case& c : cases) {
        LocaleGuard guard{QLocale(QString::fromLatin1(c.locale))};
        EXPECT_EQ(dateTimeText(toDateTime(local(2026, 3, 5, 14, 37, 52))), QString::fromUtf8(c.text)) << c.locale;
    }
}

}  // namespace
}  // namespace sonabar
