// Plays a MIDI song on a MIDI output port: a reset and a settle time first, every event queued ahead on the port at
// its time, and the synth silenced after the song, on stop and when the port fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/midi/MidiOutput.h"
#include "platform/midi/MidiSong.h"
#include "platform/midi/Player.h"
#include "platform/sound/SongEndGate.h"

namespace sonabar::midi {

// Commands come from any one thread; a thread of the player's own feeds the port while a song plays.
class PortPlayer : public Player {
public:
    // Reads the song at `path`. Null on failure, with `failure` filled.
    static std::shared_ptr<PortPlayer> open(const std::string& path, OpenFailure& failure);
    explicit PortPlayer(MidiSong song);
    // Stops a song that plays, silencing the synth.
    ~PortPlayer() override;
    PortPlayer(const PortPlayer&) = delete;
    PortPlayer& operator=(const PortPlayer&) = delete;

    // Plays on `port` from `fromMs` (else the current position) up to `toMs` (else the end): `settings`' reset, its
    // settle time, then the song's events, each at its time on the port's clock; programs, controllers and
    // exclusive messages before a start inside the song go out with its first moment. After the end the song
    // "plays" on for the ring-out time (see setRingOut) and the synth is then silenced. A song paused and played
    // again goes on without a new reset. With `external`, the player says there when the song's last event goes
    // out, and when a capture records the song, it plays on until that capture has heard the synth's sound end
    // (15 s after the last event at the latest) before it silences the synth.
    void play(std::shared_ptr<MidiPort> port, const PortSettings& settings, std::optional<std::uint32_t> fromMs,
              std::optional<std::uint32_t> toMs, std::shared_ptr<sound::ExternalSong> external = nullptr);
    // Stops (silencing the synth at once); the position stays.
    void stop() override;
    void pause() override;
    void resume() override;
    void seek(std::uint32_t ms) override;
    // How long a song that ran to its end still counts as playing before the synth is silenced, for its last
    // sounds to ring (0 by default). A stop ends it sooner.
    void setRingOut(std::uint32_t ms);

    PlayerMode mode() const override;
    std::uint32_t positionMs() const override;
    std::uint32_t lengthMs() const override;
    int trackCount() const override;
    int tempo() const override;
    // Why the last song stopped before its end (its port went away), naming the port; empty otherwise.
    std::string error() const override;
    const MidiSong& song() const override;
    // The port's name of the song that plays or played last; empty before the first.
    std::string portName() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

}  // namespace sonabar::midi
