// The service's command shell: runs command texts in order and prints replies and errors as sonabar-mci does.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace sonabar::mci {

// Sends a command and returns its code; the reply goes into `reply`.
using CommandSender = std::function<std::int32_t(const std::string& command, std::string& reply)>;

// Runs each of `commands` in order (when empty: each line of `in`, skipping blank lines and lines that start with
// #; a line that ends inside a quoted name goes on with the next, the line break being part of the name). Replies go to `out`, one line each; failures to `err` as "error CODE: TEXT". The shell's own word `sleep MS`
// waits MS milliseconds of wall time and prints nothing. Returns 0 when every command succeeded, else 1.
int runShell(const std::vector<std::string>& commands, std::istream& in, std::ostream& out, std::ostream& err,
             const CommandSender& send);

// A sender for the process's own service, through sendString() with a buffer large enough for any reply.
CommandSender processSender();

}  // namespace sonabar::mci
