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

bool runLine(const std::string& line, std::ostream& out, std::ostream& err, const CommandSender& send) {
    bool ok = true;
    if (runShellWord(line, err, ok)) {
        return ok;
    }
    std::string reply;
    const std::int32_t code = send(line, reply);
    if (code != 0) {
        err << "error " << code << ": " << errorTextWithDetail(code, line) << '\n' << std::flush;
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
