/*
 * Turns the interleaved frames a take records into per-channel peak and RMS levels in dBFS over
 * the last kSlices slices, with a held clip mark. Both feed overloads convert their samples to
 * integers and pass them to feedAs, which adds up each slice's peak and sum of squares. Each full
 * slice goes to publish, which folds the ring of slices into atomics that read copies out on any
 * thread.
 */
#include "platform/sound/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/sound/Samples.h"

namespace sonabar::sound {

namespace {

// Amplitude as a fraction of full scale to dB: 0.5 gives 20·log10(0.5) ≈ -6.0, and zero gives
// minus infinity rather than a log error.
float toDb(double fraction) {
    return fraction > 0.0 ? static_cast<float>(20.0 * std::log10(fraction)) : -std::numeric_limits<float>::infinity();
}

std::string dbText(float db) {
    // Minus infinity prints as "-inf"; a finite level keeps one decimal, so -6.02 prints as
    // "-6.0".
    if (!std::isfinite(db)) {
        return "-inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(db));
    return text;
}

}  // namespace

// Until the first slice is published, the meter reads as silence rather than 0 dBFS.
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
    // A piece at a time, up to the end of the slice: the samples as integers first, then the peak and the squares
    // in a few running lanes (even lanes left, odd right), loops the compiler vectorises. The squares are sums of
    // integers below 2^53, so they are exact in any order.
    constexpr std::size_t kPiece = 256;
    constexpr std::size_t kLanes = 4;
    static_assert(kLanes % kChannels == 0);
    std::array<std::int32_t, kPiece * kChannels> samples;
    while (count > 0) {
        // A piece stops at the end of the current slice, so each slice holds exactly kSliceFrames
        // frames when it is published.
        const std::size_t n = std::min({count, kSliceFrames - sliceFrames_, kPiece});
        const std::size_t values = n * kChannels;
        for (std::size_t i = 0; i < values; ++i) {
            samples[i] = toInt(frames[i]);
        }
        std::array<std::int32_t, kLanes> peak{};
        std::array<double, kLanes> squares{};
        std::size_t i = 0;
        // Lane j sees sample i+j, where i is a multiple of kLanes and kLanes a multiple of
        // kChannels, so each lane stays on one channel; the tail loop restarts j at 0 on such an i
        // and keeps that mapping.
        for (; i + kLanes <= values; i += kLanes) {
            for (std::size_t j = 0; j < kLanes; ++j) {
                const std::int32_t sample = samples[i + j];
                peak[j] = std::max(peak[j], sample < 0 ? -sample : sample);
                squares[j] += static_cast<double>(sample) * sample;
            }
        }
        for (std::size_t j = 0; i < values; ++i, ++j) {
            const std::int32_t sample = samples[i];
            peak[j] = std::max(peak[j], sample < 0 ? -sample : sample);
            squares[j] += static_cast<double>(sample) * sample;
        }
        for (std::size_t j = 0; j < kLanes; ++j) {
            slicePeak_[j % kChannels] = std::max(slicePeak_[j % kChannels], peak[j]);
            sliceSquares_[j % kChannels] += squares[j];
        }
        // A piece is scanned only when its largest size reaches full scale. The scan runs from the
        // end, so lastClip_ gets the piece's latest clipped frame, counted from the first frame
        // ever fed.
        if (*std::max_element(peak.begin(), peak.end()) >= 32767) {
            for (std::size_t k = values; k-- > 0;) {
                if (samples[k] >= 32767 || samples[k] <= -32767) {
                    lastClip_ = fed_ + k / kChannels;
                    everClipped_ = true;
                    break;
                }
            }
        }
        fed_ += n;
        sliceFrames_ += n;
        frames += values;
        count -= n;
        if (sliceFrames_ == kSliceFrames) {
            publish();
        }
    }
}

void LevelMeter::publish() {
    peaks_[next_] = slicePeak_;
    squares_[next_] = sliceSquares_;
    // While the ring is not yet full, next_ equals slicesFilled_, so slots 0 to slicesFilled_-1
    // are exactly the filled ones summed below.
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
        // The RMS divides by the frames the summed slices hold, with each channel's squares kept
        // apart: a channel at a constant 16384 gives sqrt(16384²)/32768 = 0.5, about -6.0 dB.
        const double frames = static_cast<double>(slicesFilled_ * kSliceFrames);
        peakDb_[c].store(toDb(peak / 32768.0), std::memory_order_relaxed);
        rmsDb_[c].store(toDb(std::sqrt(squares / frames) / 32768.0), std::memory_order_relaxed);
    }
    // The clip mark is decided only here, once per slice, so it clears at the first publish after
    // kClipHoldFrames frames have followed the last clip; this release store pairs with the
    // acquire load in read.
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
    // Channel 0, then channel 1, for the peak and then for the RMS.
    std::string text = "peak " + dbText(levels.peakDb[0]) + " " + dbText(levels.peakDb[1]) + " rms " +
                       dbText(levels.rmsDb[0]) + " " + dbText(levels.rmsDb[1]);
    if (levels.clipped) {
        text += " clip";
    }
    return text;
}

}  // namespace sonabar::sound
