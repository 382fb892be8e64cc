/*
 * Turns a command text into tokens and matches those tokens against a verb's keyword table.
 * tokenize splits on blanks and decodes quoted names with their doubled quotes. It checks the
 * unquoted text as UTF-8 one stretch at a time, each stretch ending where a quoted name begins.
 * matchArguments then walks the tokens: it takes an optional leading path, then at each position
 * the longest phrase that fits, followed by the value that phrase's kind calls for.
 */
#include "platform/mci/CommandText.h"

#include <algorithm>

#include "platform/mci/ErrorCodes.h"

namespace sonabar::mci {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when `text` is well-formed UTF-8 without control characters other than tab.
bool isText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        // The lead byte fixes how many continuation bytes follow and supplies its own payload
        // bits. Bytes 80–C1 and F5–FF never lead a well-formed sequence, so they are refused here.
        std::size_t extra = 0;
        std::uint32_t point = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        // A lead byte too close to the end is refused before anything is read past the text: a
        // lone C3 as the last byte gives i + 1 >= size.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points past U+10FFFF are not text.
        if ((extra == 2 && point < 0x800) || (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Only ASCII letters are folded, so sameWord compares bytes above 7F exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isNumber(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Words in a phrase are split on single spaces here and in phraseAt, so "to start" counts 2.
std::size_t wordCount(std::string_view words) {
    return static_cast<std::size_t>(std::count(words.begin(), words.end(), ' ')) + 1;
}

// Whether the phrase's words stand, unquoted, at tokens[at...].
bool phraseAt(const Phrase& phrase, const std::vector<Token>& tokens, std::size_t at) {
    std::string_view words = phrase.words;
    while (!words.empty()) {
        const std::size_t space = words.find(' ');
        const std::string_view word = words.substr(0, space);
        if (at >= tokens.size() || tokens[at].quoted || !sameWord(tokens[at].text, word)) {
            return false;
        }
        ++at;
        // After the last word, find gives npos and the view becomes empty, which ends the loop.
        words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
    }
    return true;
}

// The longest phrase standing at tokens[at], if any.
const Phrase* longestPhraseAt(const std::vector<Phrase>& phrases, const std::vector<Token>& tokens, std::size_t at) {
    const Phrase* best = nullptr;
    for (const Phrase& phrase : phrases) {
        // Only a strictly longer phrase replaces best, so a tie keeps the phrase listed first.
        // With both "to" and "to start" in a table, the tokens "to start 5" match "to start".
        if (phraseAt(phrase, tokens, at) && (best == nullptr || wordCount(phrase.words) > wordCount(best->words))) {
            best = &phrase;
        }
    }
    return best;
}

// A value of kind Path: a quoted word, or unquoted words up to the next keyword, taken as written.
std::size_t takePath(std::string_view command, const std::vector<Token>& tokens, std::size_t at,
                     const std::vector<Phrase>& phrases, std::string& path) {
    if (tokens[at].quoted) {
        path = tokens[at].text;
        return at + 1;
    }
    // An unquoted path runs over the following unquoted tokens until one begins a keyword. Its
    // text is cut from the command itself, so blanks between words stay as written: "a  b.wav"
    // keeps both of its blanks.
    std::size_t last = at;
    while (last + 1 < tokens.size() && !tokens[last + 1].quoted &&
           longestPhraseAt(phrases, tokens, last + 1) == nullptr) {
        ++last;
    }
    path = std::string(command.substr(tokens[at].begin, tokens[last].end - tokens[at].begin));
    return last + 1;
}

}  // namespace

std::int32_t tokenize(std::string_view command, std::vector<Token>& tokens) {
    tokens.clear();
    // The length is checked before any scanning, and tokens is left empty in that case.
    if (command.size() > kMaxCommandLength) {
        return kCommandTooLong;
    }
    std::size_t i = 0;
    // Where the text outside quoted names starts; it is checked a stretch at a time, as each quoted name begins.
    std::size_t plain = 0;
    while (i < command.size()) {
        if (isBlank(command[i])) {
            ++i;
            continue;
        }
        Token token;
        token.begin = i;
        if (command[i] == '"') {
            // The plain stretch is checked before the quoted bytes join the scan, since isText
            // would refuse bytes that a quoted name may hold.
            if (!isText(command.substr(plain, i - plain))) {
                return kNotText;
            }
            // Inside quotes any byte but NUL stands for itself, so that every name a file system allows can be
            // given; a doubled quote stands for one quote.
            std::size_t at = i + 1;
            while (true) {
                const std::size_t close = command.find('"', at);
                if (close == std::string_view::npos) {
                    return kUnbalancedQuote;
                }
                token.text.append(command.substr(at, close - at));
                // For "a""b" the first close is the second quote. Because the next byte is also a
                // quote, one quote is appended and the search resumes after the pair.
                if (close + 1 < command.size() && command[close + 1] == '"') {
                    token.text.push_back('"');
                    at = close + 2;
                    continue;
                }
                // A closing quote followed by a non-blank, as in "a"b, is refused rather than
                // starting a new word.
                if (close + 1 < command.size() && !isBlank(command[close + 1])) {
                    return kUnbalancedQuote;
                }
                i = close + 1;
                break;
            }
            token.quoted = true;
            // The next plain stretch begins just after the closing quote.
            plain = i;
        } else {
            while (i < command.size() && !isBlank(command[i])) {
                // A quote inside a name would make the name mean something else once quoted again.
                if (command[i] == '"') {
                    // The stretch before the quote is checked first, so bad text ahead of it
                    // reports kNotText rather than kQuoteInName.
                    return isText(command.substr(plain, i - plain)) ? kQuoteInName : kNotText;
                }
                ++i;
            }
            token.text = std::string(command.substr(token.begin, i - token.begin));
        }
        token.end = i;
        tokens.push_back(std::move(token));
    }
    // This checks the stretch after the last quoted name, or the whole command when it has none.
    if (!isText(command.substr(plain))) {
        return kNotText;
    }
    // A command of blanks only passes the text check and gives kEmptyCommand.
    return tokens.empty() ? kEmptyCommand : kOk;
}

std::string quoteName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    // Doubling each quote is the inverse of tokenize's rule: a"b becomes "a""b", which tokenizes
    // back to a"b.
    for (const char c : name) {
        out.push_back(c);
        if (c == '"') {
            out.push_back('"');
        }
    }
    out.push_back('"');
    return out;
}

// Doubled quotes add two to the count, so they never change its parity.
bool endsInsideQuotes(std::string_view text) { return std::count(text.begin(), text.end(), '"') % 2 == 1; }

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

const Arguments::Entry* Arguments::find(std::string_view phrase) const {
    for (const Entry& entry : entries_) {
        // The match is exact, not case-folded: a lookup finds an entry only under the table's own
        // spelling.
        if (entry.phrase == phrase) {
            return &entry;
        }
    }
    return nullptr;
}

std::int32_t matchArguments(std::string_view command, const std::vector<Token>& tokens, std::size_t first,
                            ValueKind positional, const std::vector<Phrase>& phrases, Arguments& out) {
    std::size_t at = first;
    // A leading path is taken only when the first token is quoted or begins no keyword; otherwise
    // positional stays unset.
    if (positional == ValueKind::Path && at < tokens.size() &&
        (tokens[at].quoted || longestPhraseAt(phrases, tokens, at) == nullptr)) {
        std::string path;
        at = takePath(command, tokens, at, phrases, path);
        out.positional = std::move(path);
    }
    while (at < tokens.size()) {
        const Phrase* phrase = longestPhraseAt(phrases, tokens, at);
        if (phrase == nullptr) {
            return kUnknownKeyword;
        }
        // A keyword given twice is refused rather than letting one value replace the other.
        if (out.has(phrase->words)) {
            return kConflictingKeywords;
        }
        at += wordCount(phrase->words);
        Arguments::Entry entry;
        entry.phrase = phrase->words;
        if (phrase->value != ValueKind::None) {
            // For Number kinds an unquoted keyword is not refused here: the Number case returns
            // kMissingValue for it and kBadNumber for any other non-number.
            if (at >= tokens.size() || (!tokens[at].quoted && longestPhraseAt(phrases, tokens, at) != nullptr &&
                                        phrase->value != ValueKind::Number)) {
                return kMissingValue;
            }
            switch (phrase->value) {
                case ValueKind::Number:
                    if (tokens[at].quoted || !isNumber(tokens[at].text)) {
                        return longestPhraseAt(phrases, tokens, at) != nullptr ? kMissingValue : kBadNumber;
                    }
                    // At most 18 digits keeps the value under 10^18, so stoull neither throws nor
                    // overflows 64 bits.
                    if (tokens[at].text.size() > 18) {
                        return kBadNumber;
                    }
                    entry.number = std::stoull(tokens[at].text);
                    // The digits are kept as written as well, leading zeros included.
                    entry.text = tokens[at].text;
                    ++at;
                    break;
                case ValueKind::Word:
                    entry.text = tokens[at].text;
                    ++at;
                    break;
                case ValueKind::Path:
                    // A path value ends at the next keyword, just as the leading path does.
                    at = takePath(command, tokens, at, phrases, entry.text);
                    break;
                case ValueKind::None:
                    break;
            }
        }
        out.entries().push_back(std::move(entry));
    }
    return kOk;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace sonabar::mci
