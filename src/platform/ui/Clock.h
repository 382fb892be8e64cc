// The window's clock: the current local date-time as a date-time value, conversions to and from Qt's date-times,
// and the date-time text the labels and the automatic file name show.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

#include "text/DateTime.h"

namespace sonabar {

// Where the window reads "now"; tests pass a clock they set themselves.
using Clock = std::function<DateTime()>;

// The current local date and time, to the second.
DateTime currentDateTime();

// The local wall-clock date and time of `value` as a date-time value, to the second. Both conversions work on the
// wall clock, not on elapsed seconds, so a value keeps its date and time of day across a change of daylight saving.
DateTime toDateTime(const QDateTime& value);

// The local date-time of `value`, rounded to the second. Before 30 December 1899 the whole days count back while
// the fraction still counts forward (-1.25 is 29 December 1899, 06:00), as in every date-time value.
QDateTime toQDateTime(DateTime value);

// True when `a` lies strictly after `b`, compared to the second: values made by adding spans (a quarter of an hour
// is 1/96 of a day) can miss the clock's reading of the same moment by a rounding error.
bool isLater(DateTime a, DateTime b);

// The date and time formats of the user's locale (QLocale's default): the short date, and the long time with
// seconds but without the time zone.
QString shortDateFormat();
QString timeFormatWithSeconds();

// The short date, one blank, then the time with seconds ("31/12/1999 23:45:00" in a French locale); a value at
// exactly midnight gives the date alone.
QString dateTimeText(DateTime value);

}  // namespace sonabar
