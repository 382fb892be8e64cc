// The song's clock: MIDI ticks to microseconds through the tempo changes, or through a fixed SMPTE frame rate.
#pragma once

#include <cstdint>
#include <vector>

namespace sonabar::midi {

inline constexpr std::uint32_t kDefaultTempo = 500000;  // microseconds per quarter note, 120 beats per minute

struct TempoChange {
    std::uint64_t tick = 0;
    std::uint32_t microsPerQuarter = kDefaultTempo;
};

class TempoMap {
public:
    // A map for a ticks-per-quarter division. `changes` must be sorted by tick; equal ticks keep the last one.
    static TempoMap quarters(int ticksPerQuarter, const std::vector<TempoChange>& changes,
                             std::uint32_t startTempo = kDefaultTempo);
    // A map for an SMPTE division: tempo changes do not move time.
    static TempoMap smpte(double framesPerSecond, int ticksPerFrame);

    double microsAt(std::uint64_t tick) const;
    // Microseconds per quarter note in force at `tick` (the start tempo for SMPTE maps).
    std::uint32_t tempoAt(std::uint64_t tick) const;
    std::uint32_t lastTempo() const { return segments_.back().microsPerQuarter; }

private:
    struct Segment {
        std::uint64_t tick;
        double micros;
        std::uint32_t microsPerQuarter;
    };
    const Segment& segmentAt(std::uint64_t tick) const;

    std::vector<Segment> segments_;
    int ticksPerQuarter_ = 1;
    double microsPerSmpteTick_ = 0.0;  // 0 for a ticks-per-quarter map
};

}  // namespace sonabar::midi
