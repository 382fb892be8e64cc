/*
 * Turns reset names into SynthReset values and back, and turns each reset into its system
 * exclusive bytes. It also clamps port settings into range and builds the silencing messages.
 * openOutput chooses the backend by name: a name that JACK lists right now opens through JACK; any
 * other name goes to ALSA, whose own reason is passed on when it has one.
 */
#include "platform/midi/MidiOutput.h"

#include <algorithm>
#include <cctype>

#include "platform/midi/MidiBackends.h"

namespace sonabar::midi {

namespace {

// Drops spaces, hyphens and underscores and lowercases the rest, so "General MIDI", "general-midi"
// and "GeneralMidi" all compare as "generalmidi", and "MT-32" as "mt32".
std::string lowered(std::string_view word) {
    std::string text;
    for (char c : word) {
        if (c != ' ' && c != '-' && c != '_') {
            text += char(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return text;
}

}  // namespace

const char* resetWord(SynthReset reset) {
    switch (reset) {
        case SynthReset::None:
            return "none";
        case SynthReset::GeneralMidi:
            return "gm";
        case SynthReset::Gs:
            return "gs";
        case SynthReset::Xg:
            return "xg";
        case SynthReset::Mt32:
            return "mt-32";
    }
    // Reached only by a value outside the five enumerators, such as one cast from an integer.
    return "none";
}

// Because the word is lowered first, resetWord's own "mt-32" comes back as Mt32, so every word
// resetWord gives parses again.
std::optional<SynthReset> resetFromWord(std::string_view word) {
    const std::string w = lowered(word);
    if (w == "none" || w == "off") {
        return SynthReset::None;
    }
    if (w == "gm" || w == "generalmidi" || w == "gmsystemon") {
        return SynthReset::GeneralMidi;
    }
    if (w == "gs" || w == "gsreset") {
        return SynthReset::Gs;
    }
    if (w == "xg" || w == "xgsystemon") {
        return SynthReset::Xg;
    }
    if (w == "mt32" || w == "mt32reset") {
        return SynthReset::Mt32;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> resetMessage(SynthReset reset) {
    switch (reset) {
        case SynthReset::None:
            return {};
        case SynthReset::GeneralMidi:
            // Universal non-real-time, all devices, General MIDI 1 System On.
            return {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
        case SynthReset::Gs:
            // Roland GS: data set 1 to 40 00 7F (mode set), value 00, checksum.
            return {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
        case SynthReset::Xg:
            // Yamaha XG System On: parameter change 00 00 7E, value 00.
            return {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
        case SynthReset::Mt32:
            // Roland MT-32: data set 1 to 7F 00 00, which resets the whole module.
            return {0xF0, 0x41, 0x10, 0x16, 0x12, 0x7F, 0x00, 0x00, 0x00, 0x01, 0xF7};
    }
    return {};
}

// An empty output name becomes the built-in one, so a clamped value always names an output; for
// example settleMs -5 becomes 0 and quietMs 20 becomes 50.
PortSettings PortSettings::clamped() const {
    PortSettings c = *this;
    c.settleMs = std::clamp(c.settleMs, 0, PortLimits::kSettleMsMax);
    c.noiseFloorDb = std::clamp(c.noiseFloorDb, PortLimits::kNoiseFloorDbMin, 0.0);
    c.quietMs = std::clamp(c.quietMs, PortLimits::kQuietMsMin, PortLimits::kQuietMsMax);
    if (c.output.empty()) {
        c.output = std::string(kBuiltInOutput);
    }
    return c;
}

std::vector<std::string> outputs() {
    // JACK's names come first, then ALSA's, each in the order its backend lists them.
    std::vector<std::string> names = jackOutputs();
    for (std::string& name : alsaOutputs()) {
        names.push_back(std::move(name));
    }
    return names;
}

std::unique_ptr<MidiPort> openOutput(const std::string& name, std::string& error) {
    error.clear();
    // The JACK server is asked again on each call, so a port that appeared since the last listing
    // is found.
    const std::vector<std::string> jack = jackOutputs();
    if (std::find(jack.begin(), jack.end(), name) != jack.end()) {
        return openJackOutput(name, error);
    }
    std::string alsaError;
    if (std::unique_ptr<MidiPort> port = openAlsaOutput(name, alsaError)) {
        return port;
    }
    // ALSA's own reason is kept when it gives one; a null port with no reason gets the plain "no
    // such output" wording.
    error = alsaError.empty() ? "There is no MIDI output named \"" + name + "\"; \"info midi outputs\" lists those there are."
                              : alsaError;
    return nullptr;
}

// 16 channels times 3 messages makes 48 three-byte control changes, from status 0xB0 for channel 0
// to 0xBF for channel 15, in that order on each channel.
std::vector<std::vector<std::uint8_t>> silenceMessages() {
    std::vector<std::vector<std::uint8_t>> messages;
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        const std::uint8_t status = 0xB0 | channel;
        messages.push_back({status, 120, 0});  // All Sound Off
        messages.push_back({status, 121, 0});  // Reset All Controllers (the sustain pedal too)
        messages.push_back({status, 123, 0});  // All Notes Off, for synths that know no All Sound Off
    }
    return messages;
}

}  // namespace sonabar::midi
