#include "media/NumberText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace sonabar {

namespace {

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool isSkippedBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n'); }

// Where the number that starts at `start` ends: the longest prefix that forms a number. `start` may point at a sign.
// Returns `start` when no number begins there.
qsizetype numberEnd(const QString& text, qsizetype start) {
    qsizetype position = start;
    const qsizetype size = text.size();
    if (position < size && (text.at(position) == QLatin1Char('+') || text.at(position) == QLatin1Char('-'))) {
        ++position;
    }
    qsizetype digits = 0;
    while (position < size && isDigit(text.at(position))) {
        ++position;
        ++digits;
    }
    if (position < size && text.at(position) == QLatin1Char('.')) {
        qsizetype afterPoint = position + 1;
        qsizetype fraction = 0;
        while (afterPoint < size && isDigit(text.at(afterPoint))) {
            ++afterPoint;
            ++fraction;
        }
        // "5." still reads as 5; a lone "." is no number.
        if (digits + fraction > 0) {
            position = afterPoint;
            digits += fraction;
        }
    }
    if (digits == 0) {
        return start;
    }
    // The exponent counts only when it has digits: "2e" reads as 2, "2e3" as 2000.
    if (position < size && (text.at(position) == QLatin1Char('e') || text.at(position) == QLatin1Char('E'))) {
        qsizetype exponent = position + 1;
        if (exponent < size && (text.at(exponent) == QLatin1Char('+') || text.at(exponent) == QLatin1Char('-'))) {
            ++exponent;
        }
        const qsizetype exponentDigits = exponent;
        while (exponent < size && isDigit(text.at(exponent))) {
            ++exponent;
        }
        if (exponent > exponentDigits) {
            position = exponent;
        }
    }
    return position;
}

// Converts a text that numberEnd() accepted whole. The conversion ignores the process's locale, since the service
// always writes "." as its decimal point.
double convert(const QString& number) {
    std::string latin = number.toStdString();
    bool negative = false;
    std::size_t first = 0;
    if (!latin.empty() && (latin[0] == '+' || latin[0] == '-')) {
        negative = latin[0] == '-';
        first = 1;
    }
    double value = 0;
    const char* begin = latin.data() + first;
    const char* end = latin.data() + latin.size();
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too large gives infinity, too small gives zero, as a double would hold them.
        const auto exponent = latin.find_first_of("eE");
        const bool tiny = exponent != std::string::npos && latin.find('-', exponent) != std::string::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc() || stop != end) {
        value = 0;
    }
    return negative ? -value : value;
}

}  // namespace

double leadingNumber(const QString& text) {
    qsizetype start = 0;
    while (start < text.size() && isSkippedBlank(text.at(start))) {
        ++start;
    }
    const qsizetype end = numberEnd(text, start);
    if (end == start) {
        return 0;
    }
    return convert(text.mid(start, end - start));
}

std::optional<double> replyNumber(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    const QString reply = (nul < 0 ? text : text.left(nul)).trimmed();
    if (reply.isEmpty() || numberEnd(reply, 0) != reply.size()) {
        return std::nullopt;
    }
    return convert(reply);
}

std::int32_t replyInt32(const QString& text) {
    const std::optional<double> number = replyNumber(text);
    if (!number) {
        return 0;
    }
    const double rounded = std::nearbyint(*number);
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max())) {
        return 0;
    }
    return static_cast<std::int32_t>(rounded);
}

QString shortestDecimalText(double value) {
    if (value == 0 || std::isnan(value)) {
        return QStringLiteral("0");
    }
    // Fixed notation with the fewest digits that still read back as the same double: at most 309 digits before the
    // point, or about 330 characters for the smallest values.
    std::array<char, 400> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (error != std::errc()) {
        return QStringLiteral("0");
    }
    return QString::fromLatin1(buffer.data(), end - buffer.data());
}

QString signedNumberText(double value) {
    if (value < 0) {
        return QStringLiteral("-") + shortestDecimalText(-value);
    }
    return QStringLiteral(" ") + shortestDecimalText(value);
}

}  // namespace sonabar
