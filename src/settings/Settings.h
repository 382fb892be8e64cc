// The settings Sonabar keeps between runs: one file, $XDG_CONFIG_HOME/Sonabar/Sonabar.conf (the Qt settings of
// organisation and application "Sonabar"), read here for the window, sonabar-mci and sonabar-render alike, so that a
// song sounds the same whichever of them plays it. The environment and command-line options override the file.
//
// Adding a setting: give it a field (with its default) in Settings or in a struct of its own held there, a key in
// the list of keys below, and a line each in Settings.cpp's read and write functions. Options of a program override
// it with overrideForProcess(key, text), the text as the file would hold it.
#pragma once

#include <string>
#include <vector>

#include "platform/midi/MidiOutput.h"
#include "platform/midi/SongLoop.h"
#include "platform/midi/SynthSettings.h"
#include "platform/sound/Loudness.h"

namespace sonabar::settings {

// The keys of the file, "group/name"; texts as the file holds them.
namespace keys {
inline constexpr const char* kSoundFont = "synth/soundfont";          // a path; empty: the desktop's default
inline constexpr const char* kGainDb = "synth/gain-db";               // a number of dB
inline constexpr const char* kReverb = "synth/reverb";                // true or false
inline constexpr const char* kReverbRoomSize = "synth/reverb-room-size";
inline constexpr const char* kReverbDamping = "synth/reverb-damping";
inline constexpr const char* kReverbWidth = "synth/reverb-width";
inline constexpr const char* kReverbLevel = "synth/reverb-level";
inline constexpr const char* kChorus = "synth/chorus";                // true or false
inline constexpr const char* kChorusVoices = "synth/chorus-voices";
inline constexpr const char* kChorusLevel = "synth/chorus-level";
inline constexpr const char* kChorusSpeed = "synth/chorus-speed";     // Hz
inline constexpr const char* kChorusDepth = "synth/chorus-depth";     // ms
inline constexpr const char* kInterpolation = "synth/interpolation";  // none, linear, 4 or 7
inline constexpr const char* kPolyphony = "synth/polyphony";
// What a recording without a song takes in: default, output:NAME, source:NAME or program:NAME.
inline constexpr const char* kCaptureInput = "capture/input";
// The level a saved recording gets: "as played", "loudness -16" (a target from -30 to -10 LUFS) or "peak".
inline constexpr const char* kCaptureLevel = "capture/level";
// Where songs play: "built-in" or a MIDI output port's name; the port's reset before each song and its settle time;
// the noise floor and quiet time that end a recording through a port.
inline constexpr const char* kMidiOutput = "midi/output";
inline constexpr const char* kMidiReset = "midi/reset";              // none, gm, gs, xg or mt-32
inline constexpr const char* kMidiSettleMs = "midi/settle-ms";
inline constexpr const char* kMidiNoiseFloorDb = "midi/noise-floor-db";
inline constexpr const char* kMidiQuietMs = "midi/quiet-ms";
// A song that marks a loop: how many times the loop plays (1: the song once, as the file is), the fade after it and
// the time before the fade, in seconds, and which marks count (auto, none, cc111, cc110, xmi, emidi or marker).
inline constexpr const char* kLoopCount = "loop/count";
inline constexpr const char* kLoopFadeSeconds = "loop/fade-s";
inline constexpr const char* kLoopFadeDelaySeconds = "loop/fade-delay-s";
inline constexpr const char* kLoopFormat = "loop/format";
// Whether a saved recording of a looping song holds one pass of its loop: true or false.
inline constexpr const char* kLoopWritePoints = "loop/write-points";
}  // namespace keys

struct Settings {
    midi::SynthSettings synth;
    std::string captureInput = "default";
    sound::Level level;  // of every save: the window's, the service's and the renderer's
    midi::PortSettings port;
    midi::LoopSettings loop;
    bool writeLoopPoints = false;

    bool operator==(const Settings&) const = default;
};

// The settings in force: the defaults, then what the file holds (unless this process ignores it), then the
// environment (SONABAR_SOUNDFONT names the SoundFont), then this process's overrides. A value the file holds in a
// form that cannot be read, out of its range, longer than any path or, for a name that goes into replies, holding
// a line break, is refused: the default stays, and `warnings` (when given) gets a sentence naming the key and the
// file, what is wrong and what is used instead.
Settings load(std::vector<std::string>* warnings = nullptr);

// What the file alone holds over the defaults, without the environment or overrides: what a settings dialog shows.
Settings loadFile(std::vector<std::string>* warnings = nullptr);

// Writes every value of `settings` to the file, making its folder when missing. Returns "" or why it failed.
std::string save(const Settings& settings);

// $XDG_CONFIG_HOME/Sonabar/Sonabar.conf, or ~/.config/Sonabar/Sonabar.conf without that variable.
std::string filePath();

// Options of this process: `text` for `key` overrides the file and the environment from now on.
void overrideForProcess(const std::string& key, const std::string& text);
// With true, this process reads no settings file: the defaults, the environment and its overrides only.
void ignoreFileForProcess(bool ignore);
// Whether this process reads the settings file, and whether the file exists.
bool fileIgnored();

// Where the SoundFont in force comes from, for messages: "SONABAR_SOUNDFONT", "the command line", "the settings
// file" or "the desktop's default".
std::string soundFontOrigin();

// Where the SoundFont in force is named, for a sentence about it: "named by synth/soundfont in
// /home/u/.config/Sonabar/Sonabar.conf", "named by the environment variable SONABAR_SOUNDFONT", "given on the
// command line"; "" for the desktop's default.
std::string soundFontSetting();

// The sentence for the chosen SoundFont `path` (as load() gives it) that cannot be used: the file, where it is named
// and why, once: `fault` when given (what loading it found), else what midi::soundFontFault() finds. "" when no
// SoundFont is chosen (the desktop's default is in force) or nothing is wrong with it.
std::string soundFontRefusal(const std::string& path, const std::string& fault = {});

// The SoundFont file the next song plays with, its path (the desktop default's found when none is chosen); empty
// when there is none. A quick question: nothing is loaded.
std::string soundFontInUse();

}  // namespace sonabar::settings
