// Where a song's MIDI events go besides the built-in synthesizer: the output ports of the ALSA sequencer and of a
// JACK server (JACK 2, or PipeWire's), behind one interface, with the resets a synthesizer gets between songs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonabar::midi {

// The name `set midi output` takes for the built-in synthesizer.
inline constexpr std::string_view kBuiltInOutput = "built-in";

// What a synthesizer on a port gets before each song.
enum class SynthReset { None, GeneralMidi, Gs, Xg, Mt32 };

// "none", "gm", "gs", "xg", "mt-32".
const char* resetWord(SynthReset reset);
// Also takes "GM", "General MIDI", "mt32"; empty for anything else.
std::optional<SynthReset> resetFromWord(std::string_view word);
// The system exclusive message of `reset`, F0 to F7; empty for None.
std::vector<std::uint8_t> resetMessage(SynthReset reset);

// How songs are played on a port and recorded from it.
// The ranges a port's values may take.
struct PortLimits {
    static constexpr int kSettleMsMax = 10000;
    static constexpr double kNoiseFloorDbMin = -120.0;
    static constexpr int kQuietMsMin = 50;
    static constexpr int kQuietMsMax = 15000;
};

struct PortSettings {
    std::string output = std::string(kBuiltInOutput);  // a port's name as outputs() lists it, or "built-in"
    SynthReset reset = SynthReset::GeneralMidi;
    int settleMs = 200;  // after the reset, before the song's first event
    // A recording through a port ends once its sound stayed below the floor for `quietMs` after the song's last
    // event, 15 s after it at the latest.
    double noiseFloorDb = -60.0;
    int quietMs = 1000;

    bool builtIn() const { return output == kBuiltInOutput; }
    // The values brought into their ranges (settle 0..10000 ms, floor -120..0 dBFS, quiet 50..15000 ms).
    PortSettings clamped() const;
    bool operator==(const PortSettings&) const = default;
};

// One MIDI output port, opened. Times are microseconds on the port's own clock, which starts at startClock().
// Messages are queued ahead of their time and go out at it: a JACK port writes each one at its frame in the cycle
// that holds it, the ALSA sequencer schedules it on a queue of its own. Used from one thread at a time.
class MidiPort {
public:
    virtual ~MidiPort() = default;

    // The name the port was opened by, as outputs() lists it.
    virtual const std::string& name() const = 0;
    // Starts (or restarts) the port's clock at 0 and drops whatever was queued.
    virtual void startClock() = 0;
    // The port's clock now.
    virtual std::int64_t nowUs() const = 0;
    // How far ahead of its time a message must be queued to go out on time.
    virtual std::int64_t leadUs() const = 0;
    // Queues one complete message (a channel message, or a system exclusive message from F0 to F7) for `atUs`; a
    // time already past sends it at once. False when there is no room now (try again soon) or the port is gone.
    virtual bool send(std::span<const std::uint8_t> message, std::int64_t atUs) = 0;
    // Drops every queued message that has not gone out yet.
    virtual void dropQueued() = 0;
    // Whether everything queued has gone out.
    virtual bool drained() const = 0;
    // When the last message that went out did, on the port's clock: its own time, or later when it was queued late
    // or the server's cycle came late. Meaningful once drained().
    virtual std::int64_t lastSentUs() const = 0;
    // False once the port, its program or its server went away.
    virtual bool connected() const = 0;
};

// The output ports present now, one name each: JACK MIDI inputs by their full JACK name ("client:port"), ALSA
// sequencer ports that take MIDI as "client name:port name". Sonabar's own ports are left out. A missing JACK
// server or sequencer device only leaves out its ports.
std::vector<std::string> outputs();

// Opens the port `name` (a name outputs() lists; an ALSA port also by its "client:port" numbers). Null when there
// is no such port or it cannot be opened, with `error` saying why in plain words, naming it.
std::unique_ptr<MidiPort> openOutput(const std::string& name, std::string& error);

// All Sound Off, Reset All Controllers and All Notes Off on each of the 16 channels: the synth goes quiet, with no
// note or pedal left hanging, whatever it understands of the three.
std::vector<std::vector<std::uint8_t>> silenceMessages();

}  // namespace sonabar::midi
