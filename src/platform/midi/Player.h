// What a song's player offers whether the built-in synthesizer or a synthesizer on a MIDI output port sounds it:
// opening, the transport after the start, and where the song stands.
#pragma once

#include <cstdint>
#include <string>

#include "platform/midi/MidiSong.h"

namespace sonabar::midi {

enum class PlayerMode { NotReady, Stopped, Playing, Paused };

// "not ready", "stopped", "playing", "paused".
const char* modeText(PlayerMode mode);

enum class OpenError { None, FileNotFound, NotMidi, NoSoundFont, NoSynth };

struct OpenFailure {
    OpenError error = OpenError::None;
    std::string text;
};

// Reads the song at `path` for a player. False on failure, with `failure` filled: FileNotFound or NotMidi, and what
// is wrong with the file in the reader's words.
bool readSong(const std::string& path, MidiSong& song, OpenFailure& failure);

// Whether `event`, lying before a start inside the song, goes out at that start so that the synthesizer stands as
// the song has it there: programs, controllers, pitch bends, channel pressure and exclusive messages do; notes and
// their pressure do not.
bool catchesUp(const SongEvent& event);

// Starting a song is each player's own (the card's block that pairs it with a capture, or a port's reset and
// clock); what follows is common to both. Commands come from one thread at a time.
class Player {
public:
    virtual ~Player() = default;

    // Stops; the position stays.
    virtual void stop() = 0;
    // Pauses a song that plays; resume() goes on from there.
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Stops and moves to `ms` (clamped to the length).
    virtual void seek(std::uint32_t ms) = 0;

    virtual PlayerMode mode() const = 0;
    virtual std::uint32_t positionMs() const = 0;
    virtual std::uint32_t lengthMs() const = 0;
    virtual int trackCount() const = 0;
    // Beats per minute at the current position (frames per second for SMPTE songs).
    virtual int tempo() const = 0;
    // Why the last song stopped before its end, for the user (its port went away); empty otherwise.
    virtual std::string error() const = 0;
    // The song as read from its file.
    virtual const MidiSong& song() const = 0;
};

}  // namespace sonabar::midi
