// When each frame of a sound server's monitor belongs in a capture: plain arithmetic on wall-clock microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonabar::sound {

// A monitor sends what the output played in chunks, late, and not at all while the output is idle or suspended;
// a stalled server sends the data for a stall in one burst afterwards. A capture of it must still hold exactly the
// time recorded, each sound at its moment. One MonitorTiming follows one capture from the moment it began.
class MonitorTiming {
public:
    // A monitor that has sent nothing for this long is idle (or suspended): the capture is padded with silence.
    static constexpr std::int64_t kStallUs = 200'000;
    // The monitor's usual chunk: padding stays this far behind the wall clock, where data may still come.
    static constexpr std::int64_t kFragmentUs = 20'000;
    // How far a capture may run ahead of the wall clock when data arrives after silence was put in for it.
    static constexpr std::int64_t kBurstMarginUs = 30'000;

    // What to do with one chunk: put `padBefore` frames of silence first, then drop `skip` frames from the chunk's
    // front and record the `take` frames after them.
    struct Plan {
        std::size_t padBefore = 0;
        std::size_t skip = 0;
        std::size_t take = 0;
    };

    // The capture began at wall time `startUs`.
    explicit MonitorTiming(std::int64_t startUs) : startUs_(startUs) {}

    // Before a read of `frames` frames at wall time `nowUs`: after silence was put in for a monitor that sent
    // nothing, decides how much of what arrives now is late data for that time. The wall clock decides, not the
    // stream's timing, which is stale right after a stall, a move or a resume: a capture never holds more than
    // the time recorded plus one burst margin, and never loses more data than the silence it received in its place.
    // An idle or suspended sink sends at the real rate when it wakes, so nothing of it is dropped.
    void arriving(std::int64_t nowUs, std::size_t frames);

    // A chunk of `count` frames whose first frame was audible at wall time `chunkUs`.
    Plan chunk(std::int64_t chunkUs, std::size_t count);

    // The monitor has sent nothing since `lastDataUs`; returns the frames of silence to put in now.
    std::size_t silence(std::int64_t nowUs, std::int64_t lastDataUs);

    // Frames the capture holds.
    std::uint64_t delivered() const { return delivered_; }

    static std::int64_t framesIn(std::int64_t us);

private:
    std::int64_t startUs_;
    bool started_ = false;
    std::uint64_t delivered_ = 0;
    // Silence put in while the monitor sent nothing and not yet answered by data.
    std::uint64_t unansweredPad_ = 0;
    std::uint64_t dropAhead_ = 0;     // frames still to drop from the front of what arrives
    std::int64_t answeredSinceUs_ = -1;  // when data came again after the silence
};

}  // namespace sonabar::sound
