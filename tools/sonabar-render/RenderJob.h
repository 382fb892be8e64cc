// Renders one song to an audio file through the media service on a virtual card of its own, run as fast as the
// processor allows: the same commands, player, mix and capture as a song recording in the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sound/Loudness.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::mci {
class MediaService;
struct ServiceSettings;
}

namespace sonabar::render {

struct RenderResult {
    bool ok = false;
    bool skipped = false;        // its output exists and was kept (no --force): neither rendered nor failed
    bool stopped = false;        // the run was stopped before the song was finished: nothing of it was saved
    std::string error;           // why it failed or was skipped, for the user
    std::uint64_t lengthMs = 0;  // of the file written
    std::string level;           // the save's report: loudness and true peak written, gain or samples clipped
};

// What a render in progress shows: the song's position and length in milliseconds, updated as it runs.
struct RenderProgress {
    std::atomic<std::uint32_t> positionMs{0};
    std::atomic<std::uint32_t> lengthMs{0};
};

// A queue that plays its songs on a MIDI output port in real time and records them from a source of the card's.
struct PortRecording {
    std::shared_ptr<sound::SoundCard> card;     // a real-time card that can record `input`
    std::string port;                           // as `info midi outputs` lists it
    std::string input;                          // as `set capture input` takes it
    const std::atomic<bool>* cancel = nullptr;  // set (Ctrl+C): the song stops, nothing is saved, it is `stopped`
};

// The user's settings that the service of every song takes (its sound, its port's reset and noise floor): the
// program loads them once and hands them in here before its first song. Without them songs take the defaults.
void useSettings(const mci::ServiceSettings& chosen);

// A song played and recorded, its capture not saved yet (see recordSong()).
struct RecordedSong {
    RenderResult result;                         // what the recording came to; failed already when there is no service
    std::unique_ptr<mci::MediaService> service;  // holds the ended capture, to be saved
    std::string output;
    sound::Level level;

    RecordedSong();
    RecordedSong(RecordedSong&&) noexcept;
    RecordedSong& operator=(RecordedSong&&) noexcept;
    ~RecordedSong();  // a recording never saved goes with its service
};

// Plays `song` on a sequencer and records it with a capture started on the same block, until the capture ends
// where the song's sound has ended, then saves the capture as `output` (format by its extension). An existing
// `output` is kept and the song skipped, unless `force`. The song sounds with the settings handed to useSettings();
// the capture is saved at `level`.
// With `through`, the song plays on its port instead, in real time, and the capture records the chosen input from
// the synth's first sound until its sound has ended at the noise floor; a cancel stops the song (the synth is
// silenced) and saves nothing.
// `kept`: where a worker keeps the unpaced card its songs play on one after another, made by its first song, so
// that a further song makes no card (nor its thread) of its own; null: a card for this song only.
RenderResult renderSong(const std::string& song, const std::string& output, bool force,
                        RenderProgress* progress = nullptr, const sound::Level& level = {},
                        const PortRecording* through = nullptr, std::shared_ptr<sound::SoundCard>* kept = nullptr);

// A song opened on the virtual card with a capture for it, not played yet (see openSong()).
struct OpenedSong {
    RecordedSong song;  // failed already when there is no service
    std::uint64_t songMs = 0;
};

// renderSong() on the virtual card in three steps, so that a worker opens its next song while one plays and saves
// one while the next plays: openSong() opens the song and its capture (or refuses it, as renderSong() does),
// recordSong() plays and records it, calling `whilePlaying` once the song has started, and saveSong() saves what it
// recorded. A song opened ahead is not heard until it plays: its synthesizer renders nothing before. Once `stop` is
// set, recordSong() plays no further song and ends the one that plays within a few milliseconds, saving nothing: the
// result is `stopped`.
OpenedSong openSong(const std::string& song, const std::string& output, bool force, const sound::Level& level,
                    std::shared_ptr<sound::SoundCard>* kept);
RecordedSong recordSong(OpenedSong opened, RenderProgress* progress, const std::function<void()>& whilePlaying = {},
                        const std::atomic<bool>* stop = nullptr);
RenderResult saveSong(RecordedSong recorded);

}  // namespace sonabar::render
