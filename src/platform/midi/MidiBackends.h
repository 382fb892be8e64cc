// The two kinds of MIDI output port behind MidiOutput.h, and the ALSA sequencer's event encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/midi/MidiOutput.h"

namespace sonabar::midi {

// JACK MIDI input ports of a running JACK server (never started for the asking); empty without one.
std::vector<std::string> jackOutputs();
// Null with `error` when the server or the port is not there.
std::unique_ptr<MidiPort> openJackOutput(const std::string& name, std::string& error);

// ALSA sequencer ports that take MIDI; empty without a sequencer device.
std::vector<std::string> alsaOutputs();
std::unique_ptr<MidiPort> openAlsaOutput(const std::string& name, std::string& error);

// A message as the sequencer carries it: its event type (snd_seq_event_type) and the fields of that type.
struct SequencerEvent {
    int type = -1;
    int channel = 0;
    int note = 0;      // note events: note; key pressure: note
    int velocity = 0;  // note events: velocity; key pressure: pressure
    int param = 0;     // controller number
    int value = 0;     // controller value, program, channel pressure, pitch bend (-8192..8191)
    std::vector<std::uint8_t> sysex;  // F0 .. F7
};
// The sequencer events of one complete message, through ALSA's own MIDI byte encoder (no device needed).
std::vector<SequencerEvent> sequencerEvents(std::span<const std::uint8_t> message);

}  // namespace sonabar::midi
