// sonabar-mci: the media control service's command shell; runs commands from its arguments or standard input.
#include <iostream>
#include <string>
#include <vector>

#include "platform/mci/CommandShell.h"

int main(int argc, char* argv[]) {
    const std::vector<std::string> commands(argv + 1, argv + argc);
    return sonabar::mci::runShell(commands, std::cin, std::cout, std::cerr, sonabar::mci::processSender());
}
