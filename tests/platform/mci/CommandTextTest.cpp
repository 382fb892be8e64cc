/*
 * Tests the command tokenizer and argument matcher on their own, without a media service. tokenize
 * splits a command into tokens and marks the quoted ones. matchArguments then reads the tokens
 * from a given index: first an optional positional value of a given kind, then keywords from a
 * phrase list, into an Arguments whose entries keep the order in which they were typed. quoteName
 * is checked as the reverse of tokenize for file names.
 */
#include <gtest/gtest.h>

#include "platform/mci/CommandText.h"
#include "platform/mci/ErrorCodes.h"

namespace sonabar::mci {
namespace {

// The phrases that may follow open's file or device name: type and alias take one word each, and
// wait takes no value.
const std::vector<Phrase> kOpenPhrases = {{"type", ValueKind::Word}, {"alias", ValueKind::Word}, {"wait"}};

// One open command, with the file name and alias that matching must give back; an empty alias
// means the command gave none.
struct PathCase {
    std::string command;
    std::string path;
    std::string alias;
};

// File names stand in commands quoted or not; unquoted ones run to the next keyword, blanks and all.
TEST(CommandText, FileNamesQuotedOrUpToTheNextKeyword) {
    // An unquoted path may hold blanks and backslashes and ends at a keyword in any case. A quoted
    // path keeps its double blanks. A quoted "type" is a name, not a keyword.
    const PathCase cases[] = {
        {"open C:\\My Music\\Song.mid type sequencer alias midi", "C:\\My Music\\Song.mid", "midi"},
        {"open \"/home/u/my  song.mid\" type sequencer alias midi", "/home/u/my  song.mid", "midi"},
        {"open /home/u/two  blanks.mid TYPE sequencer", "/home/u/two  blanks.mid", ""},
        {"open new type waveaudio alias capture wait", "new", "capture"},
        {"open \"type\" type sequencer alias \"my song\"", "type", "my song"},
    };
    for (const PathCase& c : cases) {
        std::vector<Token> tokens;
        ASSERT_EQ(tokenize(c.command, tokens), kOk) << c.command;
        Arguments arguments;
        // Matching starts at token 1, just after the verb, and takes a Path before any phrase, so
        // an unquoted name takes tokens until one starts a known phrase.
        ASSERT_EQ(matchArguments(c.command, tokens, 1, ValueKind::Path, kOpenPhrases, arguments), kOk) << c.command;
        ASSERT_TRUE(arguments.positional) << c.command;
        EXPECT_EQ(*arguments.positional, c.path) << c.command;
        const Arguments::Entry* alias = arguments.find("alias");
        // find gives null when no alias was typed, as in the third row, which the test counts as
        // an empty alias.
        EXPECT_EQ(alias != nullptr ? alias->text : "", c.alias) << c.command;
    }
}

// Inside quotes a name holds any byte but NUL; two quotes in a row stand for one. Outside quotes the command is
// text, and a quote may only open or close a name.
TEST(CommandText, AQuotedNameHoldsAnyByteAndDoubledQuotes) {
    const std::pair<std::string, std::string> names[] = {
        {"save c \"a\"\"b.wav\"", "a\"b.wav"},
        {"save c \"\"\"\"", "\""},
        {"save c \"\"", ""},
        {"save c \"x\"\"\"", "x\""},
        {"save c \"line\nbreak\x1b\x7f\"", "line\nbreak\x1b\x7f"},
        {"save c \"bad\xff\xfe\xc0\xaf.wav\"", "bad\xff\xfe\xc0\xaf.wav"},
        {"save c \"C:\\Music\\new.wav\"", "C:\\Music\\new.wav"},
    };
    for (const auto& [command, name] : names) {
        std::vector<Token> tokens;
        ASSERT_EQ(tokenize(command, tokens), kOk) << command;
        // Verb, device and name: a quoted name stays one token, whatever quotes, line breaks or
        // non-text bytes it holds.
        ASSERT_EQ(tokens.size(), 3u) << command;
        EXPECT_TRUE(tokens[2].quoted);
        EXPECT_EQ(tokens[2].text, name) << command;
        // quoteName gives a form that reads back as the same name.
        std::vector<Token> again;
        // quoteName's output, put back into a command, must read again as one token equal to the
        // name, with wait after it as a fourth token.
        ASSERT_EQ(tokenize("save c " + quoteName(name) + " wait", again), kOk) << name;
        ASSERT_EQ(again.size(), 4u) << name;
        EXPECT_EQ(again[2].text, name);
    }
    // Outside quotes, a lone quote after a closing one, a byte that is not text, an escape or a
    // trailing newline is refused, each with its own code.
    const std::pair<std::string, std::int32_t> refused[] = {
        {"save c \"a\"b.wav\"", kUnbalancedQuote},
        {"save c \"a\"\"", kUnbalancedQuote},
        {"save c a\"b.wav", kQuoteInName},
        {"save c \xff \"x.wav\"", kNotText},
        {"save c \"x.wav\" \x1b", kNotText},
        {"save c \"x.wav\" wait\n", kNotText},
    };
    for (const auto& [command, code] : refused) {
        std::vector<Token> tokens;
        EXPECT_EQ(tokenize(command, tokens), code) << command;
    }
}

// "TO Start" matches the two-word "to start" rather than "to" with a number, "Time Format MS"
// matches "time format" with MS as its value, and the last "time" matches the bare phrase.
TEST(CommandText, KeywordsAreMatchedLongestFirstAndWithoutCase) {
    const std::vector<Phrase> phrases = {
        {"to start"}, {"to end"}, {"to", ValueKind::Number}, {"time format", ValueKind::Word}, {"time"}};
    const std::string command = "seek c TO Start Time Format MS time";
    std::vector<Token> tokens;
    ASSERT_EQ(tokenize(command, tokens), kOk);
    Arguments arguments;
    // Index 2 skips the verb and the device, and ValueKind::None means the command takes no
    // positional value before its keywords.
    ASSERT_EQ(matchArguments(command, tokens, 2, ValueKind::None, phrases, arguments), kOk);
    ASSERT_EQ(arguments.entries().size(), 3u);
    EXPECT_EQ(arguments.entries()[0].phrase, "to start");
    EXPECT_EQ(arguments.entries()[1].phrase, "time format");
    // The value keeps its case as typed; only the matching of keywords ignores case.
    EXPECT_EQ(arguments.entries()[1].text, "MS");
    EXPECT_EQ(arguments.entries()[2].phrase, "time");

    // Eighteen digits with leading zeros still read as 42 for a Number phrase.
    const std::string numbered = "seek c to 000000000000000042";
    ASSERT_EQ(tokenize(numbered, tokens), kOk);
    Arguments number;
    ASSERT_EQ(matchArguments(numbered, tokens, 2, ValueKind::None, phrases, number), kOk);
    EXPECT_EQ(number.find("to")->number, 42u);
}

}  // namespace
}  // namespace sonabar::mci
