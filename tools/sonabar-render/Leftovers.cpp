/*
 * Finds and removes what earlier renders left behind: unfinished saves in the output folders,
 * recognised by sound::unfinishedSaveOwner, and recordings folders in the temporary folder,
 * recognised by folderOwner reading the process number from the name makeRecordingsFolder gives.
 * An entry is removed only when its process is gone or is this one, and lstat shows it is this
 * user's own regular file or folder. removeLeftovers adds up what it removed in a Removed, and
 * removedText turns that into one line.
 */
#include "Leftovers.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/sound/CaptureSaver.h"

namespace sonabar::render {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderPrefix = "sonabar-render-";
constexpr std::size_t kUniqueLetters = 6;  // mkdtemp's XXXXXX

// The process that made the recordings folder `name`, 0 for a name no render gives its folder.
long folderOwner(std::string_view name) {
    // The shortest name a render gives is the prefix, one digit, a dash and the six unique
    // letters; this check also keeps the dash position below from going negative.
    if (!name.starts_with(kFolderPrefix) || name.size() < kFolderPrefix.size() + 2 + kUniqueLetters) {
        return 0;
    }
    const std::string_view rest = name.substr(kFolderPrefix.size());
    // Example: "sonabar-render-4242-aB3xY9" leaves rest "4242-aB3xY9" of 11 characters, so dash =
    // 11 - 6 - 1 = 4 and digits = "4242".
    const std::size_t dash = rest.size() - kUniqueLetters - 1;
    const std::string_view digits = rest.substr(0, dash);
    // With at most nine digits and no leading zero, std::stol cannot overflow, and each process
    // number has only one spelling.
    if (rest[dash] != '-' || digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !std::all_of(rest.end() - kUniqueLetters, rest.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
        return 0;
    }
    return std::stol(std::string(digits));
}

bool goneOrThisOne(long pid) { return pid == static_cast<long>(::getpid()) || processGone(pid); }

// Whether `path` is, itself and not through a link, of this user and of the kind wanted.
bool ownedHere(const fs::path& path, bool folder) {
    // lstat does not follow links, so a link named like a leftover is never removed through, and
    // neither is what it points to.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) {
        return false;
    }
    return folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

std::uintmax_t sizeOfFolder(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    std::error_code error;
    // A failed step ends the walk, so the total counts only what was reached before it.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) {
            bytes += it->file_size(ignored);
        }
    }
    return bytes;
}

void notePlace(Removed& removed, const std::string& place) {
    if (std::find(removed.places.begin(), removed.places.end(), place) == removed.places.end()) {
        removed.places.push_back(place);
    }
}

std::string sizeText(std::uintmax_t bytes) {
    char text[32];
    // Example: 147,100,000 bytes gives "147.1 MB"; 999,999 bytes stays in kilobytes as "1000.0
    // kB".
    if (bytes >= 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
    }
    return text;
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Signal 0 only checks the process number. A refusal such as EPERM, for another user's process,
// counts as there, and a number of 0 or below never counts as gone.
bool processGone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string makeRecordingsFolder(const std::string& tempFolder) {
    std::string folder =
        (fs::path(tempFolder) / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX within the string's own buffer, so on success the string holds
    // the created folder's name.
    return ::mkdtemp(folder.data()) != nullptr ? folder : std::string();
}

Removed removeLeftovers(const std::vector<std::string>& outputFolders, const std::string& tempFolder) {
    Removed removed;
    for (const std::string& folder : outputFolders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const long owner = sound::unfinishedSaveOwner(it->path().filename().string());
            if (owner == 0 || !goneOrThisOne(owner) || !ownedHere(it->path(), false)) {
                continue;
            }
            std::error_code ignored;
            // On failure file_size gives uintmax_t(-1), which is then added as 0.
            const std::uintmax_t bytes = fs::file_size(it->path(), ignored);
            if (fs::remove(it->path(), ignored)) {
                ++removed.files;
                removed.bytes += bytes == std::uintmax_t(-1) ? 0 : bytes;
                notePlace(removed, folder);
            }
        }
    }
    if (!tempFolder.empty()) {
        std::error_code error;
        for (fs::directory_iterator it(tempFolder, error), end; !error && it != end; it.increment(error)) {
            const long owner = folderOwner(it->path().filename().string());
            if (owner == 0 || !goneOrThisOne(owner) || !ownedHere(it->path(), true)) {
                continue;
            }
            const std::uintmax_t bytes = sizeOfFolder(it->path());
            std::error_code ignored;
            // Counted only when remove_all reports no error, so a folder that was only partly
            // removed is not counted.
            if (fs::remove_all(it->path(), ignored) != std::uintmax_t(-1) && !ignored) {
                ++removed.folders;
                removed.bytes += bytes;
                notePlace(removed, tempFolder);
            }
        }
    }
    return removed;
}

std::string removedText(const Removed& removed) {
    std::string text;
    if (removed.files > 0) {
        text = counted(removed.files, "unfinished file", "unfinished files");
    }
    if (removed.folders > 0) {
        text += (text.empty() ? "" : " and ") + counted(removed.folders, "recordings folder", "recordings folders");
    }
    text += " (" + sizeText(removed.bytes) + ") in ";
    for (std::size_t i = 0; i < removed.places.size(); ++i) {
        text += (i == 0 ? "" : ", ") + removed.places[i];
    }
    return text;
}

}  // namespace sonabar::render
