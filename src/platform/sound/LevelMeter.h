// Peak and RMS levels per channel of what a recording takes in, with a clip mark, for the window's meter.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

// Fed on the audio thread with the very frames a take records (no stream of its own to the server); read from any
// thread. The levels cover the last 0.3 s, in dB relative to full scale (a full-scale sine peaks at 0 dBFS and its
// RMS is -3 dBFS); silence is minus infinity. A clipped sample (one at full scale) marks the meter for 2 s of sound.
class LevelMeter {
public:
    static constexpr std::size_t kSliceFrames = kSampleRate / 20;
    static constexpr std::size_t kSlices = 6;
    static constexpr std::uint64_t kClipHoldFrames = 2 * kSampleRate;

    struct Levels {
        std::array<float, kChannels> peakDb{};
        std::array<float, kChannels> rmsDb{};
        bool clipped = false;
    };

    LevelMeter();

    // Audio side: one thread at a time.
    void feed(const std::int16_t* frames, std::size_t count);
    void feed(const float* frames, std::size_t count);

    Levels read() const;

    // "peak L R rms L R" and " clip" while the clip mark holds, each level in dBFS with one decimal ("-inf" for
    // silence); the form `status capture meter` answers.
    static std::string text(const Levels& levels);

private:
    template <typename Sample, typename ToInt>
    void feedAs(const Sample* frames, std::size_t count, ToInt toInt);
    void publish();

    // Audio side.
    std::array<std::int32_t, kChannels> slicePeak_{};
    std::array<double, kChannels> sliceSquares_{};
    std::size_t sliceFrames_ = 0;
    std::array<std::array<std::int32_t, kChannels>, kSlices> peaks_{};
    std::array<std::array<double, kChannels>, kSlices> squares_{};
    std::size_t next_ = 0;
    std::size_t slicesFilled_ = 0;
    std::uint64_t fed_ = 0;
    std::uint64_t lastClip_ = 0;
    bool everClipped_ = false;

    // Published after each slice.
    std::array<std::atomic<float>, kChannels> peakDb_;
    std::array<std::atomic<float>, kChannels> rmsDb_;
    std::atomic<bool> clipped_{false};
};

}  // namespace sonabar::sound
