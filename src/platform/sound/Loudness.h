// Loudness and true peak of the card's stereo frames (EBU R128, ITU-R BS.1770), and the level a saved recording is
// brought to: as played, to a loudness target, or to a true peak.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonabar::sound {

// What a measurement found.
struct LoudnessReading {
    // Integrated loudness in LUFS, gated; -infinity for silence or a recording shorter than one gating block (0.4 s).
    double lufs = -HUGE_VAL;
    // The highest true peak of both channels, linear (full scale is 1.0); the signal oversampled four times.
    double truePeak = 0.0;

    bool hasLoudness() const { return std::isfinite(lufs); }
    // The true peak in dBTP; -infinity for silence.
    double truePeakDb() const { return truePeak > 0.0 ? 20.0 * std::log10(truePeak) : -HUGE_VAL; }
};

// Measures stereo frames (at the card's rate unless told) as they come, in any number of pieces.
class LoudnessMeter {
public:
    explicit LoudnessMeter(int rate = 44100);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Interleaved left/right frames, full scale +-1.0.
    void add(const float* frames, std::size_t count);
    LoudnessReading reading() const;

    // The loudness of several recordings heard one after another (an album), gated over all of them together.
    static double together(const std::vector<const LoudnessMeter*>& meters);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The level a saved recording gets.
enum class LevelMode { AsPlayed, Loudness, Peak };

inline constexpr double kDefaultTargetLufs = -16.0;
inline constexpr double kMinTargetLufs = -30.0;
inline constexpr double kMaxTargetLufs = -10.0;
// No level setting raises the true peak above this.
inline constexpr double kTruePeakCeilingDb = -1.0;
// The loudness ReplayGain 2.0 gains are counted from.
inline constexpr double kReplayGainReferenceLufs = -18.0;

struct Level {
    LevelMode mode = LevelMode::AsPlayed;
    double targetLufs = kDefaultTargetLufs;  // for LevelMode::Loudness: kMinTargetLufs to kMaxTargetLufs

    bool operator==(const Level&) const = default;
};

// The one gain, in dB, that brings a recording measured as `measured` to `level`: none as played; for a loudness
// target the difference to it, but no more than leaves the true peak at kTruePeakCeilingDb; for a peak the gain
// that puts the true peak there. A recording without loudness (silence, under 0.4 s) is left as it is by a
// loudness target unless its true peak lies above the ceiling, which then brings it down; silence is left by a peak.
double levelGainDb(const Level& level, const LoudnessReading& measured);

// "as played", "loudness -16", "peak": the words of the service's `set capture level`.
std::string levelWords(const Level& level);
// Reads those words (also "loudness" alone, for the default target, and "-16.5"); false for anything else or a
// target outside kMinTargetLufs to kMaxTargetLufs.
bool parseLevelWords(const std::string& words, Level& level);

// What a save wrote: its loudness and true peak measured on the samples written, the gain applied and, as played,
// the samples that lay beyond full scale and were clipped.
struct LevelReport {
    LoudnessReading written;
    double gainDb = 0.0;
    std::uint64_t clipped = 0;
    Level level;
};

// "loudness -16.0 LUFS, true peak -3.2 dBTP, gain +4.1 dB" or, as played, "..., no sample clipped".
std::string levelReportText(const LevelReport& report);

}  // namespace sonabar::sound
