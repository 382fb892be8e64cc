// The command language: splitting a command text into words, and matching keywords against a verb's table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonabar::mci {

// The rules, in one place. A command is at most kMaxCommandLength bytes. Outside quoted names it is UTF-8 text
// without control characters (tabs count as blanks). Words are separated by blanks. A word that starts with a
// double quote is a quoted name: it runs to the closing double quote and holds any byte but NUL as it is (blanks,
// line breaks, control characters, bytes that are not UTF-8), and two double quotes in a row stand for one
// ("a""b" is a"b); the closing quote must end the word. A double quote inside any other word is refused. The first word is the verb, the second the device: a name, an alias or `all` (for open, a file name or
// `new`). The rest are keywords, each possibly followed by a value: a number (decimal digits only, at most 18 of
// them), a word, or a file name (quoted, or unquoted up to the next keyword). Keywords, verbs, device types and
// aliases are compared without regard to case; file names keep their case.
inline constexpr std::size_t kMaxCommandLength = 16384;

struct Token {
    std::string text;  // without its quotes
    bool quoted = false;
    std::size_t begin = 0;  // where the word stands in the command, quotes included
    std::size_t end = 0;
};

// Splits `command` into tokens; returns 0 or an error code.
std::int32_t tokenize(std::string_view command, std::vector<Token>& tokens);

bool sameWord(std::string_view a, std::string_view b);

// `name` as a quoted name that any command can carry, whatever bytes it holds: in double quotes, each of its own
// double quotes doubled.
std::string quoteName(std::string_view name);

// True when `text` ends inside a quoted name (an odd count of double quotes): a line of the shell that does so goes
// on with the next line, the line break being part of the name.
bool endsInsideQuotes(std::string_view text);

// What may follow a keyword.
enum class ValueKind { None, Number, Word, Path };

// A keyword of one or more words ("time format", "to start") and the value it takes.
struct Phrase {
    std::string_view words;
    ValueKind value = ValueKind::None;
};

// The keywords found in a command, in the order given.
class Arguments {
public:
    struct Entry {
        std::string_view phrase;  // as spelt in the table
        std::string text;         // the value, if any
        std::uint64_t number = 0;
    };

    bool has(std::string_view phrase) const { return find(phrase) != nullptr; }
    const Entry* find(std::string_view phrase) const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }

    // The value given right after the device name, for verbs that take one (the file name of save).
    std::optional<std::string> positional;

private:
    std::vector<Entry> entries_;
};

// Reads tokens[first...] as keywords of `phrases`; `positional` is the value kind expected before the first
// keyword (None when there is none). Returns 0 or an error code.
std::int32_t matchArguments(std::string_view command, const std::vector<Token>& tokens, std::size_t first,
                            ValueKind positional, const std::vector<Phrase>& phrases, Arguments& out);

// Formats a count as plain decimal digits.
std::string decimal(std::uint64_t value);

}  // namespace sonabar::mci
