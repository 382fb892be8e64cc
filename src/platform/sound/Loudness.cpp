#include "platform/sound/Loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

namespace {

// The true peak: the signal oversampled four times (below 96 kHz; twice below 192 kHz; as sampled above) by a
// 49-tap Hann-windowed sinc, the filter libebur128 uses, so that the figures are the ones its own true-peak mode
// gives. Computed here four outputs at a time, each kept in registers over all its taps: libebur128's own loop, one
// output at a time through a ring, cost a quarter of a short song's render.
class TruePeak {
public:
    explicit TruePeak(int rate) : factor_(rate < 96000 ? 4 : rate < 192000 ? 2 : 1) {
        constexpr double pi = 3.14159265358979323846;
        constexpr int taps = 49;
        // Sub-filter f gives the output f/factor of a sample after input n from inputs n, n-1, ..., n-47/factor.
        for (int j = 0; j < taps && factor_ > 1; ++j) {
            const double m = j - (taps - 1) / 2.0;
            double c = std::abs(m) > 1e-6 ? std::sin(m * pi / factor_) / (m * pi / factor_) : 1.0;
            c *= 0.5 * (1.0 - std::cos(2.0 * pi * j / (taps - 1)));
            if (std::abs(c) > 1e-6) {
                coefficients_[j % factor_][j / factor_] = static_cast<float>(c);
            }
        }
        // No output of a sub-filter exceeds the sum of its coefficients' sizes times the largest input it reaches;
        // the margin covers the rounding of its float sums many times over.
        for (int f = 1; f < factor_; ++f) {
            float sum = 0.0f;
            for (float c : coefficients_[f]) {
                sum += std::abs(c);
            }
            reach_ = std::max(reach_, sum * 1.001f);
        }
    }

    // Interleaved stereo frames, full scale +-1.0.
    void add(const float* frames, std::size_t count) {
        while (count > 0) {
            const std::size_t n = std::min(count, kBlock);
            for (unsigned channel = 0; channel < kChannels; ++channel) {
                addBlock(channel, frames + channel, n);
            }
            frames += n * kChannels;
            count -= n;
        }
    }

    double peak() const { return std::max(peak_[0], peak_[1]); }

private:
    static constexpr std::size_t kBlock = 1024;
    static constexpr std::size_t kHistory = 25;  // the most inputs a sub-filter reaches over (at twice the rate)
    // One SSE register: wider vectors would be split on a machine without AVX, their comparisons lane by lane.
    static constexpr std::size_t kLanes = 4;
    using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

    // The largest output of sub-filters 1 to Factor-1 (sub-filter 0 gives the samples themselves) for the inputs
    // in[kHistory] to in[kHistory + n - 1].
    template <int Factor>
    float interpolatedPeak(const float* in, std::size_t n) const {
        constexpr std::size_t taps = 48 / Factor;  // the last tap, 48, has a window of nought
        Lanes peak{};
        std::size_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            Lanes sum[Factor - 1] = {};
            for (std::size_t k = 0; k < taps; ++k) {
                Lanes x;
                std::memcpy(&x, in + kHistory + i - k, sizeof x);
                for (int f = 1; f < Factor; ++f) {
                    sum[f - 1] += coefficients_[f][k] * x;
                }
            }
            for (int f = 1; f < Factor; ++f) {
                const Lanes size = sum[f - 1] > -sum[f - 1] ? sum[f - 1] : -sum[f - 1];
                peak = size > peak ? size : peak;
            }
        }
        float largest = 0.0f;
        for (std::size_t j = 0; j < kLanes; ++j) {
            largest = std::max(largest, peak[j]);
        }
        for (; i < n; ++i) {
            for (int f = 1; f < Factor; ++f) {
                float sum = 0.0f;
                for (std::size_t k = 0; k < taps; ++k) {
                    sum += coefficients_[f][k] * in[kHistory + i - k];
                }
                largest = std::max(largest, std::abs(sum));
            }
        }
        return largest;
    }

    void addBlock(unsigned channel, const float* frames, std::size_t n) {
        // The channel's last inputs, then this block.
        float* in = input_.data();
        std::copy(history_[channel].begin(), history_[channel].end(), in);
        float peak = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = frames[i * kChannels];
            // The faint end of a reverberation would otherwise be multiplied as denormals, many times slower.
            in[kHistory + i] = std::abs(x) < 1e-20f ? 0.0f : x;
            peak = std::max(peak, std::abs(x));
        }
        float reached = peak;
        for (std::size_t i = 0; i < kHistory; ++i) {
            reached = std::max(reached, std::abs(in[i]));
        }
        // Most of a recording lies well under its loudest moment: a block whose inputs cannot add up to more than
        // the peak found so far is not oversampled at all.
        const bool mayRise = reached * reach_ > std::max(peak_[channel], static_cast<double>(peak));
        if (factor_ == 4 && mayRise) {
            peak = std::max(peak, interpolatedPeak<4>(in, n));
        } else if (factor_ == 2 && mayRise) {
            peak = std::max(peak, interpolatedPeak<2>(in, n));
        }
        peak_[channel] = std::max(peak_[channel], static_cast<double>(peak));
        std::copy(in + n, in + n + kHistory, history_[channel].begin());
    }

    const int factor_;
    std::array<std::array<float, kHistory>, 4> coefficients_{};
    float reach_ = 0.0f;  // the most a sub-filter's output exceeds its largest input by
    std::array<std::array<float, kHistory>, kChannels> history_{};
    std::array<float, kHistory + kBlock> input_{};
    double peak_[kChannels] = {};
};

// Integrated loudness after ITU-R BS.1770-4 / EBU R128: both channels K-weighted (the standard's two filters, a
// high shelf and a high pass, made for the rate by the bilinear transform and run as one fourth-order filter), their
// mean square over 400 ms blocks that start every 100 ms, the blocks under -70 LUFS left out, then those more than
// 10 LU under the mean of the rest. Done here rather than by libebur128 for speed (its filter, one channel at a
// time, cost a tenth of a short song's render); its figures are libebur128's to within rounding.
class GatedLoudness {
public:
    explicit GatedLoudness(int rate) : segmentFrames_((static_cast<std::size_t>(rate) + 5) / 10) {
        constexpr double pi = 3.14159265358979323846;
        // The shelf: +4 dB above about 1.7 kHz.
        double f0 = 1681.974450955533;
        const double gainDb = 3.999843853973347;
        double q = 0.7071752369554196;
        double k = std::tan(pi * f0 / rate);
        const double vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        const double shelfB[3] = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0};
        const double shelfA[3] = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
        // The high pass at about 38 Hz.
        f0 = 38.13547087602444;
        q = 0.5003270373238773;
        k = std::tan(pi * f0 / rate);
        const double passB[3] = {1.0, -2.0, 1.0};
        const double passA[3] = {1.0, 2.0 * (k * k - 1.0) / (1.0 + k / q + k * k),
                                 (1.0 - k / q + k * k) / (1.0 + k / q + k * k)};
        // The two in one: the product of their polynomials.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                b_[i + j] += shelfB[i] * passB[j];
                a_[i + j] += shelfA[i] * passA[j];
            }
        }
    }

    // Interleaved stereo frames, full scale +-1.0.
    void add(const float* frames, std::size_t count) {
        while (count > 0) {
            const std::size_t n = std::min(count, segmentFrames_ - segmentAt_);
            // Both channels side by side through the filter, a pair of independent chains.
            std::array<std::array<double, 5>, kChannels> v = v_;
            std::array<double, kChannels> squares{};
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < kChannels; ++c) {
                    const double in = frames[i * kChannels + c];
                    const double w = in - a_[1] * v[c][1] - a_[2] * v[c][2] - a_[3] * v[c][3] - a_[4] * v[c][4];
                    const double out = b_[0] * w + b_[1] * v[c][1] + b_[2] * v[c][2] + b_[3] * v[c][3] + b_[4] * v[c][4];
                    v[c][4] = v[c][3];
                    v[c][3] = v[c][2];
                    v[c][2] = v[c][1];
                    v[c][1] = w;
                    squares[c] += out * out;
                }
            }
            for (std::size_t c = 0; c < kChannels; ++c) {
                // A filter left to ring down after the sound would reach denormals, which are many times slower.
                for (double& state : v[c]) {
                    state = std::abs(state) < 1e-200 ? 0.0 : state;
                }
                segment_ += squares[c];
            }
            v_ = v;
            segmentAt_ += n;
            frames += n * kChannels;
            count -= n;
            if (segmentAt_ == segmentFrames_) {
                endSegment();
            }
        }
    }

    // The mean squares of the blocks above the absolute gate, in order.
    const std::vector<double>& blocks() const { return blocks_; }

    // The gated loudness of the blocks of several measurements together; -infinity when none is above the gates.
    static double gated(const std::vector<const std::vector<double>*>& lists) {
        double sum = 0.0;
        std::size_t count = 0;
        for (const std::vector<double>* blocks : lists) {
            for (double block : *blocks) {
                sum += block;
            }
            count += blocks->size();
        }
        if (count == 0) {
            return -HUGE_VAL;
        }
        const double relativeGate = sum / static_cast<double>(count) * 0.1;  // 10 LU under the mean
        double kept = 0.0;
        std::size_t keptCount = 0;
        for (const std::vector<double>* blocks : lists) {
            for (double block : *blocks) {
                if (block >= relativeGate) {
                    kept += block;
                    ++keptCount;
                }
            }
        }
        return keptCount == 0 ? -HUGE_VAL : 10.0 * std::log10(kept / static_cast<double>(keptCount)) - 0.691;
    }

private:
    void endSegment() {
        recent_[segments_ % recent_.size()] = segment_;
        ++segments_;
        segment_ = 0.0;
        segmentAt_ = 0;
        if (segments_ >= recent_.size()) {
            const double block = (recent_[0] + recent_[1] + recent_[2] + recent_[3]) /
                                 static_cast<double>(recent_.size() * segmentFrames_);
            // The absolute gate, -70 LUFS.
            if (block >= std::pow(10.0, (-70.0 + 0.691) / 10.0)) {
                blocks_.push_back(block);
            }
        }
    }

    const std::size_t segmentFrames_;  // 100 ms
    std::array<double, 5> b_{};
    std::array<double, 5> a_{};
    std::array<std::array<double, 5>, kChannels> v_{};
    double segment_ = 0.0;       // the sum of squares of both channels in the 100 ms under way
    std::size_t segmentAt_ = 0;  // its frames so far
    std::array<double, 4> recent_{};  // the last four segments' sums: a block
    std::size_t segments_ = 0;
    std::vector<double> blocks_;
};

}  // namespace

struct LoudnessMeter::State {
    explicit State(int rate) : loudness(rate), truePeak(rate) {}
    GatedLoudness loudness;
    TruePeak truePeak;
};

// Every gating block is kept (eight bytes for each 0.1 s, about 300 kB for an hour), so that the gate is exact.
LoudnessMeter::LoudnessMeter(int rate) : state_(std::make_unique<State>(rate)) {}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* frames, std::size_t count) {
    if (count > 0) {
        state_->loudness.add(frames, count);
        state_->truePeak.add(frames, count);
    }
}

LoudnessReading LoudnessMeter::reading() const {
    LoudnessReading reading;
    reading.lufs = GatedLoudness::gated({&state_->loudness.blocks()});
    reading.truePeak = state_->truePeak.peak();
    return reading;
}

double LoudnessMeter::together(const std::vector<const LoudnessMeter*>& meters) {
    std::vector<const std::vector<double>*> lists;
    for (const LoudnessMeter* meter : meters) {
        if (meter != nullptr) {
            lists.push_back(&meter->state_->loudness.blocks());
        }
    }
    return GatedLoudness::gated(lists);
}

double levelGainDb(const Level& level, const LoudnessReading& measured) {
    if (level.mode == LevelMode::AsPlayed || measured.truePeak <= 0.0) {
        return 0.0;
    }
    // A hundredth of a dB below the ceiling, so that rounding to 16 bits cannot lift the peak over it.
    const double peakRoom = kTruePeakCeilingDb - 0.01 - measured.truePeakDb();
    if (level.mode == LevelMode::Peak) {
        return peakRoom;
    }
    if (!measured.hasLoudness()) {
        // Too short or too quiet to have a loudness: kept as it is, but never above the ceiling (a blip beyond full
        // scale would otherwise be clipped).
        return std::min(0.0, peakRoom);
    }
    return std::min(level.targetLufs - measured.lufs, peakRoom);
}

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string fixed(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string levelWords(const Level& level) {
    switch (level.mode) {
        case LevelMode::AsPlayed:
            break;
        case LevelMode::Loudness: {
            std::string target = fixed(level.targetLufs, "%.1f");
            if (target.size() > 2 && target.compare(target.size() - 2, 2, ".0") == 0) {
                target.resize(target.size() - 2);
            }
            return "loudness " + target;
        }
        case LevelMode::Peak:
            return "peak";
    }
    return "as played";
}

bool parseLevelWords(const std::string& words, Level& level) {
    std::string text = lower(words);
    // Blanks between the words do not matter.
    std::string joined;
    bool blank = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = !joined.empty();
        } else {
            if (blank) {
                joined += ' ';
                blank = false;
            }
            joined += c;
        }
    }
    if (joined == "as played") {
        level = Level{LevelMode::AsPlayed, level.targetLufs};
        return true;
    }
    if (joined == "peak") {
        level = Level{LevelMode::Peak, level.targetLufs};
        return true;
    }
    if (joined == "loudness") {
        level = Level{LevelMode::Loudness, kDefaultTargetLufs};
        return true;
    }
    if (joined.rfind("loudness ", 0) != 0) {
        return false;
    }
    const std::string number = joined.substr(9);
    char* end = nullptr;
    const double target = std::strtod(number.c_str(), &end);
    if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(target) ||
        target < kMinTargetLufs || target > kMaxTargetLufs) {
        return false;
    }
    level = Level{LevelMode::Loudness, target};
    return true;
}

std::string levelReportText(const LevelReport& report) {
    std::string text = report.written.hasLoudness() ? "loudness " + fixed(report.written.lufs, "%.1f") + " LUFS"
                                                    : "loudness too low to measure";
    text += report.written.truePeak > 0.0 ? ", true peak " + fixed(report.written.truePeakDb(), "%.1f") + " dBTP"
                                          : ", silent";
    const std::string clipped = report.clipped == 1 ? ", 1 sample clipped"
                                : ", " + std::to_string(report.clipped) + " samples clipped";
    if (report.level.mode == LevelMode::AsPlayed) {
        text += report.clipped == 0 ? ", no sample clipped" : clipped;
    } else {
        text += ", gain " + fixed(report.gainDb, "%+.1f") + " dB";
        if (report.clipped > 0) {
            text += clipped;  // a level keeps the peak under full scale; should it ever not, the report says so
        }
    }
    return text;
}

}  // namespace sonabar::sound
