// The loop of a song in its recording (one pass, in frames), written into the saved file so that a player or a game
// can loop the file: a WAVE file's sampler chunk, LOOPSTART and LOOPLENGTH comments in FLAC, Ogg Vorbis and Opus.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sound/CaptureSaver.h"

namespace sonabar::sound {

// Frames of the recording at the card's rate, from its first frame; `end` is the first frame after the loop.
struct LoopPoints {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const LoopPoints&) const = default;
};

// The loop in the frames of a file of `format`: Opus files count at 48000 Hz, the others at the card's rate.
LoopPoints loopInFileFrames(const LoopPoints& loop, AudioFormat format);

// Adds LOOPSTART and LOOPLENGTH (in the file's frames) to a FLAC, Ogg Vorbis or Opus file; other formats hold none.
// False when the file could not be tagged.
bool writeLoopTags(const std::string& path, AudioFormat format, const LoopPoints& loop);

}  // namespace sonabar::sound
