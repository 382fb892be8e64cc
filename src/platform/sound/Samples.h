// The one conversion between the mix's floats and the card's 16-bit samples, used by every card and take.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace sonabar::sound {

// `scaled` rounded to the nearest integer, a half to the even one (as lrintf rounds), and held within -32769 to
// 32768, so that a value beyond 16 bits stays recognisable as one; NaN gives -32769. Unlike lrintf, which the
// compiler leaves as a call into the maths library, this is plain arithmetic that loops over blocks vectorise.
inline std::int32_t roundSample(float scaled) {
    // Adding 1.5 * 2^23 leaves no bits below the units, so the float unit rounds (to even in its default mode); the
    // constant is even, so the parity of a half is kept.
    constexpr float kRound = 12582912.0f;
    const float held = std::max(-32769.0f, std::min(scaled, 32768.0f));
    return static_cast<std::int32_t>((held + kRound) - kRound);
}

// Full scale is 32768 both ways, so that every 16-bit sample survives a trip through the mix unchanged.
inline std::int16_t toSample(float value) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(roundSample(value * 32768.0f), -32768, 32767));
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
