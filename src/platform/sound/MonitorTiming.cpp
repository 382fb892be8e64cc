/*
 * Turns wall-clock microseconds into frame counts and tracks the frames a capture holds: chunk()
 * pads only before the first chunk, and silence() tops up what trails the clock by more than one
 * fragment.
 */
#include "platform/sound/MonitorTiming.h"

#include <algorithm>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

std::int64_t MonitorTiming::framesIn(std::int64_t us) { return us * kSampleRate / 1'000'000; }

std::size_t MonitorTiming::chunk(std::int64_t chunkUs, std::size_t count) {
    std::size_t padBefore = 0;
    if (!started_) {
        padBefore = static_cast<std::size_t>(std::max<std::int64_t>(framesIn(chunkUs - startUs_), 0));
        started_ = true;
    }
    delivered_ += padBefore + count;
    return padBefore;
}

std::size_t MonitorTiming::silence(std::int64_t nowUs) {
    const std::int64_t due = framesIn(nowUs - startUs_ - kFragmentUs);
    if (due <= static_cast<std::int64_t>(delivered_)) {
        return 0;
    }
    const auto missing = static_cast<std::size_t>(due - static_cast<std::int64_t>(delivered_));
    delivered_ += missing;
    // Once silence has gone in, a later chunk is never padded by its timestamp.
    started_ = true;
    return missing;
}

}  // namespace sonabar::sound
