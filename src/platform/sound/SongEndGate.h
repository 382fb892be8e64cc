// The recording of a song played on an external synthesizer: it starts at the synth's first sound, less the time
// from the song's start to its first note and a short pre-roll (the synth's latency and the reset before it cut),
// and ends once the sound has stayed below the noise floor for the quiet
// time after the song's last event, 15 s after that event at the latest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/sound/SoundCard.h"
#include "platform/sound/Take.h"

namespace sonabar::sound {

// What the song's player and the capture that records it tell each other; any thread.
struct ExternalSong {
    ExternalSong(double noiseFloorDb, int quietMs);

    static constexpr std::int64_t kNotYet = std::numeric_limits<std::int64_t>::max();
    const float floor;  // the noise floor, full scale 1.0
    const std::uint64_t quietFrames;
    // Where the song's first note lies after the moment it starts playing: the recording keeps that much before the
    // synth's first sound, so that a song that begins with silence keeps it, and only the synth's latency goes.
    // Set before a capture is made for the song.
    std::atomic<std::int64_t> leadInUs{0};
    // The steady clock's microseconds (see steadyNowUs()) at which the song's last event goes out, or at which the
    // song stopped before its end (a stop, its port gone); kNotYet until the player knows it.
    std::atomic<std::int64_t> lastEventUs{kNotYet};
    std::atomic<bool> recorded{false};  // a capture records the song: its player waits for the sound's end
    std::atomic<bool> ended{false};     // that capture has ended by the noise floor (or the 15 s)
};

std::int64_t steadyNowUs();

// Stands between the card and the take: it passes on the frames of the song's sound only, and finishes the take
// where the sound has ended. capture() runs on the card's audio thread and neither blocks nor allocates.
class SongEndGate : public CaptureSink {
public:
    static constexpr std::size_t kPreRollFrames = kSampleRate / 20;        // 50 ms before the first sound
    static constexpr std::size_t kLongestLeadIn = 30 * std::size_t{kSampleRate};  // kept of a song's silent start
    static constexpr std::uint64_t kLongestTail = 15 * std::uint64_t{kSampleRate};  // after the last event

    SongEndGate(std::shared_ptr<TakeRecorder> take, std::shared_ptr<ExternalSong> song);

    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) override;
    void captureEnded() override { take_->captureEnded(); }
    std::size_t room() const override { return take_->room(); }

    // Frames cut before the synth's first sound (the kept lead-in and pre-roll not counted); -1 before it sounded.
    std::int64_t latencyFrames() const { return latency_.load(std::memory_order_acquire); }

private:
    void finish();

    std::shared_ptr<TakeRecorder> take_;
    std::shared_ptr<ExternalSong> song_;
    const std::int16_t floor16_;
    std::size_t keep_;                   // frames kept before the first sound: the song's lead-in and the pre-roll
    std::vector<std::int16_t> preRoll_;  // the last `keep_` frames before the first sound, a ring
    std::size_t preRollStart_ = 0;
    std::size_t preRollFilled_ = 0;
    std::uint64_t before_ = 0;  // frames seen before the first sound
    bool sounding_ = false;
    bool done_ = false;
    std::uint64_t quiet_ = 0;  // quiet frames in a row after the last event
    std::uint64_t tail_ = 0;   // frames after the last event
    std::atomic<std::int64_t> latency_{-1};
};

}  // namespace sonabar::sound
