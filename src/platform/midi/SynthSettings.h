// The synthesizer's settings: the SoundFont and every value that shapes its sound, with the values it has by default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonabar::midi {

enum class Interpolation { None = 0, Linear = 1, FourthOrder = 4, SeventhOrder = 7 };

// "none", "linear", "4", "7": the words of the service and the settings file.
const char* interpolationWord(Interpolation method);
// "none", "linear", "4th order", "7th order": what a person reads.
const char* interpolationName(Interpolation method);
// Reads "none", "linear", "4" or "7" (and "4th", "7th", "4th order", "7th order", "cubic" for 4), any case.
std::optional<Interpolation> interpolationFromWord(std::string_view word);

// Every value is given to every synthesizer made, so that a song sounds the same whatever defaults a later
// FluidSynth has. The defaults are the sound songs have always had here: FluidSynth 2.3's own defaults, to the
// bit (its settings hold single-precision numbers, hence the float literals).
struct SynthSettings {
    // The SoundFont file (.sf2, .sf3 or .dls); empty: the desktop's General MIDI SoundFont (see findSoundFont()).
    std::string soundFont;
    // Relative to FluidSynth's standard gain of 0.2: +6 dB doubles the level.
    double gainDb = 0.0;
    bool reverb = true;
    double reverbRoomSize = double(0.2f);
    double reverbDamping = 0.0;
    double reverbWidth = 0.5;
    double reverbLevel = double(0.9f);
    bool chorus = true;
    int chorusVoices = 3;
    double chorusLevel = 2.0;
    double chorusSpeed = double(0.3f);  // Hz
    double chorusDepth = 8.0;           // ms
    Interpolation interpolation = Interpolation::FourthOrder;
    int polyphony = 256;

    bool operator==(const SynthSettings&) const = default;

    // The same settings with every number brought into the range FluidSynth accepts.
    SynthSettings clamped() const;
    // FluidSynth's synth.gain for gainDb.
    double linearGain() const;
};

// The ranges a value may take.
struct SynthLimits {
    static constexpr double kGainDbMin = -40.0;
    static constexpr double kGainDbMax = 20.0;
    static constexpr double kRoomSizeMax = 1.0;
    static constexpr double kDampingMax = 1.0;
    static constexpr double kWidthMax = 100.0;
    static constexpr double kReverbLevelMax = 1.0;
    static constexpr int kChorusVoicesMax = 99;
    static constexpr double kChorusLevelMax = 10.0;
    static constexpr double kChorusSpeedMin = 0.1;
    static constexpr double kChorusSpeedMax = 5.0;
    static constexpr double kChorusDepthMax = 256.0;
    static constexpr int kPolyphonyMin = 1;
    static constexpr int kPolyphonyMax = 65535;
};

// One line for people: "gain +0.0 dB, reverb on (room size 0.2, damping 0, width 0.5, level 0.9), chorus on (3
// voices, level 2, speed 0.3 Hz, depth 8 ms), interpolation 4th order, polyphony 256" (the SoundFont is not named).
std::string describeSound(const SynthSettings& settings);

}  // namespace sonabar::midi
