/*
 * Builds a piecewise-linear clock from a MIDI file's division. quarters() stores, for each tempo
 * change, the tick where it starts and the microseconds already elapsed there, so microsAt() only
 * finds the segment in force and adds the ticks past its start at that segment's tempo. smpte()
 * sets a fixed length per tick instead; microsAt() uses it whenever it is set and ignores the
 * segments.
 */
#include "platform/midi/TempoMap.h"

#include <algorithm>

namespace sonabar::midi {

TempoMap TempoMap::quarters(int ticksPerQuarter, const std::vector<TempoChange>& changes, std::uint32_t startTempo) {
    TempoMap map;
    // A division of 0 or below becomes 1, so the divisions by ticksPerQuarter_ never divide by
    // zero.
    map.ticksPerQuarter_ = std::max(1, ticksPerQuarter);
    map.segments_.push_back({0, 0.0, startTempo});
    for (const TempoChange& change : changes) {
        Segment& last = map.segments_.back();
        // A change at the last segment's tick replaces that segment's tempo instead of adding an
        // empty segment; this also lets a change at tick 0 override startTempo.
        if (change.tick == last.tick) {
            last.microsPerQuarter = change.microsPerQuarter;
            continue;
        }
        // For example, at 480 ticks per quarter and 500000 µs per quarter, a change at tick 960
        // starts at 960 × 500000 / 480 = 1000000 µs.
        const double micros =
            last.micros + double(change.tick - last.tick) * double(last.microsPerQuarter) / map.ticksPerQuarter_;
        map.segments_.push_back({change.tick, micros, change.microsPerQuarter});
    }
    return map;
}

TempoMap TempoMap::smpte(double framesPerSecond, int ticksPerFrame) {
    TempoMap map;
    // At 25 frames per second and 40 ticks per frame, each tick lasts 1e6 / 1000 = 1000 µs. The
    // single segment only gives tempoAt() the default tempo.
    map.microsPerSmpteTick_ = 1e6 / (framesPerSecond * std::max(1, ticksPerFrame));
    map.segments_.push_back({0, 0.0, kDefaultTempo});
    return map;
}

const TempoMap::Segment& TempoMap::segmentAt(std::uint64_t tick) const {
    // The last segment that starts at or before `tick`; the first always starts at 0.
    auto after = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                  [](std::uint64_t t, const Segment& s) { return t < s.tick; });
    // Both factories add a segment at tick 0 first, so upper_bound never returns begin() and after
    // - 1 stays in range.
    return *(after - 1);
}

double TempoMap::microsAt(std::uint64_t tick) const {
    if (microsPerSmpteTick_ > 0.0) {
        return double(tick) * microsPerSmpteTick_;
    }
    const Segment& s = segmentAt(tick);
    return s.micros + double(tick - s.tick) * double(s.microsPerQuarter) / ticksPerQuarter_;
}

std::uint32_t TempoMap::tempoAt(std::uint64_t tick) const { return segmentAt(tick).microsPerQuarter; }

}  // namespace sonabar::midi
