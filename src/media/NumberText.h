// Numbers read out of the media service's reply texts, and the text forms in which the window's labels show them.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace sonabar {

// The number at the start of `text`: blanks, tabs and line feeds first are skipped, then a sign, digits with an
// optional decimal point and an exponent are taken as far as they form a number. Reading stops at the first
// character that cannot continue it (in a reply, the NUL that ends it). No number there gives 0.
double leadingNumber(const QString& text);

// The reply in `text`, up to its first NUL (the whole text when it holds none), read as one decimal number with
// blanks allowed around it; nothing when it does not read as a number as a whole.
std::optional<double> replyNumber(const QString& text);

// The reply in `text` as a 32-bit signed integer, rounded to the nearest (halves to even). A reply that does not
// read as a number, or whose number lies beyond the 32-bit range, gives 0: a failed query can leave blanks, an
// empty reply or old text behind, and the labels then show 0 rather than stopping the program.
std::int32_t replyInt32(const QString& text);

// The number's decimal digits, with "." and the fractional digits only when there are any; never an exponent.
// 94000 gives "94000", 2.5 gives "2.5", 0.25 gives "0.25".
QString shortestDecimalText(double value);

// One blank before a value of zero or more, a minus sign before a negative one, then the shortest decimal text of
// the magnitude: " 2.5", " 3", " 441000", "-1". Values under 1 keep their zero: " 0.5".
QString signedNumberText(double value);

}  // namespace sonabar
