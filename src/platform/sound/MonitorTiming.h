// When each frame of a sound server's monitor belongs in a capture: plain arithmetic on wall-clock microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonabar::sound {

// A monitor sends what the output played in chunks, late, and at times very late: a stalled server, or a card
// thread that a busy machine did not run, gets the data for that time in one burst afterwards. Every frame sent is
// kept, one after another, however late it comes; silence goes in only where nothing can come (no source, a
// suspended one, a paused program, a monitor not yet awake), which the card tells with silence(). One MonitorTiming
// follows one capture from the moment it began.
class MonitorTiming {
public:
    // The monitor's usual chunk: silence stays this far behind the wall clock, where data may still come.
    static constexpr std::int64_t kFragmentUs = 20'000;

    // The capture began at wall time `startUs`.
    explicit MonitorTiming(std::int64_t startUs) : startUs_(startUs) {}

    // A chunk of `count` frames, all of which the capture keeps, whose first frame was audible at wall time
    // `chunkUs`; returns the frames of silence to put before it. Only a capture's first chunk is placed by its time:
    // when it came later than the capture began (a monitor waking up), the time between held nothing. Timestamps
    // are not exact enough to judge data by (a PulseAudio null sink's monitor reports half a second too much), so
    // no data is dropped as having been audible before the capture began: what the server had on its way then is
    // at most a chunk.
    std::size_t chunk(std::int64_t chunkUs, std::size_t count);

    // Nothing can come for the time up to `nowUs`: returns the frames of silence to put in now.
    std::size_t silence(std::int64_t nowUs);

    // Frames the capture holds.
    std::uint64_t delivered() const { return delivered_; }

    static std::int64_t framesIn(std::int64_t us);

private:
    std::int64_t startUs_;
    bool started_ = false;
    std::uint64_t delivered_ = 0;
};

}  // namespace sonabar::sound
