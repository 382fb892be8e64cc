#include "platform/sound/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/sound/Samples.h"

namespace sonabar::sound {

namespace {

float toDb(double fraction) {
    return fraction > 0.0 ? static_cast<float>(20.0 * std::log10(fraction)) : -std::numeric_limits<float>::infinity();
}

std::string dbText(float db) {
    if (!std::isfinite(db)) {
        return "-inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(db));
    return text;
}

}  // namespace

LevelMeter::LevelMeter() {
    for (std::size_t c = 0; c < kChannels; ++c) {
        peakDb_[c].store(-std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
        rmsDb_[c].store(-std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
    }
}

void LevelMeter::feed(const std::int16_t* frames, std::size_t count) {
    feedAs(frames, count, [](std::int16_t sample) { return static_cast<std::int32_t>(sample); });
}

void LevelMeter::feed(const float* frames, std::size_t count) {
    // A song's mix, metered as the card plays it: beyond full scale it clips.
    feedAs(frames, count, [](float sample) { return static_cast<std::int32_t>(toSample(sample)); });
}

template <typename Sample, typename ToInt>
void LevelMeter::feedAs(const Sample* frames, std::size_t count, ToInt toInt) {
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            const std::int32_t sample = toInt(frames[i * kChannels + c]);
            const std::int32_t size = sample < 0 ? -sample : sample;
            slicePeak_[c] = std::max(slicePeak_[c], size);
            sliceSquares_[c] += static_cast<double>(sample) * sample;
            if (size >= 32767) {
                lastClip_ = fed_;
                everClipped_ = true;
            }
        }
        ++fed_;
        if (++sliceFrames_ == kSliceFrames) {
            publish();
        }
    }
}

void LevelMeter::publish() {
    peaks_[next_] = slicePeak_;
    squares_[next_] = sliceSquares_;
    next_ = (next_ + 1) % kSlices;
    slicesFilled_ = std::min(slicesFilled_ + 1, kSlices);
    slicePeak_ = {};
    sliceSquares_ = {};
    sliceFrames_ = 0;
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::int32_t peak = 0;
        double squares = 0.0;
        for (std::size_t s = 0; s < slicesFilled_; ++s) {
            peak = std::max(peak, peaks_[s][c]);
            squares += squares_[s][c];
        }
        const double frames = static_cast<double>(slicesFilled_ * kSliceFrames);
        peakDb_[c].store(toDb(peak / 32768.0), std::memory_order_relaxed);
        rmsDb_[c].store(toDb(std::sqrt(squares / frames) / 32768.0), std::memory_order_relaxed);
    }
    clipped_.store(everClipped_ && fed_ - lastClip_ < kClipHoldFrames, std::memory_order_release);
}

LevelMeter::Levels LevelMeter::read() const {
    Levels levels;
    levels.clipped = clipped_.load(std::memory_order_acquire);
    for (std::size_t c = 0; c < kChannels; ++c) {
        levels.peakDb[c] = peakDb_[c].load(std::memory_order_relaxed);
        levels.rmsDb[c] = rmsDb_[c].load(std::memory_order_relaxed);
    }
    return levels;
}

std::string LevelMeter::text(const Levels& levels) {
    std::string text = "peak " + dbText(levels.peakDb[0]) + " " + dbText(levels.peakDb[1]) + " rms " +
                       dbText(levels.rmsDb[0]) + " " + dbText(levels.rmsDb[1]);
    if (levels.clipped) {
        text += " clip";
    }
    return text;
}

}  // namespace sonabar::sound
