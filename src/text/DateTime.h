// The date-time value of the window's clock and state: days since 30 December 1899 with the time of day as fraction.
#pragma once

namespace sonabar {

// Days since 30 December 1899, 00:00, local time; the fraction is the time of day.
using DateTime = double;

// Fifteen minutes as a date-time span.
inline constexpr DateTime kFifteenMinutes = 1.0 / 96.0;

}  // namespace sonabar
