// What a render leaves until it ends: its recordings folder in the temporary folder and the unfinished saves beside
// its outputs; found again and removed once the process that made them is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonabar::render {

// Makes this run's own folder for its recordings in `tempFolder`, owner-only, named after this process
// ("sonabar-render-PID-XXXXXX"), so that a later run can tell whether its owner is still there. Empty on failure.
std::string makeRecordingsFolder(const std::string& tempFolder);

struct Removed {
    std::size_t files = 0;            // unfinished saves
    std::size_t folders = 0;          // recordings folders
    std::uintmax_t bytes = 0;         // of both together
    std::vector<std::string> places;  // the folders they were in, each once

    bool empty() const { return files == 0 && folders == 0; }
};

// Removes, in each of `outputFolders`, the unfinished saves (see sound::unfinishedSaveOwner) and, in `tempFolder`,
// the recordings folders of renders (see makeRecordingsFolder) whose process is gone, or is this one: when it runs
// this before it renders, none of them can be its own; after, it has stopped writing. Only what this user owns is
// looked at; anything else that only looks like them is left alone. Either folder may be empty: not looked at.
Removed removeLeftovers(const std::vector<std::string>& outputFolders, const std::string& tempFolder);

// "1 unfinished file and 1 recordings folder (147.1 MB) in out, /tmp": what was removed, for one line.
std::string removedText(const Removed& removed);

// Whether process `pid` has ended: no process of that number is there. A number that was given to another process
// since counts as there: only what is surely unused is removed.
bool processGone(long pid);

}  // namespace sonabar::render
