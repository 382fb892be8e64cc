/*
 * Covers the number helpers used on service replies. leadingNumber reads the longest numeric
 * prefix after blanks, tabs and line feeds. replyInt32 and replyNumber read a whole reply up to
 * its first NUL, allowing blanks around it. shortestDecimalText and signedNumberText turn doubles
 * into their shortest decimal text, the second adding a sign position. Many cases are built as
 * NUL-ended, blank-padded buffers like those the service fills.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "media/NumberText.h"

namespace sonabar {
namespace {

// The reply, a NUL, then padding up to padTo characters: withNul("95000", 128) is 6 characters
// followed by 122 blanks.
QString withNul(const char* reply, qsizetype padTo = 0, QChar pad = QLatin1Char(' ')) {
    QString text = QString::fromLatin1(reply) + QChar(u'\0');
    if (text.size() < padTo) {
        text.append(QString(padTo - text.size(), pad));
    }
    return text;
}

struct LeadingCase {
    QString text;
    double expected;
};

// Reading stops at the first character that cannot extend the number, so "3.25.7" gives 3.25. Text
// with no number at all gives 0.
TEST(NumberText, LeadingNumberTakesTheLongestPrefixThatFormsANumber) {
    const LeadingCase cases[] = {
        {withNul("95000", 128), 95000},
        {QStringLiteral("   95000") + QChar(u'\0'), 95000},
        {QStringLiteral(" \t\n1000xyz"), 1000},
        {QStringLiteral("-2.5 s"), -2.5},
        {QStringLiteral("+7"), 7},
        {QStringLiteral(".5"), 0.5},
        {QStringLiteral("5."), 5},
        {QStringLiteral("1.5e3ms"), 1500},
        {QStringLiteral("2E-1"), 0.2},
        {QStringLiteral("2e"), 2},  // an exponent without digits is not part of the number
        {QStringLiteral("2e+"), 2},
        {QStringLiteral("3.25.7"), 3.25},
        {QStringLiteral("1 2"), 1},
        {QString(128, QLatin1Char(' ')), 0},
        {withNul(""), 0},
        {QString(), 0},
        {QStringLiteral("playing"), 0},
        {QStringLiteral("-"), 0},
        {QStringLiteral("."), 0},
        {QStringLiteral("\r5"), 0},  // only blanks, tabs and line feeds are skipped
    };
    for (const LeadingCase& c : cases) {
        EXPECT_DOUBLE_EQ(leadingNumber(c.text), c.expected) << c.text.toStdString();
    }
}

// Out-of-range values go to ±infinity and too-small ones to 0, rather than failing.
TEST(NumberText, LeadingNumberBeyondADoubleBecomesInfinityOrZero) {
    EXPECT_TRUE(std::isinf(leadingNumber(QStringLiteral("1e999"))));
    EXPECT_LT(leadingNumber(QStringLiteral("-1e999")), 0);
    EXPECT_EQ(leadingNumber(QStringLiteral("1e-999")), 0);
}

struct ReplyCase {
    QString text;
    std::int32_t expected;
};

// The whole reply before the NUL must be one number, or the result is 0. So "2500abc" and a text
// that is only blanks or NULs read 0. The value is rounded half to even, and anything outside the
// int32 range also gives 0.
TEST(NumberText, ThirtyTwoBitReadingOfAReply) {
    const ReplyCase cases[] = {
        {withNul("2500", 255), 2500},
        {withNul("2500", 255, QChar(u'\0')), 2500},
        {withNul("  2500  ", 255), 2500},  // blanks around the number are allowed
        {withNul("2.5"), 2},               // halves go to the even neighbour
        {withNul("3.5"), 4},
        {withNul("2.6"), 3},
        {withNul("-1.4"), -1},
        {withNul("2147483647"), 2147483647},
        {withNul("-2147483648"), std::numeric_limits<std::int32_t>::min()},
        {withNul("2147483648"), 0},  // beyond the 32-bit range
        {withNul("1e3"), 1000},
        {QStringLiteral("1250"), 1250},  // no NUL: the whole text
        // What a failed query can leave behind reads as 0.
        {QString(255, QLatin1Char(' ')), 0},
        {QString(255, QChar(u'\0')), 0},
        {withNul("", 255), 0},
        {withNul("2500abc", 255), 0},
        {withNul("stopped", 255), 0},
        {QStringLiteral("2.5") + QString(252, QLatin1Char(' ')), 2},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(replyInt32(c.text), c.expected) << c.text.left(20).toStdString();
    }
}

// Unlike replyInt32, replyNumber keeps values past 32 bits and marks an unreadable reply as empty
// rather than 0.
TEST(NumberText, ReplyNumberReadsPastTheThirtyTwoBitRange) {
    EXPECT_DOUBLE_EQ(replyNumber(withNul("4294967296", 255)).value_or(-1), 4294967296.0);
    EXPECT_FALSE(replyNumber(withNul("12 34")).has_value());
    EXPECT_FALSE(replyNumber(withNul("", 255)).has_value());
}

struct TextCase {
    double value;
    const char* shortest;
    const char* withSign;
};

// The loop gives shortestDecimalText the magnitude and signedNumberText the signed value, which
// puts a blank or '-' in front. -0.0 counts as not negative.
TEST(NumberText, ShortestDecimalTextAndSignPosition) {
    const TextCase cases[] = {
        {2.5, "2.5", " 2.5"},
        {3, "3", " 3"},
        {441000, "441000", " 441000"},
        {94000, "94000", " 94000"},
        {1.25, "1.25", " 1.25"},
        {0, "0", " 0"},
        {-0.0, "0", " 0"},
        {0.5, "0.5", " 0.5"},
        {0.001, "0.001", " 0.001"},
        {-1, "1", "-1"},
        {-2.75, "2.75", "-2.75"},
        {1e20, "100000000000000000000", " 100000000000000000000"},
        {1234.567, "1234.567", " 1234.567"},
    };
    for (const TextCase& c : cases) {
        const double magnitude = std::fabs(c.value);
        EXPECT_EQ(shortestDecimalText(magnitude), QString::fromLatin1(c.shortest)) << c.value;
        EXPECT_EQ(signedNumberText(c.value), QString::fromLatin1(c.withSign)) << c.value;
    }
    // Given a negative value directly, shortestDecimalText keeps its minus sign.
    EXPECT_EQ(shortestDecimalText(-3), QStringLiteral("-3"));
}

TEST(NumberText, MillisecondsDividedByAThousandShowThePlainDecimal) {
    // 1234 / 1000.0 is not exactly 1.234 as a double; the text must still not read 1.2339999999999999.
    const std::pair<std::int32_t, const char*> cases[] = {{1, "0.001"},      {999, "0.999"},        {1234, "1.234"},
                                                          {60001, "60.001"}, {3599999, "3599.999"}, {-1500, "-1.5"}};
    // Each millisecond count is divided by 1000.0 the way the seconds in the statistics label are.
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(shortestDecimalText(ms / 1000.0), QString::fromLatin1(text)) << ms;
    }
}

}  // namespace
}  // namespace sonabar
