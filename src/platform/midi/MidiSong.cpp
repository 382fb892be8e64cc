/*
 * Parses Standard MIDI File bytes into a MidiSong. It reads the header first, then Cursor walks
 * each MTrk chunk into tick-stamped events, tempo changes and loop marks; buildTimeline then turns
 * ticks into microseconds through TempoMap. Formats 0 and 1 are merged into one timeline, and
 * format 2 tracks are chained one after the other. Every structural problem throws Refused, which
 * parseMidi alone catches and turns into NotMidi with words naming the track and byte. The bodies
 * of exclusive messages go into the song's single sysexData buffer, and events point into it by
 * offset and length.
 */
#include "platform/midi/MidiSong.h"

#include "platform/midi/TempoMap.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace sonabar::midi {

namespace {

// A MIDI file this large is not a song but garbage; refusing it keeps memory bounded.
constexpr std::uint64_t kMaxFileBytes = 256ull << 20;

// Positions travel as 32-bit counts of milliseconds; a "song" longer than that (49 days) is garbage, and its
// times would wrap around.
constexpr double kMaxSongMicros = 4294967295.0 * 1000.0;

// Why a file is refused, in words a user can act on: what is wrong, and where (track and byte) when that is known.
struct Refused {
    std::string why;
};

constexpr const char* kNotSmf = "not a Standard MIDI File: it does not start with MThd";

// Track numbers count the track chunks from 1; byte numbers are offsets from the file's start.
std::string trackDamage(int track, std::size_t at, const char* what) {
    return "track " + std::to_string(track) + " is damaged at byte " + std::to_string(at) + ": " + what;
}

std::string trackEndsEarly(int track, std::size_t at) {
    return "track " + std::to_string(track) + " ends early at byte " + std::to_string(at);
}

// Reads big-endian fields and variable-length numbers inside [pos, end), refusing anything that would run past.
class Cursor {
public:
    // `track` is the number of the track read, 0 outside a track.
    Cursor(const std::uint8_t* data, std::size_t pos, std::size_t end, int track = 0)
        : data_(data), pos_(pos), end_(end), track_(track) {}

    bool atEnd() const { return pos_ >= end_; }
    std::size_t pos() const { return pos_; }
    std::size_t end() const { return end_; }
    // Written as a subtraction so that no pos_ + n can wrap; every read calls need first, so pos_
    // never passes end_.
    bool has(std::size_t n) const { return n <= end_ - pos_; }
    int track() const { return track_; }
    // Refuses the file for `what`, found `back` bytes before the cursor's place.
    [[noreturn]] void damaged(const char* what, std::size_t back = 0) const {
        // The backward distance is capped at pos_, so the byte reported is never below 0.
        const std::size_t at = pos_ - std::min(back, pos_);
        if (track_ > 0) {
            throw Refused{trackDamage(track_, at, what)};
        }
        throw Refused{std::string(what) + " at byte " + std::to_string(at)};
    }
    const std::uint8_t* here() const { return data_ + pos_; }

    std::uint8_t byte() {
        need(1);
        return data_[pos_++];
    }
    // Big-endian: the two bytes 01 E0 give 480.
    std::uint32_t be(int bytes) {
        need(std::size_t(bytes));
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | data_[pos_++];
        }
        return v;
    }
    // At most four bytes, as the format allows (values below 2^28).
    std::uint32_t vlq() {
        // Seven bits per byte, most significant first: 81 00 gives 128, and FF 7F gives 16383.
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t b = byte();
            v = (v << 7) | (b & 0x7f);
            if ((b & 0x80) == 0) {
                return v;
            }
        }
        // Four bytes were read, all with the continuation bit set, so the byte reported is where
        // the number began.
        damaged("a variable-length number longer than four bytes", 4);
    }
    void skip(std::size_t n) {
        need(n);
        pos_ += n;
    }
    void need(std::size_t n) const {
        if (n > end_ - pos_) {
            // Inside a track end_ is the chunk's end, so a short event is reported against its
            // track rather than against the file.
            if (track_ > 0) {
                throw Refused{trackEndsEarly(track_, end_) + ": its last event runs past the track's end"};
            }
            throw Refused{"the file ends early at byte " + std::to_string(end_)};
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t pos_;
    std::size_t end_;
    int track_;
};

// An event with its absolute tick within its track, kept until the tempo map can give it a time.
struct TickEvent {
    std::uint64_t tick;
    SongEvent event;
};

struct Track {
    std::vector<TickEvent> events;
    std::vector<TempoChange> tempos;
    std::vector<LoopMark> marks;
    std::uint64_t endTick = 0;  // the tick of its last event of any kind
};

// A byte with the top bit set is refused and reported at its own place, one byte back.
std::uint8_t dataByte(Cursor& c) {
    const std::uint8_t b = c.byte();
    if (b >= 0x80) {
        c.damaged("a status byte where a data byte belongs", 1);
    }
    return b;
}

// "loopStart" or "loopEnd" in any case, as some files name their loop in marker (or text) events: 1 or 0; -1 for any
// other text.
int loopMarkerWord(const std::uint8_t* text, std::uint32_t length) {
    auto is = [&](std::string_view word) {
        if (length != word.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = char(text[i]);
            if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != word[i]) {
                return false;
            }
        }
        return true;
    };
    return is("loopstart") ? 1 : is("loopend") ? 0 : -1;
}

// These controller numbers are recorded as loop marks with their value; the events are still
// played like any other.
bool marksLoop(std::uint8_t controller) {
    return controller == 110 || controller == 111 || (controller >= 116 && controller <= 119);
}

Track readTrack(Cursor c, std::vector<std::uint8_t>& sysexData, int trackIndex) {
    Track track;
    std::uint64_t tick = 0;
    std::uint8_t running = 0;  // meta and exclusive events leave it alone, as most writers expect
    // Delta times add up to an absolute tick; endTick follows every event, so the delta before End
    // of Track counts toward the track's length.
    while (!c.atEnd()) {
        tick += c.vlq();
        track.endTick = tick;
        const std::uint8_t lead = c.byte();
        if (lead == 0xff) {
            const std::uint8_t type = c.byte();
            const std::uint32_t length = c.vlq();
            // A meta event that claims more bytes than the track holds is refused before any of it
            // is looked at.
            c.need(length);
            if (type == 0x2f) {
                break;  // End of Track: what follows inside the chunk is not part of the song
            }
            // A tempo event of any other length, or a tempo of 0, is skipped, and the tempo
            // already in force stays.
            if (type == 0x51 && length == 3) {
                const std::uint32_t tempo = c.be(3);
                if (tempo > 0) {
                    track.tempos.push_back({tick, tempo});
                }
            } else {
                // Marker and text events are checked for loop words in place; the skip below then
                // consumes them either way.
                if (type == 0x06 || type == 0x01) {
                    if (const int word = loopMarkerWord(c.here(), length); word >= 0) {
                        track.marks.push_back({tick, trackIndex, 0, std::uint8_t(word)});
                    }
                }
                c.skip(length);
            }
            continue;
        }
        if (lead == 0xf0 || lead == 0xf7) {
            const std::uint32_t length = c.vlq();
            c.need(length);
            const std::uint8_t* body = c.here();
            c.skip(length);
            // Escapes (F7) carry packets and real-time bytes that a file player has no use for; only whole
            // exclusive messages go to the synthesizer, without their closing F7.
            if (lead == 0xf0 && length > 0 && body[length - 1] == 0xf7) {
                SongEvent e;
                e.status = 0xf0;
                // The offset is taken before the insert, so it points at this message's first
                // byte. The stored bytes are those between F0 and F7: a body of 5 bytes ending in
                // F7 stores 4.
                e.sysexOffset = std::uint32_t(sysexData.size());
                e.sysexLength = length - 1;
                sysexData.insert(sysexData.end(), body, body + length - 1);
                track.events.push_back({tick, e});
            }
            continue;
        }
        // F0, F7 and FF were handled above, so this refuses F1 to F6 and F8 to FE.
        if (lead >= 0xf0) {
            c.damaged("a system message that has no place in a MIDI file", 1);
        }
        SongEvent e;
        // Running status: the last channel status is used again, and this byte is already its
        // first data byte.
        if (lead < 0x80) {
            if (running == 0) {
                c.damaged("a data byte without a status byte", 1);
            }
            e.status = running;
            e.data1 = lead;
        } else {
            e.status = lead;
            running = lead;
            e.data1 = dataByte(c);
        }
        const std::uint8_t kind = e.status & 0xf0;
        // Program change (Cx) and channel pressure (Dx) carry one data byte; every other channel
        // message carries two.
        if (kind != 0xc0 && kind != 0xd0) {
            e.data2 = dataByte(c);
        }
        if (kind == 0xb0 && marksLoop(e.data1)) {
            track.marks.push_back({tick, trackIndex, e.data1, e.data2});
        }
        e.tick = tick;
        track.events.push_back({tick, e});
    }
    return track;
}

std::vector<TempoChange> allTempos(const std::vector<Track>& tracks) {
    std::vector<TempoChange> tempos;
    for (const Track& t : tracks) {
        tempos.insert(tempos.end(), t.tempos.begin(), t.tempos.end());
    }
    // Stable: of two changes on the same tick the later track's wins, as a merged playback would apply it last.
    std::stable_sort(tempos.begin(), tempos.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
    return tempos;
}

void addTempoPoints(MidiSong& song, const TempoMap& map, const std::vector<TempoChange>& tempos, double offset,
                    std::uint32_t startTempo) {
    // The starting point is added only when its tempo differs from the last point's, so a format 2
    // track that goes on at its predecessor's tempo adds no duplicate point.
    if (song.tempos.empty() || song.tempos.back().microsPerQuarter != startTempo) {
        song.tempos.push_back({offset, startTempo});
    }
    for (const TempoChange& t : tempos) {
        song.tempos.push_back({offset + map.microsAt(t.tick), t.microsPerQuarter});
    }
}

// Formats 0 and 1 share one tempo map built from every track's tempo changes. Only these two
// formats fill tempoTicks and loopMarks.
void buildTimeline(MidiSong& song, std::vector<Track>& tracks) {
    auto mapFor = [&](const std::vector<TempoChange>& tempos, std::uint32_t startTempo) {
        // An SMPTE division ignores tempo changes altogether.
        return song.ticksPerQuarter > 0 ? TempoMap::quarters(song.ticksPerQuarter, tempos, startTempo)
                                        : TempoMap::smpte(song.smpteFramesPerSecond, song.ticksPerSmpteFrame);
    };
    std::vector<TickEvent> merged;
    if (song.format == 2) {
        // Independent patterns played one after the other; each goes on at the tempo its predecessor ended with.
        double offset = 0.0;
        std::uint32_t tempo = kDefaultTempo;
        for (Track& t : tracks) {
            std::stable_sort(t.tempos.begin(), t.tempos.end(), [](auto& a, auto& b) { return a.tick < b.tick; });
            const TempoMap map = mapFor(t.tempos, tempo);
            addTempoPoints(song, map, t.tempos, offset, tempo);
            for (const TickEvent& e : t.events) {
                SongEvent se = e.event;
                se.micros = offset + map.microsAt(e.tick);
                song.events.push_back(se);
            }
            // The next track starts where this one ended in microseconds, so lengthMicros becomes
            // the sum of the track lengths, while lengthTicks is the longest single track.
            offset += map.microsAt(t.endTick);
            tempo = map.lastTempo();
            song.lengthTicks = std::max(song.lengthTicks, t.endTick);
        }
        song.lengthMicros = offset;
        return;
    }
    const std::vector<TempoChange> tempos = allTempos(tracks);
    const TempoMap map = mapFor(tempos, kDefaultTempo);
    addTempoPoints(song, map, tempos, 0.0, kDefaultTempo);
    // Kept in ticks so that microsAtTick can later rebuild this same map.
    song.tempoTicks = tempos;
    for (const Track& t : tracks) {
        song.loopMarks.insert(song.loopMarks.end(), t.marks.begin(), t.marks.end());
    }
    std::stable_sort(song.loopMarks.begin(), song.loopMarks.end(),
                     [](const LoopMark& a, const LoopMark& b) { return a.tick < b.tick; });
    std::size_t count = 0;
    std::uint64_t endTick = 0;
    for (const Track& t : tracks) {
        count += t.events.size();
        endTick = std::max(endTick, t.endTick);
    }
    merged.reserve(count);
    for (const Track& t : tracks) {
        merged.insert(merged.end(), t.events.begin(), t.events.end());
    }
    // The sort is stable, so events on the same tick keep the order of their tracks and, within a
    // track, the order in the file; a note-off just before a note-on on one tick stays before it.
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
    song.events.reserve(merged.size());
    for (const TickEvent& e : merged) {
        SongEvent se = e.event;
        se.micros = map.microsAt(e.tick);
        song.events.push_back(se);
    }
    song.lengthMicros = map.microsAt(endTick);
    song.lengthTicks = endTick;
}

void readHeader(Cursor& c, MidiSong& song) {
    // The header is checked field by field here; readMidiFile has already checked the magic, but
    // parseMidi can also be called on bytes alone.
    if (c.be(4) != 0x4d546864) {  // "MThd"
        throw Refused{kNotSmf};
    }
    const std::uint32_t length = c.be(4);
    if (length < 6) {
        throw Refused{"the MIDI header is " + std::to_string(length) + " bytes long, too short for the 6 it holds"};
    }
    if (c.atEnd() || !c.has(length)) {
        throw Refused{"the MIDI header ends early at byte " + std::to_string(c.end())};
    }
    song.format = int(c.be(2));
    song.trackCount = int(c.be(2));
    const std::uint32_t division = c.be(2);
    // Header bytes beyond the six known ones are skipped.
    c.skip(length - 6);
    if (song.format > 2) {
        throw Refused{"unknown MIDI file format " + std::to_string(song.format) + " (there are 0, 1 and 2)"};
    }
    if (song.trackCount == 0) {
        throw Refused{"the MIDI header announces no tracks"};
    }
    if (division == 0) {
        throw Refused{"the MIDI header's time division is 0"};
    }
    if (division & 0x8000) {
        // The high byte is a negative frame rate in two's complement. For example, division 0xE728
        // has high byte 0xE7, which is -25 as int8, giving 25 frames per second, and low byte
        // 0x28, giving 40 ticks per frame.
        const int fps = -std::int8_t(division >> 8);
        const int ticksPerFrame = int(division & 0xff);
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || ticksPerFrame == 0) {
            throw Refused{"the MIDI header's SMPTE time division has an unknown frame rate"};
        }
        // A rate of 29 stands for 30000/1001 frames per second.
        song.smpteFramesPerSecond = fps == 29 ? 30000.0 / 1001.0 : double(fps);
        song.ticksPerSmpteFrame = ticksPerFrame;
    } else {
        song.ticksPerQuarter = int(division);
    }
}

}  // namespace

// Gives beats per minute for a quarter-note song, e.g. 500000 µs per quarter gives 120, and the
// rounded frame rate for an SMPTE song. upper_bound finds the first point after `micros`, so the
// point before it is in force; before the first point, the default tempo is used.
int MidiSong::tempoAt(double micros) const {
    if (ticksPerQuarter == 0) {
        return int(std::lround(smpteFramesPerSecond));
    }
    auto after = std::upper_bound(tempos.begin(), tempos.end(), micros,
                                  [](double m, const TempoPoint& p) { return m < p.micros; });
    const std::uint32_t tempo = after == tempos.begin() ? kDefaultTempo : (after - 1)->microsPerQuarter;
    return int(std::lround(60e6 / tempo));
}

double MidiSong::microsAtTick(std::uint64_t tick) const {
    // The map is rebuilt from tempoTicks on every call; nothing is cached.
    const TempoMap map = ticksPerQuarter > 0 ? TempoMap::quarters(ticksPerQuarter, tempoTicks, kDefaultTempo)
                                             : TempoMap::smpte(smpteFramesPerSecond, ticksPerSmpteFrame);
    return map.microsAt(tick);
}

MidiReadResult parseMidi(std::span<const std::uint8_t> bytes) {
    MidiReadResult result;
    // Any refusal replaces the whole result, so a caller never gets a half-built song together
    // with an error.
    try {
        Cursor c(bytes.data(), 0, bytes.size());
        readHeader(c, result.song);
        std::vector<Track> tracks;
        // Only MTrk chunks count toward the announced number; other chunks are passed over, and
        // anything after the last announced track is never read.
        while (int(tracks.size()) < result.song.trackCount) {
            const int number = int(tracks.size()) + 1;
            if (c.atEnd()) {
                throw Refused{"the MIDI header announces " + std::to_string(result.song.trackCount) +
                              " tracks, but the file ends after " + std::to_string(tracks.size()) + " at byte " +
                              std::to_string(bytes.size())};
            }
            // Eight bytes: a four-byte chunk id and a four-byte length.
            if (bytes.size() - c.pos() < 8) {
                throw Refused{trackEndsEarly(number, bytes.size()) + ": the file ends inside its chunk header"};
            }
            const std::uint32_t id = c.be(4);
            const std::uint32_t length = c.be(4);
            // The length is compared with the bytes left rather than added to the position.
            if (length > bytes.size() - c.pos()) {
                throw Refused{id == 0x4d54726b
                                  ? trackEndsEarly(number, bytes.size()) + ": it announces " + std::to_string(length) +
                                        " bytes from byte " + std::to_string(c.pos())
                                  : "a chunk ends early at byte " + std::to_string(bytes.size())};
            }
            const std::uint8_t* body = c.here();
            c.skip(length);
            if (id == 0x4d54726b) {  // "MTrk"; other chunks are skipped, as the format asks
                const std::size_t start = std::size_t(body - bytes.data());
                // The track's cursor ends at its chunk, so an event that runs over the end is
                // refused as damage to that track instead of being read from the next chunk. Marks
                // take the index from 0; messages take the number from 1.
                tracks.push_back(readTrack(Cursor(bytes.data(), start, start + length, number), result.song.sysexData,
                                           number - 1));
            }
        }
        buildTimeline(result.song, tracks);
        // Written as a negated comparison, so a NaN length is refused as well.
        if (!(result.song.lengthMicros <= kMaxSongMicros)) {
            throw Refused{"the song is longer than 49 days"};
        }
    } catch (const Refused& refused) {
        result = MidiReadResult{};
        result.error = MidiError::NotMidi;
        result.detail = refused.why;
    }
    return result;
}

MidiReadResult readMidiFile(const std::string& path) {
    MidiReadResult result;
    auto refuse = [&](MidiError error, const char* why) {
        result.error = error;
        result.detail = why;
        return result;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file or a missing folder on the path counts as not found; any other
        // failure to open is reported as unreadable.
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        return refuse(missing ? MidiError::FileNotFound : MidiError::NotMidi,
                      missing ? "the file cannot be found" : "the file cannot be opened for reading");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return refuse(MidiError::FileNotFound, "it is a folder, not a file");
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(MidiError::NotMidi, "it is not a regular file");
    }
    if (std::uint64_t(info.st_size) > kMaxFileBytes) {
        ::close(fd);
        return refuse(MidiError::NotMidi, "not a Standard MIDI File: it is larger than 256 MiB");
    }
    // Look at the header before reading the rest, so that a large file of anything else costs one small read.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(std::size_t(info.st_size), 4));
    std::size_t have = 0;
    // Retries reads cut short by a signal and stops at end of file or an error, then shrinks the
    // buffer to what was read. A file that shrank after fstat therefore gives fewer bytes and is
    // refused as ending early; one that grew is read only up to its size from fstat.
    auto readUpTo = [&](std::size_t size) {
        bytes.resize(size);
        while (have < size) {
            const ssize_t n = ::read(fd, bytes.data() + have, size - have);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            have += std::size_t(n);
        }
        bytes.resize(have);
    };
    readUpTo(bytes.size());
    if (have < 4 || bytes[0] != 'M' || bytes[1] != 'T' || bytes[2] != 'h' || bytes[3] != 'd') {
        ::close(fd);
        return refuse(MidiError::NotMidi, kNotSmf);
    }
    // Continues after the four bytes already read, up to the size that fstat gave.
    readUpTo(std::size_t(info.st_size));
    ::close(fd);
    return parseMidi(bytes);
}

// Only the detail text of a full read is returned; the parsed song is thrown away.
std::string songProblem(const std::string& path) { return readMidiFile(path).detail; }

}  // namespace sonabar::midi
