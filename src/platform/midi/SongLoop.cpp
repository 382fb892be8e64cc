/*
 * Finds a song's loop by one of several mark conventions and unrolls it into a longer song.
 * findLoop tries each convention in a fixed order through lookFor, whose helpers scan the
 * tick-sorted loop marks, and turns the ticks found into times. loopedSong copies the intro,
 * repeats the body with a jump before each later pass that ends held notes and uses setBack to
 * return every channel to its state at the loop's start, then either plays on to the file's end or
 * cuts the song at a fade's end. withVolumeFade turns that fade into stepped channel volume
 * messages. The word functions map conventions to and from text.
 */
#include "platform/midi/SongLoop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace sonabar::midi {

namespace {

// The conventions a word may name, in the order loopChoiceFromWord compares them; the word for
// None is matched separately before.
constexpr LoopConvention kConventions[] = {LoopConvention::Cc111, LoopConvention::Cc110, LoopConvention::Xmi,
                                           LoopConvention::Emidi, LoopConvention::Marker};

// Positions travel as 32-bit counts of milliseconds: a looped song may not be longer.
constexpr double kMaxSongMicros = 4294967295.0 * 1000.0;
// A looped song of more events than this would take hundreds of megabytes: it plays fewer passes instead.
constexpr std::size_t kMaxEvents = std::size_t{8} << 20;

using MarkTest = std::function<bool(const LoopMark&)>;

// The first mark at or after `from` (strictly after when `after`) that passes `test`.
const LoopMark* firstMark(const MidiSong& song, std::uint64_t from, bool after, const MarkTest& test) {
    // loopMarks is sorted by tick, then track, so the first match is the earliest; the pointer
    // points into song.loopMarks and is valid as long as the song is.
    for (const LoopMark& m : song.loopMarks) {
        if ((after ? m.tick > from : m.tick >= from) && test(m)) {
            return &m;
        }
    }
    return nullptr;
}

// Builds the test the conventions share for a mark of one controller number, whatever its value.
MarkTest controller(std::uint8_t number) {
    return [number](const LoopMark& m) { return m.controller == number; };
}

// A loop in ticks; count is taken by loopedSong as the number of passes, 0 when the file gives
// none.
struct Found {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    int count = 0;
};

// A start and the first end after it; without an end the song's end, when `untilEnd`.
std::optional<Found> pair(const MidiSong& song, const MarkTest& isStart, const MarkTest& isEnd, bool untilEnd) {
    // Only the earliest start counts, and the end must lie strictly after its tick, so a start and
    // an end on one tick never pair.
    const LoopMark* start = firstMark(song, 0, false, isStart);
    if (start == nullptr) {
        return std::nullopt;
    }
    const LoopMark* end = firstMark(song, start->tick, true, isEnd);
    if (end == nullptr && !untilEnd) {
        return std::nullopt;
    }
    // count stays 0: these conventions carry no pass count.
    return Found{start->tick, end != nullptr ? end->tick : song.lengthTicks, 0};
}

// EMIDI's loop of one track: the first track whose 116 has a 117 after it in the same track.
std::optional<Found> trackLoop(const MidiSong& song) {
    // The tracks holding a 116, in ascending order, so the lowest-numbered track with a complete
    // pair wins.
    std::set<int> tracks;
    for (const LoopMark& m : song.loopMarks) {
        if (m.controller == 116) {
            tracks.insert(m.track);
        }
    }
    for (int track : tracks) {
        // Never null: the track was taken from a 116 mark.
        const LoopMark* start =
            firstMark(song, 0, false, [track](const LoopMark& m) { return m.controller == 116 && m.track == track; });
        const LoopMark* end = firstMark(song, start->tick, true,
                                        [track](const LoopMark& m) { return m.controller == 117 && m.track == track; });
        if (end != nullptr) {
            // The 116's value is taken as the loop's count.
            return Found{start->tick, end->tick, start->value};
        }
    }
    return std::nullopt;
}

bool inSeveralTracks(const MidiSong& song, std::uint8_t a, std::uint8_t b) {
    std::set<int> tracks;
    for (const LoopMark& m : song.loopMarks) {
        if (m.controller == a || m.controller == b) {
            tracks.insert(m.track);
        }
    }
    // Marks in one track only, or none at all, give false.
    return tracks.size() > 1;
}

std::optional<Found> lookFor(const MidiSong& song, LoopConvention convention, bool automatic) {
    switch (convention) {
        case LoopConvention::None:
            return std::nullopt;
        case LoopConvention::Marker:
            return pair(
                song, [](const LoopMark& m) { return m.controller == 0 && m.value == 1; },
                [](const LoopMark& m) { return m.controller == 0 && m.value == 0; }, true);
        case LoopConvention::Emidi: {
            // The 118/119 pair is matched across all tracks and wins over a per-track 116/117
            // loop; it needs an end, so a lone 118 falls through.
            if (auto global = pair(song, controller(118), controller(119), false)) {
                return global;
            }
            // Guessing, 116/117 are EMIDI's only when more than one track has them; XMI songs are one track.
            if (automatic && !inSeveralTracks(song, 116, 117)) {
                // Returning nothing here lets findLoop's next convention, Xmi, claim a single
                // track's 116/117.
                return std::nullopt;
            }
            return trackLoop(song);
        }
        case LoopConvention::Xmi: {
            const LoopMark* start = firstMark(song, 0, false, controller(116));
            if (start == nullptr) {
                return std::nullopt;
            }
            // Only a 117 of value 64 or more closes the loop; smaller ones are passed over, and
            // there is no fallback to the song's end.
            const LoopMark* next = firstMark(song, start->tick, true,
                                             [](const LoopMark& m) { return m.controller == 117 && m.value >= 64; });
            if (next == nullptr) {
                return std::nullopt;
            }
            // The 116's value is taken as the loop's count.
            return Found{start->tick, next->tick, start->value};
        }
        case LoopConvention::Cc110:
            // A 110 without a 111 after it loops to the song's end.
            return pair(song, controller(110), controller(111), true);
        case LoopConvention::Cc111: {
            // Only the first 111 matters and the loop always runs to the song's end; no end mark
            // is looked for.
            const LoopMark* start = firstMark(song, 0, false, controller(111));
            if (start == nullptr) {
                return std::nullopt;
            }
            return Found{start->tick, song.lengthTicks, 0};
        }
    }
    // Reached only for a value outside the enumeration.
    return std::nullopt;
}

// What a channel has been set to by a moment of the song: enough to set it back.
struct ChannelState {
    // The last value of each controller; numbers 120 and up are never written.
    std::array<int, 128> cc{};
    int program = 0;
    int bend = 8192;
    int pressure = 0;
    bool nrpnSelected = false;  // the data entry goes to the NRPN (99/98) rather than the RPN (101/100) selected
    std::map<int, std::pair<int, int>> parameters;  // (NRPN? 1 << 14) | MSB << 7 | LSB: data entry MSB, LSB (-1: none)

    // Starting values for a channel no event has touched: volume 100, controllers 8, 10 and 71..79
    // at 64, expression 127, and both parameter selections at 127/127, the null selection that
    // data entry ignores.
    ChannelState() {
        cc[7] = 100;
        cc[8] = 64;
        cc[10] = 64;
        cc[11] = 127;
        for (int c = 71; c <= 79; ++c) {
            cc[c] = 64;
        }
        cc[98] = cc[99] = cc[100] = cc[101] = 127;
    }

    // The key of the parameter data entry goes to: NRPN 1/8 gives (1 << 14) | 1 << 7 | 8 = 16520,
    // RPN 0/0 gives 0.
    int selected() const { return nrpnSelected ? (1 << 14) | cc[99] << 7 | cc[98] : cc[101] << 7 | cc[100]; }

    // Notes and polyphonic pressure match no case and leave the state as it is.
    void apply(const SongEvent& e) {
        switch (e.status & 0xf0) {
            case 0xb0:
                control(e.data1, e.data2);
                break;
            case 0xc0:
                program = e.data1;
                break;
            case 0xd0:
                pressure = e.data1;
                break;
            case 0xe0:
                // The bend arrives LSB first, so 0x00 then 0x40 gives 8192, the centre.
                bend = e.data2 << 7 | e.data1;
                break;
        }
    }

    void control(int number, int value) {
        switch (number) {
            case 6:
                // Data entry MSB records the selected parameter with no LSB yet; with both
                // selection halves at 127 nothing is selected and the value is dropped.
                if ((selected() & 0x3fff) != 0x3fff) {
                    parameters[selected()] = {value, -1};
                }
                return;
            case 38:
                // An LSB only completes a parameter whose MSB was entered; an LSB alone is
                // dropped.
                if (auto it = parameters.find(selected()); it != parameters.end()) {
                    it->second.second = value;
                }
                return;
            // The selection numbers fall through so that their halves are also kept in cc for
            // selected().
            case 98:
            case 99:
                nrpnSelected = true;
                break;
            case 100:
            case 101:
                nrpnSelected = false;
                break;
            case 121:  // reset all controllers, as the General MIDI recommendation has it
                cc[1] = 0;
                cc[11] = 127;
                cc[64] = cc[65] = cc[66] = cc[67] = 0;
                cc[98] = cc[99] = cc[100] = cc[101] = 127;
                bend = 8192;
                pressure = 0;
                return;
            default:
                break;
        }
        // 6, 38 and 121 returned earlier and never reach cc; channel mode numbers 120 to 127 are
        // not kept.
        if (number < 120) {
            cc[number] = value;
        }
    }
};

// The state of all 16 channels; events of status 0xF0 and above are ignored.
struct Channels {
    std::array<ChannelState, 16> channel;
    void apply(const SongEvent& e) {
        if (e.status >= 0x80 && e.status < 0xf0) {
            channel[e.status & 0x0f].apply(e);
        }
    }
};

// Registered parameters a synthesizer starts with, to set back one the loop's start had not set yet.
std::optional<std::pair<int, int>> parameterDefault(int key) {
    // Only RPN keys 0, 1 and 2 have a default; any other parameter the start had not set is left
    // as the loop's end has it.
    switch (key) {
        case 0:
            return std::pair{2, 0};  // pitch bend range: 2 semitones
        case 1:
        case 2:
            return std::pair{64, 0};  // fine and coarse tuning: none
        default:
            return std::nullopt;
    }
}

// The messages that set the channels of `now` back to `then`.
std::vector<SongEvent> setBack(const Channels& now, const Channels& then) {
    // Compares each channel's `then` (a) with `now` (b) and emits only what differs; times and
    // ticks are left for the caller to set.
    std::vector<SongEvent> out;
    auto cc = [&](int channel, int number, int value) {
        SongEvent e;
        e.status = std::uint8_t(0xb0 | channel);
        e.data1 = std::uint8_t(number);
        e.data2 = std::uint8_t(value);
        out.push_back(e);
    };
    for (int ch = 0; ch < 16; ++ch) {
        const ChannelState& a = then.channel[std::size_t(ch)];
        const ChannelState& b = now.channel[std::size_t(ch)];
        // Bank select and program go out together whenever any of the three differs, banks first,
        // so the program is chosen from the restored bank.
        if (a.program != b.program || a.cc[0] != b.cc[0] || a.cc[32] != b.cc[32]) {
            cc(ch, 0, a.cc[0]);
            cc(ch, 32, a.cc[32]);
            SongEvent program;
            program.status = std::uint8_t(0xc0 | ch);
            program.data1 = std::uint8_t(a.program);
            out.push_back(program);
        }
        // Set when the selection controllers must be restored at the end; re-entering a parameter
        // below moves the selection too.
        bool selectionMoved = a.nrpnSelected != b.nrpnSelected;
        for (int number : {98, 99, 100, 101}) {
            selectionMoved = selectionMoved || a.cc[std::size_t(number)] != b.cc[std::size_t(number)];
        }
        // Only parameters set by the loop's end are looked at: each goes back to its value at the
        // start, to its default for RPN 0..2, or is left alone.
        for (const auto& [key, value] : b.parameters) {
            auto was = a.parameters.find(key);
            const std::optional<std::pair<int, int>> back = was != a.parameters.end() ? std::optional(was->second)
                                                            : (key >> 14) == 0        ? parameterDefault(key)
                                                                                      : std::nullopt;
            // Skipped when there is no value to go back to or it already matches.
            if (!back || *back == value) {
                continue;
            }
            const bool nrpn = (key >> 14) != 0;
            cc(ch, nrpn ? 99 : 101, (key >> 7) & 0x7f);
            cc(ch, nrpn ? 98 : 100, key & 0x7f);
            cc(ch, 6, back->first);
            // An LSB of -1 means the start had only an MSB, so none is sent.
            if (back->second >= 0) {
                cc(ch, 38, back->second);
            }
            selectionMoved = true;
        }
        if (selectionMoved) {
            // The kind selected last takes the data entry: it goes last.
            const std::array<int, 2> rpn = {101, 100};
            const std::array<int, 2> nrpn = {99, 98};
            for (const auto& pairOf : a.nrpnSelected ? std::array{rpn, nrpn} : std::array{nrpn, rpn}) {
                for (int number : pairOf) {
                    cc(ch, number, a.cc[std::size_t(number)]);
                }
            }
        }
        for (int number = 1; number < 120; ++number) {
            // Skipped here: 0 and 32 went with the program, 6 and 38 with the parameters, 96..101
            // are data increment and the selections, and 110..119 hold the loop marks'
            // controllers, which are never set back.
            const bool own = number == 32 || number == 6 || number == 38 || (number >= 96 && number <= 101) ||
                             (number >= 110 && number <= 119);
            if (!own && a.cc[std::size_t(number)] != b.cc[std::size_t(number)]) {
                cc(ch, number, a.cc[std::size_t(number)]);
            }
        }
        if (a.bend != b.bend) {
            SongEvent e;
            e.status = std::uint8_t(0xe0 | ch);
            // Split back into 7-bit LSB and MSB, the reverse of ChannelState::apply.
            e.data1 = std::uint8_t(a.bend & 0x7f);
            e.data2 = std::uint8_t(a.bend >> 7);
            out.push_back(e);
        }
        if (a.pressure != b.pressure) {
            SongEvent e;
            e.status = std::uint8_t(0xd0 | ch);
            e.data1 = std::uint8_t(a.pressure);
            out.push_back(e);
        }
    }
    return out;
}

// A note-on of velocity 0 counts as a note-off.
bool isNoteOff(const SongEvent& e) { return (e.status & 0xf0) == 0x80 || ((e.status & 0xf0) == 0x90 && e.data2 == 0); }
bool isNoteOn(const SongEvent& e) { return (e.status & 0xf0) == 0x90 && e.data2 > 0; }

}  // namespace

// The words loopChoiceFromWord accepts for each convention.
const char* loopConventionWord(LoopConvention convention) {
    switch (convention) {
        case LoopConvention::None:
            return "none";
        case LoopConvention::Cc111:
            return "cc111";
        case LoopConvention::Cc110:
            return "cc110";
        case LoopConvention::Xmi:
            return "xmi";
        case LoopConvention::Emidi:
            return "emidi";
        case LoopConvention::Marker:
            return "marker";
    }
    return "none";
}

std::optional<LoopChoice> loopChoiceFromWord(std::string_view word) {
    // Only ASCII capitals are lowered; the word is then matched exactly, so surrounding spaces
    // make it unknown.
    std::string lower;
    for (char c : word) {
        lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    if (lower == "auto") {
        return LoopChoice{};
    }
    if (lower == "none") {
        return LoopChoice{false, LoopConvention::None};
    }
    // Other names for some conventions, tried before the conventions' own words.
    const std::pair<const char*, LoopConvention> aliases[] = {{"rpgmaker", LoopConvention::Cc111},
                                                              {"descent", LoopConvention::Cc110},
                                                              {"leapfrog", LoopConvention::Cc110},
                                                              {"markers", LoopConvention::Marker}};
    for (const auto& [alias, convention] : aliases) {
        if (lower == alias) {
            return LoopChoice{false, convention};
        }
    }
    for (LoopConvention convention : kConventions) {
        if (lower == loopConventionWord(convention)) {
            return LoopChoice{false, convention};
        }
    }
    // An unknown word gives no choice at all, unlike "none".
    return std::nullopt;
}

std::string loopChoiceWord(const LoopChoice& choice) {
    // Gives "auto" for an automatic choice, whatever `only` holds.
    return choice.automatic ? "auto" : loopConventionWord(choice.only);
}

std::optional<SongLoop> findLoop(const MidiSong& song, const LoopChoice& choice) {
    // microsAtTick serves only format 0 and 1 songs, and without marks there is nothing to look
    // for.
    if (song.format == 2 || song.loopMarks.empty()) {
        return std::nullopt;
    }
    // The order an automatic choice tries: markers first, the lone 111 last; the first convention
    // that yields a valid loop wins.
    constexpr LoopConvention kOrder[] = {LoopConvention::Marker, LoopConvention::Emidi, LoopConvention::Xmi,
                                         LoopConvention::Cc110, LoopConvention::Cc111};
    for (LoopConvention convention : kOrder) {
        // A chosen convention is the only one tried, and lookFor then accepts 116/117 in a single
        // track as Emidi too.
        if (!choice.automatic && convention != choice.only) {
            continue;
        }
        const std::optional<Found> found = lookFor(song, convention, choice.automatic);
        // A loop must end after it starts; an empty or reversed one lets the next convention try.
        if (!found || found->end <= found->start) {
            continue;
        }
        SongLoop loop;
        loop.convention = convention;
        loop.startTick = found->start;
        loop.endTick = found->end;
        loop.startMicros = song.microsAtTick(found->start);
        loop.endMicros = song.microsAtTick(found->end);
        loop.count = found->count;
        loop.notesKeepTheirLength = convention == LoopConvention::Xmi;
        // The times must grow too; otherwise the next convention is tried.
        if (loop.endMicros > loop.startMicros) {
            return loop;
        }
    }
    return std::nullopt;
}

MidiSong loopedSong(const MidiSong& song, const SongLoop& loop, const LoopSettings& settings) {
    // One pass is the song as the file is, whatever count the song gives its loop.
    const int passes = settings.count <= 1 ? 1 : loop.count > 0 ? loop.count : settings.count;
    // Only a loop without its own count fades, and only when a fade length or a delay is set.
    const bool fading = loop.count == 0 && (settings.fadeSeconds > 0.0 || settings.fadeDelaySeconds > 0.0);
    // Anything that cannot be unrolled comes back unchanged.
    if (passes <= 1 || song.format == 2 || loop.endTick <= loop.startTick) {
        return song;
    }
    const double start = loop.startMicros;
    const double length = loop.endMicros - loop.startMicros;
    if (!(length > 0.0)) {
        return song;
    }

    // The song's events up to the loop's start, the loop's body, and what follows its end.
    const auto byTick = [](const SongEvent& e, std::uint64_t tick) { return e.tick < tick; };
    // Events are sorted by time and in format 0 and 1 songs their ticks rise with time, so the
    // intro is found as the events before startTick and the body as those from startTick up to
    // endTick.
    const auto bodyBegin = std::lower_bound(song.events.begin(), song.events.end(), loop.startTick, byTick);
    const auto bodyEnd = std::lower_bound(bodyBegin, song.events.end(), loop.endTick, byTick);

    Channels atStart;
    // Each channel as the intro leaves it, the state every later pass must start from.
    for (auto it = song.events.begin(); it != bodyBegin; ++it) {
        atStart.apply(*it);
    }
    Channels atEnd = atStart;
    std::map<std::pair<int, int>, int> held;  // (channel, key): notes sounding at the loop's end
    // held counts note-ons less note-offs over intro and body, so a key struck twice needs two
    // offs; an off with no open note is ignored.
    for (auto it = song.events.begin(); it != bodyEnd; ++it) {
        if (it >= bodyBegin) {
            atEnd.apply(*it);
        }
        const std::pair<int, int> note{it->status & 0x0f, it->data1};
        if (isNoteOn(*it)) {
            ++held[note];
        } else if (isNoteOff(*it) && held.count(note) != 0 && --held[note] == 0) {
            held.erase(note);
        }
    }
    // The jump: the notes let go (or kept for their length), then every channel as it was at the loop's start.
    std::vector<SongEvent> jump;
    std::vector<std::pair<double, SongEvent>> keptOffs;  // micros after the jump
    // Each held note is ended at the jump, or, when notes keep their length, its off is delayed by
    // the distance from endMicros to that note's next off after the body: an off 300 ms after the
    // loop's end goes out 300 ms into each later pass.
    for (const auto& heldNote : held) {
        const auto& note = heldNote.first;  // (channel, key); a lambda below needs it as a plain name
        const int count = heldNote.second;
        SongEvent off;
        off.status = std::uint8_t(0x80 | note.first);
        off.data1 = std::uint8_t(note.second);
        double after = 0.0;
        if (loop.notesKeepTheirLength) {
            const auto ending = std::find_if(bodyEnd, song.events.end(), [&](const SongEvent& e) {
                return isNoteOff(e) && (e.status & 0x0f) == note.first && e.data1 == note.second;
            });
            // With no off after the body, or one right at the loop's end, the note ends at the
            // jump.
            after = ending != song.events.end() ? ending->micros - loop.endMicros : 0.0;
        }
        for (int i = 0; i < count; ++i) {
            if (after > 0.0) {
                keptOffs.push_back({after, off});
            } else {
                jump.push_back(off);
            }
        }
    }
    // Controllers, programs and parameters come back after the note-offs, in the same jump.
    const std::vector<SongEvent> back = setBack(atEnd, atStart);
    jump.insert(jump.end(), back.begin(), back.end());

    const std::size_t intro = std::size_t(bodyBegin - song.events.begin());
    const std::size_t body = std::size_t(bodyEnd - bodyBegin);
    // Start 10 s, length 20 s, 3 passes, no delay, a 10 s fade: the fade begins at 10 + 3 * 20 =
    // 70 s and the song ends at 80 s; unfaded, a 40 s song becomes 40 + 2 * 20 = 80 s.
    const double fadeFrom = start + passes * length + settings.fadeDelaySeconds * 1e6;
    const double end = fading ? fadeFrom + settings.fadeSeconds * 1e6 : song.lengthMicros + (passes - 1) * length;
    // Too long for 32-bit millisecond positions: the song plays as the file is.
    if (end > kMaxSongMicros) {
        return song;
    }
    // A loop of a few ticks faded over minutes would be a million passes: such a song plays as the file is.
    const double needed = fading ? std::ceil((end - start) / length) : double(passes);
    // In the faded example needed is ceil(70 / 20) = 4 passes, the last one cut at 80 s.
    if (needed > 100000.0) {
        return song;
    }
    const int unrolled = int(needed);
    const std::size_t perPass = body + jump.size() + keptOffs.size();
    // The cap counts the intro and every pass; over it the song plays unlooped.
    if (perPass > 0 && intro + std::size_t(unrolled) * perPass > kMaxEvents) {
        return song;
    }

    // Copies the song's other fields, then rebuilds events and tempos; tempoTicks and loopMarks
    // stay empty, as the output's ticks repeat each pass and no longer match the file.
    MidiSong out = song;
    out.events.clear();
    out.events.reserve(intro + std::size_t(unrolled) * perPass + std::size_t(song.events.end() - bodyEnd));
    out.tempos.clear();
    out.tempoTicks.clear();
    out.loopMarks.clear();
    out.events.insert(out.events.end(), song.events.begin(), bodyBegin);
    // The tempo in force at a time of the original song, kDefaultTempo before its first point.
    auto tempoAt = [&](double micros) {
        auto after = std::upper_bound(song.tempos.begin(), song.tempos.end(), micros,
                                      [](double m, const TempoPoint& p) { return m < p.micros; });
        return after == song.tempos.begin() ? kDefaultTempo : (after - 1)->microsPerQuarter;
    };
    // Tempo points of the intro stay as they are.
    for (const TempoPoint& p : song.tempos) {
        if (p.micros < start) {
            out.tempos.push_back(p);
        }
    }
    auto keep = [&](double micros) { return !fading || micros < end; };
    // Pass 0 is the body as the file has it; each later pass starts with the jump at start + pass
    // * length.
    for (int pass = 0; pass < unrolled; ++pass) {
        const double shift = pass * length;
        if (pass > 0 && keep(start + shift)) {
            for (SongEvent e : jump) {
                e.micros = start + shift;
                // Jump and kept-off events carry the loop's start tick.
                e.tick = loop.startTick;
                out.events.push_back(e);
            }
            for (const auto& [after, off] : keptOffs) {
                if (keep(start + shift + after)) {
                    SongEvent e = off;
                    e.micros = start + shift + after;
                    e.tick = loop.startTick;
                    out.events.push_back(e);
                }
            }
            // Each later pass restarts at the tempo of the loop's start, since the body may have
            // changed it.
            out.tempos.push_back({start + shift, tempoAt(start)});
        }
        // When fading, the body stops at its first event at or after the end; events are in time
        // order, so no later one would be kept.
        for (auto it = bodyBegin; it != bodyEnd && keep(it->micros + shift); ++it) {
            SongEvent e = *it;
            e.micros += shift;
            out.events.push_back(e);
        }
        for (const TempoPoint& p : song.tempos) {
            // Tempo points at the loop's end or after belong to the tail, not to any pass.
            if (p.micros >= start && p.micros < loop.endMicros && keep(p.micros + shift)) {
                out.tempos.push_back({p.micros + shift, p.microsPerQuarter});
            }
        }
    }
    // When fading the song ends within the passes and the file's tail is dropped.
    if (!fading) {
        // After the last pass the song goes on to its own end.
        const double shift = (passes - 1) * length;
        for (auto it = bodyEnd; it != song.events.end(); ++it) {
            SongEvent e = *it;
            e.micros += shift;
            out.events.push_back(e);
        }
        for (const TempoPoint& p : song.tempos) {
            if (p.micros >= loop.endMicros) {
                out.tempos.push_back({p.micros + shift, p.microsPerQuarter});
            }
        }
    }
    // Notes kept for their length end after later events of their pass.
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const SongEvent& a, const SongEvent& b) { return a.micros < b.micros; });
    // The stable sort keeps equal times in push order, so a jump still precedes its pass's first
    // events; this check keeps the first tempo point at 0.
    if (out.tempos.empty() || out.tempos.front().micros > 0.0) {
        out.tempos.insert(out.tempos.begin(), {0.0, kDefaultTempo});
    }
    out.lengthMicros = end;
    // -1 marks a song without a fade, which withVolumeFade returns unchanged.
    out.fadeFromMicros = fading ? fadeFrom : -1.0;
    return out;
}

MidiSong withVolumeFade(const MidiSong& song) {
    // Nothing to do unless a fade starts before the song's end.
    if (song.fadeFromMicros < 0.0 || song.fadeFromMicros >= song.lengthMicros) {
        return song;
    }
    // Volume steps every 50 ms; gain falls linearly from 1 at fadeFromMicros to 0 at the end: 7.5
    // s into a 10 s fade it is 0.25, so a channel at volume 100 gets 25.
    constexpr double kStepMicros = 50000.0;
    const double from = song.fadeFromMicros;
    const double span = song.lengthMicros - from;
    auto gainAt = [&](double micros) { return std::clamp((song.lengthMicros - micros) / span, 0.0, 1.0); };
    auto volume = [](int channel, int value) {
        SongEvent e;
        e.status = std::uint8_t(0xb0 | channel);
        e.data1 = 7;
        e.data2 = std::uint8_t(value);
        return e;
    };
    // Each channel's last volume from the song, 100 before any, the base the steps scale.
    std::array<int, 16> level;
    level.fill(100);
    MidiSong out = song;
    out.events.clear();
    out.events.reserve(song.events.size() + 16 * std::size_t(span / kStepMicros + 2));
    double nextStep = from;
    // Emits every step due at or before `micros`, on all 16 channels, ahead of the event at that
    // time, and none at or after the song's end.
    auto stepsUntil = [&](double micros) {
        for (; nextStep <= micros && nextStep < song.lengthMicros; nextStep += kStepMicros) {
            for (int ch = 0; ch < 16; ++ch) {
                SongEvent e = volume(ch, int(std::lround(level[std::size_t(ch)] * gainAt(nextStep))));
                e.micros = nextStep;
                out.events.push_back(e);
            }
        }
    };
    for (const SongEvent& e : song.events) {
        stepsUntil(e.micros);
        // A song's own volume change sets its channel's level; one inside the fade is also scaled,
        // so the channel does not jump back to full volume.
        if ((e.status & 0xf0) == 0xb0 && e.data1 == 7) {
            level[std::size_t(e.status & 0x0f)] = e.data2;
            if (e.micros >= from) {
                SongEvent scaled = e;
                scaled.data2 = std::uint8_t(std::lround(e.data2 * gainAt(e.micros)));
                out.events.push_back(scaled);
                continue;
            }
        }
        out.events.push_back(e);
    }
    // The steps left after the last event.
    stepsUntil(song.lengthMicros);
    return out;
}

std::string loopStatusText(const std::optional<SongLoop>& loop) {
    if (!loop) {
        return "none";
    }
    // For example "cc111 start 10000 end 30000", with times in whole milliseconds.
    return std::string(loopConventionWord(loop->convention)) + " start " +
           std::to_string(std::llround(loop->startMicros / 1000.0)) + " end " +
           std::to_string(std::llround(loop->endMicros / 1000.0));
}

}  // namespace sonabar::midi
