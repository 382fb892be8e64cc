// The loop a song marks for itself (game music: an intro, then a section over and over), found by the conventions
// songs use for it, and the settings that say how often it plays and how the song then fades out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/midi/MidiSong.h"

namespace sonabar::midi {

// How a song marks its loop. The words are those of the settings, the service and the renderer.
enum class LoopConvention {
    None,    // "none": no loop, or none looked for
    Cc111,   // "cc111": controller 111 marks the start, the song's end is the loop's end (RPG Maker)
    Cc110,   // "cc110": controller 110 marks the start, controller 111 the end (Descent, LeapFrog)
    Xmi,     // "xmi": controller 116 opens a FOR loop (value: the count, 0 = forever), 117 at 64 or more is its NEXT
    Emidi,   // "emidi": controllers 118/119 the global loop, else 116/117 a track's loop (116's value: the count)
    Marker,  // "marker": marker or text events "loopStart" and "loopEnd", any case
};

const char* loopConventionWord(LoopConvention convention);

// What to look for: every convention (auto), none, or one of them.
struct LoopChoice {
    bool automatic = true;
    LoopConvention only = LoopConvention::None;  // when not automatic; None: no loop at all

    bool operator==(const LoopChoice&) const = default;
};

// "auto", "none" or a convention's word (also "rpgmaker", "descent", "leapfrog", "markers"), any case.
std::optional<LoopChoice> loopChoiceFromWord(std::string_view word);
std::string loopChoiceWord(const LoopChoice& choice);

struct SongLoop {
    LoopConvention convention = LoopConvention::None;
    std::uint64_t startTick = 0;
    std::uint64_t endTick = 0;  // the first tick after the loop: the jump back happens on it
    double startMicros = 0.0;
    double endMicros = 0.0;
    int count = 0;  // how many times the song itself asks the loop to play; 0: forever (as the settings say)
    // Notes sounding at the jump sound on for the time they have in the file (an XMI note has its own length);
    // otherwise they are let go at the jump and ring out through their release.
    bool notesKeepTheirLength = false;
};

// The loop `song` marks by the conventions `choice` allows, trying in this order: markers, EMIDI's global loop,
// controllers 116/117 (EMIDI when they are in more than one track, else XMI), 110 with 111, and 111 alone. None for a
// song without marks, for a format 2 song, and for marks that give no stretch of time to loop.
std::optional<SongLoop> findLoop(const MidiSong& song, const LoopChoice& choice = {});

// How a song with a loop plays: its loop `count` times (1: the song plays once, as the file is), then, with a fade,
// on over the loop for `fadeDelaySeconds` and `fadeSeconds` while it fades to nothing; without one (both 0) the song
// goes on from the loop's end to its own end. A song that gives its loop a count of its own plays it that often (unless
// `count` is 1), and then goes on to its end.
struct LoopSettings {
    int count = 2;
    double fadeSeconds = 10.0;
    double fadeDelaySeconds = 0.0;
    LoopChoice choice;
    bool operator==(const LoopSettings&) const = default;
};

struct LoopLimits {
    static constexpr int kCountMin = 1;
    static constexpr int kCountMax = 100;
    static constexpr double kSecondsMax = 600.0;
};

// `song` as it plays with `loop` and `settings`: the intro, the loop's passes one after another and the fade or the
// song's end, one event list with its tempo points, its length the looped length. At each jump back to the loop's
// start, every channel's program, bank, controllers, pitch bend, pressure and registered parameters are set back to
// what they were at the loop's start, and the notes that still sound are let go or keep their length as the
// convention says. The song itself when the loop does not repeat.
MidiSong loopedSong(const MidiSong& song, const SongLoop& loop, const LoopSettings& settings);

// A song that fades out (see loopedSong()) for a synth that cannot be faded after it: from the fade's start, every
// channel's volume (controller 7) steps down every 50 ms in proportion to the fade, the song's own volume changes
// there scaled by it. A song without a fade as it is.
MidiSong withVolumeFade(const MidiSong& song);

// "cc111 start 1000 end 3000": the convention and the loop's start and end in milliseconds; "none" without a loop.
std::string loopStatusText(const std::optional<SongLoop>& loop);

// Scales `frames` stereo frames that start at song frame `at` by the fade that falls in a straight line from 1 at
// frame `from` to 0 at frame `to` (the song's end): the last frame before `to` is the last that sounds.
inline void fadeOut(float* samples, std::size_t frames, std::uint64_t at, std::uint64_t from, std::uint64_t to) {
    const double span = double(to - from);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t frame = at + i;
        const float gain = frame < from ? 1.0f : frame >= to ? 0.0f : float(double(to - frame) / span);
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
}

}  // namespace sonabar::midi
