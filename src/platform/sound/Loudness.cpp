#include "platform/sound/Loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

struct LoudnessMeter::State {
    ebur128_state* meter = nullptr;
};

LoudnessMeter::LoudnessMeter(int rate) : state_(std::make_unique<State>()) {
    // Every gating block is kept (a few bytes for each 0.1 s, about 1.5 MB for an hour), so that the gate is exact.
    state_->meter = ebur128_init(kChannels, static_cast<unsigned long>(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
}

LoudnessMeter::~LoudnessMeter() {
    if (state_->meter != nullptr) {
        ebur128_destroy(&state_->meter);
    }
}

void LoudnessMeter::add(const float* frames, std::size_t count) {
    if (state_->meter != nullptr && count > 0) {
        ebur128_add_frames_float(state_->meter, frames, count);
    }
}

LoudnessReading LoudnessMeter::reading() const {
    LoudnessReading reading;
    if (state_->meter == nullptr) {
        return reading;
    }
    double lufs = -HUGE_VAL;
    if (ebur128_loudness_global(state_->meter, &lufs) == EBUR128_SUCCESS) {
        reading.lufs = lufs;
    }
    for (unsigned channel = 0; channel < kChannels; ++channel) {
        double peak = 0.0;
        if (ebur128_true_peak(state_->meter, channel, &peak) == EBUR128_SUCCESS) {
            reading.truePeak = std::max(reading.truePeak, peak);
        }
    }
    return reading;
}

double LoudnessMeter::together(const std::vector<const LoudnessMeter*>& meters) {
    std::vector<ebur128_state*> states;
    for (const LoudnessMeter* meter : meters) {
        if (meter != nullptr && meter->state_->meter != nullptr) {
            states.push_back(meter->state_->meter);
        }
    }
    double lufs = -HUGE_VAL;
    if (states.empty() || ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) != EBUR128_SUCCESS) {
        return -HUGE_VAL;
    }
    return lufs;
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
