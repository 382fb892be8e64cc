// Feeds arbitrary bytes to the MIDI file reader and checks what it promises about a song it accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/midi/MidiSong.h"

using sonabar::midi::MidiError;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = sonabar::midi::parseMidi(std::span<const std::uint8_t>(data, size));
    if (result.error != MidiError::None) {
        check(!result.detail.empty());
        check(result.song.events.empty());
        return 0;
    }
    const auto& song = result.song;
    check(song.format >= 0 && song.format <= 2);
    check(!song.tempos.empty() && song.tempos.front().micros == 0.0);
    // Positions travel as 32-bit counts of milliseconds.
    check(std::isfinite(song.lengthMicros) && song.lengthMicros >= 0.0 && song.lengthMicros / 1000.0 <= 4294967295.0);
    double last = 0.0;
    for (const auto& event : song.events) {
        // The player walks events in order and stops at the song's length.
        check(std::isfinite(event.micros) && event.micros >= last && event.micros <= song.lengthMicros);
        last = event.micros;
        check(event.status >= 0x80);
        if (event.status == 0xf0) {
            check(std::uint64_t(event.sysexOffset) + event.sysexLength <= song.sysexData.size());
        }
    }
    for (const auto& tempo : song.tempos) {
        check(tempo.microsPerQuarter > 0 && std::isfinite(tempo.micros));
    }
    // Reading the tempo anywhere in the song, and past its ends, must be defined.
    song.tempoAt(-1.0);
    song.tempoAt(song.lengthMicros / 2);
    song.tempoAt(song.lengthMicros + 1.0);
    return 0;
}
