/*
 * Turns the synthesizer's settings into what FluidSynth and people get: interpolation methods go
 * to and from their words, clamped() brings each value into SynthLimits' ranges, linearGain()
 * turns decibels into FluidSynth's gain, and describeSound() writes the one-line summary.
 * interpolationFromWord() accepts both interpolationWord()'s words and interpolationName()'s
 * names, so either reads back as the same method.
 */
#include "platform/midi/SynthSettings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace sonabar::midi {

namespace {

// FluidSynth's standard gain, the level songs have always been played at.
constexpr double kStandardGain = double(0.2f);

// Each byte goes through unsigned char, as std::tolower requires for bytes above 127;
// interpolationFromWord() uses this to match any case.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The shortest text of a number with at most three decimals: 0.2, 0.9, 8, 0.35.
std::string shortNumber(double value) {
    char text[32];
    // %.3f rounds to three decimals, then trailing zeros and a bare point are dropped:
    // double(0.3f) prints "0.300" and ends as "0.3"; 8 prints "8.000" and ends as "8".
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string s = text;
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    // A small negative value such as -0.0004 prints as "-0.000" and trims to "-0", which is shown
    // as "0".
    return s == "-0" ? "0" : s;
}

}  // namespace

// The return after the switch covers a value outside the four enumerators, since an enum may hold
// other ints; such a value reads as the default, "4".
const char* interpolationWord(Interpolation method) {
    switch (method) {
        case Interpolation::None:
            return "none";
        case Interpolation::Linear:
            return "linear";
        case Interpolation::FourthOrder:
            return "4";
        case Interpolation::SeventhOrder:
            return "7";
    }
    return "4";
}

// Falls back the same way as interpolationWord(), to the default method's name.
const char* interpolationName(Interpolation method) {
    switch (method) {
        case Interpolation::None:
            return "none";
        case Interpolation::Linear:
            return "linear";
        case Interpolation::FourthOrder:
            return "4th order";
        case Interpolation::SeventhOrder:
            return "7th order";
    }
    return "4th order";
}

// Matches only these exact words after lower-casing; spaces are not trimmed, so " 4" gives no
// method.
std::optional<Interpolation> interpolationFromWord(std::string_view word) {
    const std::string w = lower(word);
    if (w == "none" || w == "0") {
        return Interpolation::None;
    }
    if (w == "linear" || w == "1") {
        return Interpolation::Linear;
    }
    if (w == "4" || w == "4th" || w == "4th order" || w == "cubic") {
        return Interpolation::FourthOrder;
    }
    if (w == "7" || w == "7th" || w == "7th order") {
        return Interpolation::SeventhOrder;
    }
    return std::nullopt;
}

// A NaN or infinite double falls back to its default rather than to a bound, because std::clamp
// returns NaN unchanged. For example, a gainDb of 25 becomes 20, and a NaN gainDb becomes 0. The
// two ints can only be out of range, so they are only clamped.
SynthSettings SynthSettings::clamped() const {
    using L = SynthLimits;
    SynthSettings s = *this;
    auto fit = [](double v, double lo, double hi, double fallback) { return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback; };
    const SynthSettings d;
    s.gainDb = fit(gainDb, L::kGainDbMin, L::kGainDbMax, d.gainDb);
    s.reverbRoomSize = fit(reverbRoomSize, 0.0, L::kRoomSizeMax, d.reverbRoomSize);
    s.reverbDamping = fit(reverbDamping, 0.0, L::kDampingMax, d.reverbDamping);
    s.reverbWidth = fit(reverbWidth, 0.0, L::kWidthMax, d.reverbWidth);
    s.reverbLevel = fit(reverbLevel, 0.0, L::kReverbLevelMax, d.reverbLevel);
    s.chorusVoices = std::clamp(chorusVoices, 0, L::kChorusVoicesMax);
    s.chorusLevel = fit(chorusLevel, 0.0, L::kChorusLevelMax, d.chorusLevel);
    s.chorusSpeed = fit(chorusSpeed, L::kChorusSpeedMin, L::kChorusSpeedMax, d.chorusSpeed);
    s.chorusDepth = fit(chorusDepth, 0.0, L::kChorusDepthMax, d.chorusDepth);
    s.polyphony = std::clamp(polyphony, L::kPolyphonyMin, L::kPolyphonyMax);
    if (!interpolationFromWord(interpolationWord(interpolation))) {
        s.interpolation = d.interpolation;
    }
    return s;
}

// Away from 0 dB, 10^(dB/20) scales 0.2: +6 dB gives about 0.399, and -40 dB gives 0.002.
double SynthSettings::linearGain() const {
    // At 0 dB exactly the standard gain, to the bit.
    return gainDb == 0.0 ? kStandardGain : kStandardGain * std::pow(10.0, gainDb / 20.0);
}

std::string describeSound(const SynthSettings& settings) {
    char gain[32];
    // %+.1f always prints a sign, so the default reads "+0.0 dB"; the other numbers go through
    // shortNumber() and lose their trailing zeros.
    std::snprintf(gain, sizeof gain, "%+.1f dB", settings.gainDb);
    std::string text = std::string("gain ") + gain + ", reverb ";
    if (settings.reverb) {
        text += "on (room size " + shortNumber(settings.reverbRoomSize) + ", damping " +
                shortNumber(settings.reverbDamping) + ", width " + shortNumber(settings.reverbWidth) + ", level " +
                shortNumber(settings.reverbLevel) + ")";
    } else {
        text += "off";
    }
    text += ", chorus ";
    // The values are shown as stored; nothing here clamps them.
    if (settings.chorus) {
        text += "on (" + std::to_string(settings.chorusVoices) + " voices, level " + shortNumber(settings.chorusLevel) +
                ", speed " + shortNumber(settings.chorusSpeed) + " Hz, depth " + shortNumber(settings.chorusDepth) +
                " ms)";
    } else {
        text += "off";
    }
    text += std::string(", interpolation ") + interpolationName(settings.interpolation) + ", polyphony " +
            std::to_string(settings.polyphony);
    return text;
}

}  // namespace sonabar::midi
