#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/sound/LevelMeter.h"

namespace sonabar::sound {
namespace {

// `seconds` of a sine of `amplitude` (full scale 32768) on the left channel and `right` times it on the right.
std::vector<std::int16_t> sine(double hertz, double amplitude, double seconds, double right = 1.0) {
    std::vector<std::int16_t> frames;
    const auto count = static_cast<std::size_t>(seconds * kSampleRate);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(i) / kSampleRate);
        frames.push_back(static_cast<std::int16_t>(std::lrint(v)));
        frames.push_back(static_cast<std::int16_t>(std::lrint(v * right)));
    }
    return frames;
}

void feed(LevelMeter& meter, const std::vector<std::int16_t>& frames) {
    // In blocks of the size a sound server sends, so that slices straddle blocks.
    for (std::size_t at = 0; at < frames.size(); at += 2 * 882) {
        meter.feed(frames.data() + at, std::min<std::size_t>(882, (frames.size() - at) / 2));
    }
}

TEST(LevelMeter, ReadsPeakAndRmsOfASinePerChannel) {
    LevelMeter meter;
    // -6 dBFS on the left (32768 * 10^(-6/20)), -20 dBFS on the right.
    feed(meter, sine(1000.0, 16422.0, 1.0, std::pow(10.0, -14.0 / 20.0)));
    const LevelMeter::Levels levels = meter.read();
    EXPECT_NEAR(levels.peakDb[0], -6.0, 0.05);
    EXPECT_NEAR(levels.rmsDb[0], -9.01, 0.05);
    EXPECT_NEAR(levels.peakDb[1], -20.0, 0.05);
    EXPECT_NEAR(levels.rmsDb[1], -23.01, 0.05);
    EXPECT_FALSE(levels.clipped);
    EXPECT_EQ(LevelMeter::text(levels), "peak -6.0 -20.0 rms -9.0 -23.0");
}

TEST(LevelMeter, FollowsTheLastFractionOfASecondAndCallsSilenceMinusInfinity) {
    LevelMeter meter;
    EXPECT_TRUE(std::isinf(meter.read().peakDb[0])) << "nothing fed yet";
    feed(meter, sine(440.0, 30000.0, 1.0));
    feed(meter, std::vector<std::int16_t>(static_cast<std::size_t>(kSampleRate) * 2 / 2, 0));  // 0.5 s of silence
    const LevelMeter::Levels levels = meter.read();
    EXPECT_TRUE(std::isinf(levels.peakDb[0]) && levels.peakDb[0] < 0);
    EXPECT_TRUE(std::isinf(levels.rmsDb[1]) && levels.rmsDb[1] < 0);
    EXPECT_EQ(LevelMeter::text(levels), "peak -inf -inf rms -inf -inf");
}

TEST(LevelMeter, HoldsTheClipMarkForTwoSecondsOfSound) {
    struct Case {
        double quietAfter;
        bool clipped;
    } cases[] = {{0.2, true}, {1.8, true}, {2.2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quietAfter);
        LevelMeter meter;
        std::vector<std::int16_t> loud = sine(1000.0, 0.5 * 32768.0, 0.1);
        loud[101] = -32768;  // one sample at full scale, on the right channel
        feed(meter, loud);
        feed(meter, sine(1000.0, 1000.0, c.quietAfter));
        EXPECT_EQ(meter.read().clipped, c.clipped);
        EXPECT_EQ(LevelMeter::text(meter.read()).ends_with(" clip"), c.clipped);
    }
}

// A song's mix comes as floats and may go beyond full scale: the meter reads it as the card plays it, clipped at
// 0 dBFS with the clip mark, and a float sine at -6 dBFS as the same sine in 16 bits.
TEST(LevelMeter, ReadsASongsFloatMixAsTheCardPlaysIt) {
    struct Case {
        double amplitude;  // of full scale 1.0
        float peakDb;
        bool clipped;
    } cases[] = {{0.5, -6.02f, false}, {2.0, 0.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplitude);
        LevelMeter meter;
        std::vector<float> frames;
        for (std::size_t i = 0; i < static_cast<std::size_t>(kSampleRate / 2); ++i) {
            const double v = c.amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kSampleRate);
            frames.push_back(static_cast<float>(v));
            frames.push_back(static_cast<float>(v));
        }
        for (std::size_t at = 0; at < frames.size(); at += 2 * 882) {
            meter.feed(frames.data() + at, std::min<std::size_t>(882, (frames.size() - at) / 2));
        }
        const LevelMeter::Levels levels = meter.read();
        EXPECT_NEAR(levels.peakDb[0], c.peakDb, 0.05);
        EXPECT_NEAR(levels.peakDb[1], c.peakDb, 0.05);
        EXPECT_EQ(levels.clipped, c.clipped);
    }
}

}  // namespace
}  // namespace sonabar::sound
