/*
 * Names player modes for display, turns the song reader's result into a player's open failure, and
 * picks which earlier events are sent again when a song starts inside itself.
 */
#include "platform/midi/Player.h"

namespace sonabar::midi {

const char* modeText(PlayerMode mode) {
    switch (mode) {
        case PlayerMode::NotReady:
            return "not ready";
        case PlayerMode::Stopped:
            return "stopped";
        case PlayerMode::Playing:
            return "playing";
        case PlayerMode::Paused:
            return "paused";
    }
    return "not ready";
}

bool readSong(const std::string& path, MidiSong& song, OpenFailure& failure) {
    failure = {};
    MidiReadResult read = readMidiFile(path);
    if (read.error != MidiError::None) {
        failure.error = read.error == MidiError::FileNotFound ? OpenError::FileNotFound : OpenError::NotMidi;
        failure.text = read.detail;
        return false;
    }
    song = std::move(read.song);
    return true;
}

bool catchesUp(const SongEvent& event) {
    // The high nibble is the message kind; a system exclusive event's status 0xF0 keeps 0xF0 and
    // so catches up.
    const std::uint8_t kind = event.status & 0xF0;
    return kind != 0x80 && kind != 0x90 && kind != 0xA0;
}

}  // namespace sonabar::midi
