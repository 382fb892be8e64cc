#include "platform/sound/KeptRecordings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/sound/CaptureSpool.h"

namespace sonabar::sound {

namespace {

constexpr char kFresh[] = "capture-";
constexpr char kPostponed[] = "postponed-";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The start time in a spool's name: capture-YYYYMMDD-HHMMSS-XXXXXX.wav, in local time.
std::time_t startFromName(const std::string& name, std::time_t fallback) {
    const std::size_t at = name.find('-');
    std::tm local{};
    if (at == std::string::npos ||
        std::sscanf(name.c_str() + at + 1, "%4d%2d%2d-%2d%2d%2d", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &local.tm_hour, &local.tm_min, &local.tm_sec) != 6) {
        return fallback;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    return start == static_cast<std::time_t>(-1) ? fallback : start;
}

// True while a running Sonabar holds the spool open (it keeps a lock on it).
bool inUse(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
}

}  // namespace

std::vector<KeptRecording> findKeptRecordings(std::time_t now) {
    std::vector<KeptRecording> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(CaptureSpool::folder(), error)) {
        const std::string name = entry.path().filename().string();
        const bool postponed = startsWith(name, kPostponed);
        if ((!postponed && !startsWith(name, kFresh)) || entry.path().extension() != ".wav" ||
            !entry.is_regular_file(error) || inUse(entry.path().string())) {
            continue;
        }
        struct stat held {};
        if (stat(entry.path().c_str(), &held) != 0) {
            continue;
        }
        KeptRecording recording{entry.path().string(), 0, held.st_mtime, 0, postponed};
        recording.start = std::min(startFromName(name, held.st_mtime), recording.stop);
        if (postponed && now - recording.stop > kPostponedKeepSeconds) {
            std::filesystem::remove(entry.path(), error);
            continue;
        }
        const auto spool = CaptureSpool::openKept(recording.path);
        if (!spool || spool->length() == 0) {
            // Not a recording of ours that holds anything; an empty one has nothing to lose.
            if (spool) {
                std::filesystem::remove(entry.path(), error);
            }
            continue;
        }
        recording.frames = spool->length();
        found.push_back(recording);
    }
    std::sort(found.begin(), found.end(),
              [](const KeptRecording& a, const KeptRecording& b) { return a.start < b.start; });
    return found;
}

SaveError saveKeptRecording(const KeptRecording& recording, const std::string& target, std::string* detail) {
    const auto spool = CaptureSpool::openKept(recording.path, detail);
    if (!spool) {
        return SaveError::Failed;
    }
    const SaveError result = saveWave(*spool, target, detail);
    if (result == SaveError::None) {
        unlink(recording.path.c_str());
    }
    return result;
}

bool discardKeptRecording(const KeptRecording& recording) { return unlink(recording.path.c_str()) == 0; }

bool postponeKeptRecording(KeptRecording& recording) {
    if (recording.postponed) {
        return true;
    }
    const std::filesystem::path path(recording.path);
    std::string name = path.filename().string();
    name = kPostponed + name.substr(sizeof kFresh - 1);
    const std::string moved = (path.parent_path() / name).string();
    if (rename(recording.path.c_str(), moved.c_str()) != 0) {
        return false;
    }
    recording.path = moved;
    recording.postponed = true;
    return true;
}

}  // namespace sonabar::sound
