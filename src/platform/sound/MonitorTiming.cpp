#include "platform/sound/MonitorTiming.h"

#include <algorithm>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

std::int64_t MonitorTiming::framesIn(std::int64_t us) { return us * kSampleRate / 1'000'000; }

void MonitorTiming::arriving(std::int64_t nowUs, std::size_t frames) {
    if (unansweredPad_ == 0 || nowUs < startUs_) {
        return;
    }
    if (answeredSinceUs_ < 0) {
        answeredSinceUs_ = nowUs;
    } else if (nowUs - answeredSinceUs_ > kStallUs) {
        unansweredPad_ = 0;  // the monitor is back at the real rate
        return;
    }
    const std::int64_t room = framesIn(nowUs - startUs_ + kBurstMarginUs) -
                              static_cast<std::int64_t>(delivered_ + dropAhead_);
    const std::int64_t excess = static_cast<std::int64_t>(frames) - room;
    if (excess <= 0) {
        return;
    }
    const std::uint64_t drop = std::min(static_cast<std::uint64_t>(excess), unansweredPad_);
    dropAhead_ += drop;
    unansweredPad_ -= drop;
}

MonitorTiming::Plan MonitorTiming::chunk(std::int64_t chunkUs, std::size_t count) {
    Plan plan;
    if (!started_) {
        const std::int64_t offset = framesIn(chunkUs - startUs_);
        if (offset < 0) {
            // Audible before the capture began: not part of it.
            plan.skip = static_cast<std::size_t>(std::min<std::int64_t>(-offset, static_cast<std::int64_t>(count)));
            if (plan.skip == count) {
                return plan;
            }
        } else {
            // The first data came late (the monitor was waking up): the capture starts when it was asked to.
            plan.padBefore = static_cast<std::size_t>(offset);
        }
        started_ = true;
    }
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(dropAhead_, count - plan.skip));
    dropAhead_ -= drop;
    plan.skip += drop;
    plan.take = count - plan.skip;
    delivered_ += plan.padBefore + plan.take;
    return plan;
}

std::size_t MonitorTiming::silence(std::int64_t nowUs, std::int64_t lastDataUs) {
    if (nowUs - lastDataUs <= kStallUs || nowUs < startUs_) {
        return 0;
    }
    const std::int64_t due = framesIn(nowUs - startUs_ - kFragmentUs);
    if (due <= static_cast<std::int64_t>(delivered_)) {
        return 0;
    }
    const auto missing = static_cast<std::size_t>(due - static_cast<std::int64_t>(delivered_));
    delivered_ += missing;
    unansweredPad_ += missing;
    answeredSinceUs_ = -1;
    started_ = true;
    return missing;
}

}  // namespace sonabar::sound
