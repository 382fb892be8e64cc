#include "platform/mci/CommandShell.h"

#include <chrono>
#include <istream>
#include <ostream>
#include <thread>

#include "platform/mci/CommandText.h"
#include "platform/mci/MediaControl.h"

namespace sonabar::mci {

namespace {

// Returns true when `line` is the shell's `sleep MS`; `ok` then tells whether MS was a good number.
bool runShellWord(const std::string& line, std::ostream& err, bool& ok) {
    std::vector<Token> tokens;
    if (tokenize(line, tokens) != 0 || tokens[0].quoted || !sameWord(tokens[0].text, "sleep")) {
        return false;
    }
    ok = tokens.size() == 2 && !tokens[1].quoted && !tokens[1].text.empty() && tokens[1].text.size() <= 9 &&
         tokens[1].text.find_first_not_of("0123456789") == std::string::npos;
    if (!ok) {
        err << "error: sleep needs one whole number of milliseconds\n";
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(tokens[1].text)));
    return true;
}

// An error is one line however the names it quotes are spelt: their control characters are written as escapes.
std::string oneLine(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

bool runLine(const std::string& line, std::ostream& out, std::ostream& err, const CommandSender& send) {
    bool ok = true;
    if (runShellWord(line, err, ok)) {
        return ok;
    }
    std::string reply;
    const std::int32_t code = send(line, reply);
    if (code != 0) {
        err << "error " << code << ": " << oneLine(errorTextWithDetail(code, line)) << '\n' << std::flush;
        return false;
    }
    out << reply << '\n' << std::flush;
    return true;
}

}  // namespace

int runShell(const std::vector<std::string>& commands, std::istream& in, std::ostream& out, std::ostream& err,
             const CommandSender& send) {
    bool allOk = true;
    if (!commands.empty()) {
        for (const std::string& command : commands) {
            allOk = runLine(command, out, err, send) && allOk;
        }
        return allOk ? 0 : 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A quoted name may hold line breaks: a line that ends inside one goes on with the next.
        std::string more;
        while (endsInsideQuotes(line) && std::getline(in, more)) {
            line += '\n';
            line += more;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        allOk = runLine(line, out, err, send) && allOk;
    }
    return allOk ? 0 : 1;
}

CommandSender processSender() {
    return [](const std::string& command, std::string& reply) {
        // Larger than any reply the service gives; a longer one is an error, never cut.
        static std::vector<char> buffer(65536);
        const std::int32_t code =
            sendString(command.c_str(), buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
        reply = code == 0 ? std::string(buffer.data()) : std::string();
        return code;
    };
}

}  // namespace sonabar::mci
