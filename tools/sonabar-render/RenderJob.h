// Renders one song to an audio file through the media service on a virtual card of its own, run as fast as the
// processor allows: the same commands, player, mix and capture as a song recording in the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sound/Loudness.h"

namespace sonabar::render {

struct RenderResult {
    bool ok = false;
    bool skipped = false;         // its output exists and was kept (no --force): neither rendered nor failed
    std::string error;            // why it failed or was skipped, for the user
    std::uint64_t lengthMs = 0;   // of the file written
    std::string level;            // the save's report: loudness and true peak written, gain or samples clipped
};

// What a render in progress shows: the song's position and length in milliseconds, updated as it runs.
struct RenderProgress {
    std::atomic<std::uint32_t> positionMs{0};
    std::atomic<std::uint32_t> lengthMs{0};
};

// Plays `song` on a sequencer and records it with a capture started on the same block, until the capture ends
// where the song's sound has ended, then saves the capture as `output` (format by its extension). An existing
// `output` is kept and the song skipped, unless `force`. The song sounds with the settings the service finds (the
// settings file, SONABAR_SOUNDFONT and the process's overrides); the capture is saved at `level`.
RenderResult renderSong(const std::string& song, const std::string& output, bool force,
                        RenderProgress* progress = nullptr, const sound::Level& level = {});

}  // namespace sonabar::render
