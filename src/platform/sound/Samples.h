// The one conversion between the mix's floats and the card's 16-bit samples, used by every card and take.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace sonabar::sound {

// Full scale is 32768 both ways, so that every 16-bit sample survives a trip through the mix unchanged.
inline std::int16_t toSample(float value) {
    const long scaled = std::lrintf(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp<long>(scaled, -32768, 32767));
}

inline float toFloat(std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; }

inline void toSamples(const float* mix, std::int16_t* out, std::size_t values) {
    for (std::size_t i = 0; i < values; ++i) {
        out[i] = toSample(mix[i]);
    }
}

inline void addSamples(const std::int16_t* in, float* mix, std::size_t values) {
    for (std::size_t i = 0; i < values; ++i) {
        mix[i] += toFloat(in[i]);
    }
}

}  // namespace sonabar::sound
