#include "platform/sound/KeptRecordings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/SpoolDetails.h"

namespace sonabar::sound {

KeptRecordingLock::~KeptRecordingLock() { close(fd_); }

namespace {

constexpr char kFresh[] = "capture-";
constexpr char kPostponed[] = "postponed-";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The start time in a spool's name: capture-YYYYMMDD-HHMMSS-XXXXXX.wav, in local time (when its device opened).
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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock a running Sonabar holds on a spool: the service from its creation while it records into it (see
// CaptureSpool::create), a window while it offers it. Null when another open file holds it, or when the name no
// longer leads to the file locked: the one who held it saved, discarded or renamed it before letting it go.
std::shared_ptr<const KeptRecordingLock> lockRecording(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    auto lock = std::make_shared<const KeptRecordingLock>(fd);
    struct stat locked {};
    struct stat named {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &locked) != 0 || stat(path.c_str(), &named) != 0 ||
        !sameFile(locked, named)) {
        return nullptr;
    }
    return lock;
}

std::uint64_t sizeOf(const std::string& path) {
    struct stat held {};
    return stat(path.c_str(), &held) == 0 ? static_cast<std::uint64_t>(held.st_size) : 0;
}

void removeRecording(const std::string& path) {
    unlink(path.c_str());
    unlink(spoolDetailsPath(path).c_str());
}

}  // namespace

std::vector<KeptRecording> findKeptRecordings(std::time_t now, std::uint64_t folderBytes) {
    std::vector<KeptRecording> found;
    std::uint64_t total = 0;  // every recording in the folder, those still being made too
    std::error_code error;
    const std::string details = spoolDetailsPath("");
    for (const auto& entry : std::filesystem::directory_iterator(CaptureSpool::folder(), error)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        const bool postponed = startsWith(name, kPostponed);
        if (!postponed && !startsWith(name, kFresh)) {
            continue;
        }
        if (endsWith(name, details)) {
            // Details whose recording has gone (a crash between the two removals) have nothing left to tell.
            if (!std::filesystem::exists(path.substr(0, path.size() - details.size()), error)) {
                std::filesystem::remove(entry.path(), error);
            }
            continue;
        }
        if (entry.path().extension() != ".wav" || !entry.is_regular_file(error)) {
            continue;
        }
        struct stat held {};
        if (stat(entry.path().c_str(), &held) != 0) {
            continue;
        }
        std::shared_ptr<const KeptRecordingLock> lock = lockRecording(path);
        if (!lock) {
            total += static_cast<std::uint64_t>(held.st_size);
            continue;
        }
        KeptRecording recording;
        recording.path = path;
        recording.stop = held.st_mtime;
        recording.bytes = static_cast<std::uint64_t>(held.st_size);
        recording.postponed = postponed;
        recording.lock = std::move(lock);
        const std::optional<SpoolDetails> noted = readSpoolDetails(path);
        // A recording that ended in a crash has no stop noted: it stopped when its file last grew.
        if (noted && noted->stop > 0) {
            recording.stop = noted->stop;
        }
        recording.start = noted && noted->start > 0 ? noted->start : startFromName(name, recording.stop);
        recording.start = std::min(recording.start, recording.stop);
        if (noted) {
            recording.song = noted->song;
        }
        if (postponed && now - recording.stop > kPostponedKeepSeconds) {
            removeRecording(path);
            continue;
        }
        const auto spool = CaptureSpool::openKept(recording.path);
        if (!spool || spool->length() == 0) {
            // Not a recording of ours that holds anything; an empty one has nothing to lose.
            if (spool) {
                removeRecording(path);
            }
            continue;
        }
        recording.frames = spool->length();
        recording.bytes += sizeOf(spoolDetailsPath(path));
        total += recording.bytes;
        found.push_back(recording);
    }
    std::sort(found.begin(), found.end(),
              [](const KeptRecording& a, const KeptRecording& b) { return a.start < b.start; });
    // Over the bound, those kept for later go, the one that stopped first first, until the rest fits.
    std::vector<const KeptRecording*> later;
    for (const KeptRecording& recording : found) {
        if (recording.postponed) {
            later.push_back(&recording);
        }
    }
    std::stable_sort(later.begin(), later.end(),
                     [](const KeptRecording* a, const KeptRecording* b) { return a->stop < b->stop; });
    std::vector<std::string> gone;
    for (const KeptRecording* recording : later) {
        if (total <= folderBytes) {
            break;
        }
        removeRecording(recording->path);
        total -= std::min(total, recording->bytes);
        gone.push_back(recording->path);
    }
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const KeptRecording& r) {
                                   return std::find(gone.begin(), gone.end(), r.path) != gone.end();
                               }),
                found.end());
    return found;
}

SaveError saveKeptRecording(const KeptRecording& recording, const std::string& target, std::string* detail,
                            const Level& level, LevelReport* report) {
    const auto spool = CaptureSpool::openKept(recording.path, detail);
    if (!spool) {
        return SaveError::Failed;
    }
    const SaveError result = saveWave(*spool, target, detail, kWaveDataLimit, level, report);
    if (result == SaveError::None) {
        removeRecording(recording.path);
    }
    return result;
}

bool discardKeptRecording(const KeptRecording& recording) {
    const bool removed = unlink(recording.path.c_str()) == 0;
    unlink(spoolDetailsPath(recording.path).c_str());
    return removed;
}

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
    // Its details go with it; without them it is offered with the times its file gives.
    rename(spoolDetailsPath(recording.path).c_str(), spoolDetailsPath(moved).c_str());
    recording.path = moved;
    recording.postponed = true;
    return true;
}

bool keptRecordingGone(const KeptRecording& recording) {
    struct stat named {};
    if (stat(recording.path.c_str(), &named) != 0) {
        return errno == ENOENT;
    }
    struct stat locked {};
    return recording.lock && fstat(recording.lock->fd(), &locked) == 0 && !sameFile(locked, named);
}

}  // namespace sonabar::sound
