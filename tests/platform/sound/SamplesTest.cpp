// The conversion from the mix's floats to 16-bit samples rounds as the maths library's lrintf does, everywhere: at
// every sample value and the halves between them, beyond full scale, and for values that are not numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/sound/Samples.h"

namespace sonabar::sound {
namespace {

std::int16_t byLibm(float value) {
    const long scaled = std::lrintf(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp<long>(scaled, -32768, 32767));
}

TEST(Samples, FloatsBecomeSamplesAsLrintfRoundsThem) {
    std::vector<float> values;
    for (int i = -32800; i <= 32800; ++i) {
        for (float offset : {-0.5f, -0.49f, -0.25f, 0.0f, 0.25f, 0.49f, 0.5f}) {
            values.push_back((static_cast<float>(i) + offset) / 32768.0f);
            // The neighbours of a half, one float step away each way.
            values.push_back(std::nextafter(values.back(), 2.0f));
            values.push_back(std::nextafter(values[values.size() - 2], -2.0f));
        }
    }
    std::mt19937 random(3);
    std::uniform_real_distribution<float> wide(-4.0f, 4.0f);
    for (int i = 0; i < 100000; ++i) {
        values.push_back(wide(random));
    }
    for (float extreme : {1e9f, -1e9f, 1e-40f, -1e-40f, -0.0f}) {
        values.push_back(extreme);
    }
    for (float value : values) {
        ASSERT_EQ(toSample(value), byLibm(value)) << value;
    }
    // Not a number: lrintf's answer, the lowest long, clamps to the lowest sample.
    EXPECT_EQ(toSample(std::numeric_limits<float>::quiet_NaN()), -32768);
    // An infinity clips to its own side (lrintf gives the lowest long for both).
    EXPECT_EQ(toSample(std::numeric_limits<float>::infinity()), 32767);
    EXPECT_EQ(toSample(-std::numeric_limits<float>::infinity()), -32768);
}

// Beyond 16 bits stays beyond them, so that a save can count what it clips.
TEST(Samples, RoundingKeepsWhatLiesBeyondSixteenBitsRecognisable) {
    EXPECT_EQ(roundSample(32767.49f), 32767);
    EXPECT_EQ(roundSample(32767.5f), 32768);  // a half rounds to the even neighbour
    EXPECT_EQ(roundSample(-32768.5f), -32768);
    EXPECT_EQ(roundSample(-32768.51f), -32769);
    EXPECT_EQ(roundSample(1e30f), 32768);
    EXPECT_EQ(roundSample(-1e30f), -32769);
}

}  // namespace
}  // namespace sonabar::sound
