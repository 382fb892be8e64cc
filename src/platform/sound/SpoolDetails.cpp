/*
 * Writes and reads a spool's ".about" file as lines of a key and a value: start and stop as
 * decimal seconds, and an optional escaped song path. Writing goes to a temporary file that is
 * then renamed over the old one. A process-wide flag can turn writing off, after which writes
 * report success. Reading caps the file's size, rejects a bad time or a file without times, and
 * skips keys it does not know.
 */
#include "platform/sound/SpoolDetails.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace sonabar::sound {

namespace {

// Only ever turned from true to false; no other data depends on its ordering, hence the relaxed
// loads and stores.
std::atomic<bool> detailsWanted{true};

// Details files are a few lines; anything much larger is not one of ours.
constexpr std::streamsize kMostBytes = 64 * 1024;

// A path may hold any byte but NUL, a line break included: each line break and backslash is written escaped.
std::string escaped(const std::string& text) {
    // A backslash becomes two backslashes and a line break "\n" or "\r", so a path always fits on
    // one line.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// The reverse of escaped(): after a backslash, n and r give line breaks and any other character
// stands for itself, so two backslashes give one. A lone backslash at the end is kept.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Digits only, so negative times are rejected; at most 18 digits stays below the long long limit
// of about 9.2e18, so strtoll cannot overflow.
std::optional<std::time_t> timeValue(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::time_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// Loops over partial writes and retries after EINTR; a zero-byte write or any other error fails.
bool writeAll(int fd, const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t wrote = write(fd, at, left);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

void writeNoSpoolDetails() { detailsWanted.store(false, std::memory_order_relaxed); }

std::string spoolDetailsPath(const std::string& spoolPath) { return spoolPath + ".about"; }

bool writeSpoolDetails(const std::string& spoolPath, const SpoolDetails& details) {
    // Reports success when details are turned off, so callers do not treat the skipped file as a
    // failure.
    if (!detailsWanted.load(std::memory_order_relaxed)) {
        return true;
    }
    const std::string path = spoolDetailsPath(spoolPath);
    std::string text = "start " + std::to_string(static_cast<long long>(details.start)) + "\nstop " +
                       std::to_string(static_cast<long long>(details.stop)) + "\n";
    if (!details.song.empty()) {
        text += "song " + escaped(details.song) + "\n";
    }
    // Written beside the old file and renamed over it, so that a crash leaves the old details or the new, whole.
    std::string pattern = path + ".XXXXXX";
    // mkostemp needs a writable, NUL-terminated buffer, in which it replaces the XXXXXX with the
    // name it made.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);  // owner-only, as the spool
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, text);
    const bool closed = close(fd) == 0;
    // On any failure the temporary file is removed and the old details are left untouched.
    if (!written || !closed || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        return false;
    }
    return true;
}

std::optional<SpoolDetails> readSpoolDetails(const std::string& spoolPath) {
    std::ifstream file(spoolDetailsPath(spoolPath), std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    // A read that fills all 64 KiB is taken as a file too large to be a details file.
    std::string text(static_cast<std::size_t>(kMostBytes), '\0');
    file.read(text.data(), kMostBytes);
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (file.gcount() == kMostBytes) {
        return std::nullopt;
    }
    SpoolDetails details;
    bool any = false;
    std::istringstream lines(text);
    std::string line;
    // The key runs up to the first space; a line without one has an empty value, so a bare "start"
    // rejects the whole file. A repeated key keeps its last value.
    while (std::getline(lines, line)) {
        const std::size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (key == "start" || key == "stop") {
            const std::optional<std::time_t> time = timeValue(value);
            if (!time) {
                return std::nullopt;
            }
            (key == "start" ? details.start : details.stop) = *time;
            any = true;
        } else if (key == "song") {
            details.song = unescaped(value);
        }
    }
    // At least one start or stop line is needed; a song line alone is not enough.
    if (!any) {
        return std::nullopt;
    }
    return details;
}

}  // namespace sonabar::sound
