// sonabar-mci: the media control service's command shell; runs commands from its arguments or standard input.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mci/CommandText.h"
#include "platform/mci/MediaControl.h"

namespace {

// `sleep MS` belongs to the shell: it lets a script wait in wall time between commands.
// Returns true when `line` was such a command; `ok` tells whether its number was good.
bool runShellWord(const std::string& line, bool& ok) {
    std::vector<sonabar::mci::Token> tokens;
    if (sonabar::mci::tokenize(line, tokens) != 0 || tokens.empty() || tokens[0].quoted ||
        !sonabar::mci::sameWord(tokens[0].text, "sleep")) {
        return false;
    }
    const bool digits = tokens.size() == 2 && !tokens[1].quoted && !tokens[1].text.empty() &&
                        tokens[1].text.size() <= 9 &&
                        tokens[1].text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        std::fprintf(stderr, "error: sleep needs one whole number of milliseconds\n");
        ok = false;
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(tokens[1].text)));
    ok = true;
    return true;
}

bool runLine(const std::string& line) {
    bool ok = true;
    if (runShellWord(line, ok)) {
        return ok;
    }
    // Big enough for any reply the service gives; a longer one is reported as an error, not cut.
    static char reply[65536];
    const std::int32_t code = sonabar::mci::sendString(line.c_str(), reply, sizeof reply, 0);
    if (code != 0) {
        std::fprintf(stderr, "error %d: %s\n", static_cast<int>(code), sonabar::mci::errorText(code).c_str());
        return false;
    }
    std::printf("%s\n", reply);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    bool allOk = true;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            allOk = runLine(argv[i]) && allOk;
        }
        return allOk ? 0 : 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        allOk = runLine(line) && allOk;
    }
    return allOk ? 0 : 1;
}
