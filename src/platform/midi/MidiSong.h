// A Standard MIDI File read into one time-ordered list of the events a synthesizer plays, with its tempo and length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/midi/TempoMap.h"

namespace sonabar::midi {

// One event for the synthesizer: a channel message (status 0x80..0xEF) or a system exclusive message (status 0xF0,
// its bytes without F0 and the closing F7 in MidiSong::sysexData).
struct SongEvent {
    double micros = 0.0;  // time from the song's start
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint32_t sysexOffset = 0;
    std::uint32_t sysexLength = 0;
    std::uint64_t tick = 0;  // the file's tick (of its own track in a format 2 song)
};

// The tempo from `micros` on; for SMPTE songs the frame rate stands in for it.
struct TempoPoint {
    double micros = 0.0;
    std::uint32_t microsPerQuarter = 0;
};

// A controller or marker that songs use to mark a loop, where the file has it (see SongLoop.h).
struct LoopMark {
    std::uint64_t tick = 0;
    int track = 0;                // counted from 0 in file order
    std::uint8_t controller = 0;  // 110, 111 or 116..119; 0 for a marker
    std::uint8_t value = 0;       // the controller's value; for a marker 1 = "loopStart", 0 = "loopEnd"
};

struct MidiSong {
    int format = 0;
    int trackCount = 0;
    int ticksPerQuarter = 0;      // 0 for an SMPTE division
    double smpteFramesPerSecond = 0.0;  // 0 for a ticks-per-quarter division
    int ticksPerSmpteFrame = 0;
    std::vector<SongEvent> events;  // sorted by time; equal times keep track order, then file order
    std::vector<std::uint8_t> sysexData;
    std::vector<TempoPoint> tempos;  // sorted by time, the first at 0
    double lengthMicros = 0.0;       // the time of the last event of any kind, End of Track included
    std::uint64_t lengthTicks = 0;   // the same in ticks (of the longest track in a format 2 song)
    std::vector<TempoChange> tempoTicks;  // the tempo changes by tick, sorted (format 0 and 1)
    std::vector<LoopMark> loopMarks;      // sorted by tick, then track (format 0 and 1)
    // Set for a song whose loop is played over and over (see loopedSong()): from here its sound fades to nothing at
    // lengthMicros.
    double fadeFromMicros = -1.0;

    // Beats per minute at `micros`, rounded; the frame rate for SMPTE songs.
    int tempoAt(double micros) const;
    // The time of `tick` from the song's start (format 0 and 1).
    double microsAtTick(std::uint64_t tick) const;
};

enum class MidiError { None, FileNotFound, NotMidi };

struct MidiReadResult {
    MidiError error = MidiError::None;
    // Why the file was refused, in plain words with the track and byte where known ("track 3 ends early at byte
    // 5120"); empty on success.
    std::string detail;
    MidiSong song;
};

// Reads the file at `path`. A missing path or a folder is FileNotFound; anything that is not a complete, well-formed
// MIDI file of format 0, 1 or 2 is NotMidi. Never reads past a length the file states or past its end.
MidiReadResult readMidiFile(const std::string& path);

// The same for bytes in memory.
MidiReadResult parseMidi(std::span<const std::uint8_t> bytes);

// Reads the song at `path` as the player will and says why it cannot be played ("not a Standard MIDI File: it does
// not start with MThd"); empty when it can. Reading a song of a few hundred kilobytes takes a few milliseconds.
std::string songProblem(const std::string& path);

}  // namespace sonabar::midi
