// Unsaved recordings kept in the state folder from earlier runs: finding them, saving them and letting them go.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound/CaptureSaver.h"

namespace sonabar::sound {

// A lock on a kept recording's file, held through an open descriptor: while it lives, no other Sonabar lists the
// recording, so that one window alone offers, saves or removes it. It goes with the process, so that a crash leaves
// nothing locked.
class KeptRecordingLock {
public:
    explicit KeptRecordingLock(int fd) : fd_(fd) {}
    ~KeptRecordingLock();
    KeptRecordingLock(const KeptRecordingLock&) = delete;
    KeptRecordingLock& operator=(const KeptRecordingLock&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct KeptRecording {
    std::string path;
    std::time_t start = 0;  // when its recording started
    std::time_t stop = 0;   // when it stopped; after a crash, when it last grew
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // what it takes on disk
    std::string song;         // the song it recorded, as a full path; "" for a recording without one
    bool postponed = false;   // the user has been asked about it and chose to decide later
    // Held while any copy of the recording lives: a recording found is this process's alone.
    std::shared_ptr<const KeptRecordingLock> lock;
};

// Recordings kept for later stay this long after their stop; older ones go when the next start looks.
inline constexpr std::time_t kPostponedKeepSeconds = 30 * 24 * 60 * 60;
// All kept recordings together may take this much; above it the oldest of those kept for later go first.
inline constexpr std::uint64_t kKeptFolderBytes = 2'000'000'000;

// The unsaved recordings in CaptureSpool::folder(), oldest first, each locked (see KeptRecordingLock), without those
// another running Sonabar holds: the service while it records into one, a window while it offers one. First,
// recordings kept for later go whose stop lies more than kPostponedKeepSeconds before `now`, and then, oldest first,
// while all kept recordings together take more than `folderBytes`. A recording nobody was asked about is never removed
// here.
std::vector<KeptRecording> findKeptRecordings(std::time_t now, std::uint64_t folderBytes = kKeptFolderBytes);

// Saves a kept recording as `target` (as the save command saves a capture, at `level`; `report` receives what was
// written) and, once saved, removes it.
SaveError saveKeptRecording(const KeptRecording& recording, const std::string& target, std::string* detail = nullptr,
                            const Level& level = {}, LevelReport* report = nullptr);

// Removes a kept recording at the user's word.
bool discardKeptRecording(const KeptRecording& recording);

// Marks a kept recording as asked about, to be decided later; it is then kept within the limits above.
bool postponeKeptRecording(KeptRecording& recording);

// True when the recording's file has gone since it was found (something that takes no lock removed or renamed it):
// then there is nothing left to save, discard or keep.
bool keptRecordingGone(const KeptRecording& recording);

}  // namespace sonabar::sound
