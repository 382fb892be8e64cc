/*
 * Passes on to a take only the frames of a song played on an external synth, cutting the synth's
 * latency at the start and the silence after the song's end. The constructor sizes a ring that
 * holds the quiet frames kept before the first sound and marks the song as recorded. capture()
 * fills that ring until the first loud frame, then hands the ring to the take oldest first,
 * followed by the live frames. Once the song's last event has gone out, it counts quiet and tail
 * frames until the quiet time or the 15 s tail ends the take through finish(), which also sets the
 * song's ended flag.
 */
#include "platform/sound/SongEndGate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace sonabar::sound {

namespace {

// Either channel above the floor makes the frame loud; abs is taken on an int so that -32768
// cannot overflow.
bool loud(const std::int16_t* frame, std::int16_t floor) {
    return std::abs(int(frame[0])) > floor || std::abs(int(frame[1])) > floor;
}

}  // namespace

// Converts dB to linear: -60 dB gives 10^-3 = 0.001. The quiet time is at least 1 ms: 500 ms gives
// 500 * 44100 / 1000 = 22050 frames.
ExternalSong::ExternalSong(double noiseFloorDb, int quietMs)
    : floor(float(std::pow(10.0, noiseFloorDb / 20.0))),
      quietFrames(std::uint64_t(std::max(quietMs, 1)) * kSampleRate / 1000) {}

// The steady clock does not jump with wall-clock changes, so it compares safely with lastEventUs;
// kNotYet is never reached.
std::int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// floor16_ for 0.001 is lround(32.768) = 33. keep_ adds the lead-in, read once here, to the
// 2205-frame pre-roll; a negative lead-in counts as 0. A 1 s lead-in gives 2205 + 44100 = 46305
// frames.
SongEndGate::SongEndGate(std::shared_ptr<TakeRecorder> take, std::shared_ptr<ExternalSong> song)
    : take_(std::move(take)),
      song_(std::move(song)),
      floor16_(std::int16_t(std::clamp(std::lround(song_->floor * 32768.0f), 0L, 32767L))),
      keep_(kPreRollFrames +
            std::min<std::size_t>(kLongestLeadIn, std::size_t(std::max<std::int64_t>(0, song_->leadInUs.load())) *
                                                      kSampleRate / 1000000)),
      preRoll_(keep_ * kChannels) {
    // Released so that a player that sees it waits for ended.
    song_->recorded.store(true, std::memory_order_release);
}

// done_ makes every later capture() return at once.
void SongEndGate::finish() {
    done_ = true;
    take_->finish();
    song_->ended.store(true, std::memory_order_release);
}

void SongEndGate::capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) {
    if (done_) {
        return;
    }
    // Frames that come in once the song's last event has gone out count towards its end.
    const bool afterLast = steadyNowUs() >= song_->lastEventUs.load(std::memory_order_acquire);
    std::size_t i = 0;
    if (!sounding_) {
        while (i < count && !loud(frames + i * kChannels, floor16_)) {
            ++i;
        }
        // Up to the first sound (or the block's end) the frames go into the pre-roll.
        for (std::size_t k = 0; k < i; ++k) {
            // Once the ring is full, the oldest frame is overwritten and the start moves on, so
            // the ring holds the last keep_ quiet frames.
            const std::size_t slot = (preRollStart_ + preRollFilled_) % keep_;
            std::copy_n(frames + k * kChannels, kChannels, preRoll_.data() + slot * kChannels);
            if (preRollFilled_ < keep_) {
                ++preRollFilled_;
            } else {
                preRollStart_ = (preRollStart_ + 1) % keep_;
            }
        }
        before_ += i;
        // With a wholly quiet block, the tail counts only after the last event, so a synth silent
        // for 15 s past it ends the take.
        if (i == count) {
            if (afterLast) {
                tail_ += count;
                if (tail_ >= kLongestTail) {
                    finish();  // the synth never sounded
                }
            }
            return;
        }
        sounding_ = true;
        // Frames cut before the first sound: 50000 seen with 46305 kept gives 3695.
        latency_.store(std::int64_t(before_ - preRollFilled_), std::memory_order_release);
        // The ring is handed on oldest first, in two pieces: from its start to the buffer's end,
        // then the wrapped part from slot 0.
        const std::size_t first = std::min(preRollFilled_, keep_ - preRollStart_);
        take_->capture(preRoll_.data() + preRollStart_ * kChannels, first, cardFrame);
        take_->capture(preRoll_.data(), preRollFilled_ - first, cardFrame);
    }
    std::size_t end = count;
    if (afterLast) {
        for (std::size_t k = i; k < count; ++k) {
            // A loud frame restarts the quiet run; the frame that completes the quiet time or the
            // tail is kept, and nothing after it.
            quiet_ = loud(frames + k * kChannels, floor16_) ? 0 : quiet_ + 1;
            ++tail_;
            if (quiet_ >= song_->quietFrames || tail_ >= kLongestTail) {
                end = k + 1;
                break;
            }
        }
    }
    take_->capture(frames + i * kChannels, end - i, cardFrame + i);
    // Also finishes when a limit was reached on the block's very last frame, where end stays equal
    // to count.
    if (end < count || quiet_ >= song_->quietFrames || tail_ >= kLongestTail) {
        finish();
    }
}

}  // namespace sonabar::sound
