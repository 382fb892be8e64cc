#include "platform/midi/MidiSong.h"

#include "platform/midi/SmfBuilder.h"

#include <gtest/gtest.h>

#include <random>

namespace sonabar::midi {
namespace {

using testing::Bytes;
using testing::smf;
using testing::TempFolder;
using testing::TrackBody;

MidiSong parsed(const Bytes& bytes) {
    MidiReadResult r = parseMidi(bytes);
    EXPECT_EQ(r.error, MidiError::None) << r.detail;
    return r.song;
}

TEST(MidiSong, EachDivisionKindGivesTheRightTimes) {
    struct Case {
        const char* name;
        std::uint16_t division;
        std::uint32_t noteTick;
        double expectedMicros;
    };
    const Case cases[] = {
        {"480 per quarter at 120 bpm", 480, 480, 500000.0},
        {"96 per quarter", 96, 144, 750000.0},
        {"25 fps, 40 per frame", 0xe728, 1000, 1000000.0},
        {"24 fps, 4 per frame", 0xe804, 96, 1000000.0},
        {"30 fps, 10 per frame", 0xe20a, 150, 500000.0},
        {"29.97 fps, 2 per frame", 0xe302, 60, 1001000.0},
    };
    for (const Case& c : cases) {
        // A tempo change must not move SMPTE time, and must move quarter time.
        const MidiSong song =
            parsed(smf(0, c.division, {TrackBody{}.event(c.noteTick, {0x90, 60, 100}).event(0, {0x80, 60, 0}).end()}));
        ASSERT_EQ(song.events.size(), 2u) << c.name;
        EXPECT_NEAR(song.events[0].micros, c.expectedMicros, 0.01) << c.name;
        EXPECT_NEAR(song.lengthMicros, c.expectedMicros, 0.01) << c.name;
    }
    const MidiSong smpte =
        parsed(smf(0, 0xe728, {TrackBody{}.tempo(0, 250000).event(1000, {0x90, 60, 100}).end()}));
    EXPECT_NEAR(smpte.events[0].micros, 1e6, 0.01);
    EXPECT_EQ(smpte.tempoAt(0), 25);
}

TEST(MidiSong, RunningStatusAndExclusiveAndMetaEvents) {
    TrackBody t;
    t.event(0, {0x90, 60, 100})
        .event(10, {62, 101})                               // running status
        .event(0, {0xff, 0x01, 0x03, 'a', 'b', 'c'})        // text meta: skipped, running status kept
        .event(10, {64, 102})                               // still running status
        .event(0, {0xf0, 0x05, 0x7e, 0x7f, 0x09, 0x01, 0xf7})  // GM on: goes to the synthesizer
        .event(0, {0xf7, 0x02, 0xfa, 0xfc})                 // escape: skipped
        .event(0, {0xc0, 5})                                // one data byte
        .event(0, {7})                                      // running status with one data byte
        .event(0, {0xe1, 0x00, 0x40})
        .event(0, {0xff, 0x7f, 0x00})                       // sequencer-specific, empty
        .end(100);
    const MidiSong song = parsed(smf(0, 100, {t}));
    ASSERT_EQ(song.events.size(), 7u);
    const std::uint8_t statuses[] = {0x90, 0x90, 0x90, 0xf0, 0xc0, 0xc0, 0xe1};
    const std::uint8_t data1[] = {60, 62, 64, 0, 5, 7, 0};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(song.events[i].status, statuses[i]) << i;
        EXPECT_EQ(song.events[i].data1, data1[i]) << i;
    }
    EXPECT_EQ(song.events[2].data2, 102);
    ASSERT_EQ(song.events[3].sysexLength, 4u);
    EXPECT_EQ(song.sysexData[song.events[3].sysexOffset + 2], 0x09);
    EXPECT_NEAR(song.lengthMicros, 120 * 5000.0, 0.01);  // 120 ticks at 5000 us per tick
}

TEST(MidiSong, TempoChangesInAnyTrackTimeEveryTrack) {
    // Track 0 holds only tempo; the notes in track 1 follow it. Track 2's tempo change counts for all.
    const MidiSong song = parsed(smf(1, 480,
                                     {TrackBody{}.tempo(480, 250000).end(0),
                                      TrackBody{}.event(960, {0x90, 60, 100}).event(960, {0x80, 60, 0}).end(),
                                      TrackBody{}.tempo(1440, 1000000).end()}));
    ASSERT_EQ(song.events.size(), 2u);
    EXPECT_NEAR(song.events[0].micros, 500000.0 + 250000.0, 0.01);
    // 1440 is reached at 1 s; the last 480 ticks run at 1 s per quarter.
    EXPECT_NEAR(song.events[1].micros, 1000000.0 + 1000000.0, 0.01);
    EXPECT_NEAR(song.lengthMicros, 2000000.0, 0.01);
    EXPECT_EQ(song.tempoAt(0), 120);
    EXPECT_EQ(song.tempoAt(600000), 240);
    EXPECT_EQ(song.tempoAt(1500000), 60);
}

TEST(MidiSong, FormatTwoPlaysTrackAfterTrack) {
    const MidiSong song =
        parsed(smf(2, 480,
                   {TrackBody{}.event(0, {0x90, 60, 100}).tempo(240, 1000000).event(240, {0x80, 60, 0}).end(),
                    TrackBody{}.event(0, {0x90, 64, 100}).event(480, {0x80, 64, 0}).end(480)}));
    ASSERT_EQ(song.events.size(), 4u);
    // Track 1 lasts 250 ms + 500 ms; track 2 goes on at the tempo track 1 ended with (1 s per quarter).
    EXPECT_NEAR(song.events[1].micros, 750000.0, 0.01);
    EXPECT_NEAR(song.events[2].micros, 750000.0, 0.01);
    EXPECT_EQ(song.events[2].data1, 64);
    EXPECT_NEAR(song.events[3].micros, 1750000.0, 0.01);
    EXPECT_NEAR(song.lengthMicros, 2750000.0, 0.01);
}

TEST(MidiSong, LengthIsTheLastEventOfAnyKind) {
    // No notes at all: the length is the End of Track's time; without one, the last meta event's.
    EXPECT_NEAR(parsed(smf(1, 96, {TrackBody{}.end(192), TrackBody{}.end(96)})).lengthMicros, 1e6, 0.01);
    EXPECT_NEAR(parsed(smf(0, 96, {TrackBody{}.event(48, {0xff, 0x06, 0x01, 'x'})})).lengthMicros, 250000.0, 0.01);
    // Bytes after End of Track inside the chunk do not belong to the song.
    TrackBody t;
    t.end(96).event(500, {0x90, 60, 100});
    EXPECT_NEAR(parsed(smf(0, 96, {t})).lengthMicros, 500000.0, 0.01);
}

TEST(MidiSong, AlienChunksAreSkipped) {
    Bytes bytes = testing::header(0, 1, 96);
    bytes.insert(bytes.end(), {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xaa, 0xbb});
    testing::appendTrack(bytes, TrackBody{}.event(96, {0x90, 1, 2}).end());
    EXPECT_EQ(parsed(bytes).events.size(), 1u);
}

TEST(MidiSong, RefusesBadBytes) {
    const Bytes good = smf(1, 96, {TrackBody{}.event(0, {0x90, 60, 100}).end(96)});
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes lengthPastEnd = good;
    lengthPastEnd[21] = 0x40;  // the track chunk's length
    Bytes metaPastEnd = smf(0, 96, {TrackBody{}.event(0, {0xff, 0x01, 0x7f, 'a'})});
    Bytes sysexPastEnd = smf(0, 96, {TrackBody{}.event(0, {0xf0, 0x8f, 0xff, 0xff, 0x7f})});
    Bytes headerTooLong = good;
    headerTooLong[7] = 200;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'x', 'y', 'z'}},
        {"header only, cut", Bytes(good.begin(), good.begin() + 10)},
        {"track missing", Bytes(good.begin(), good.begin() + 14)},
        {"track cut short", Bytes(good.begin(), good.end() - 2)},
        {"track chunk length past the end", lengthPastEnd},
        {"header length past the end", headerTooLong},
        {"meta length past the chunk", metaPastEnd},
        {"exclusive length past the chunk", sysexPastEnd},
        {"zero tracks", testing::header(1, 0, 96)},
        {"division 0", with(13, 0)},
        {"format 3", with(9, 3)},
        {"SMPTE rate 23", smf(0, 0xe904, {TrackBody{}.end()})},
        {"SMPTE 0 ticks per frame", smf(0, 0xe700, {TrackBody{}.end()})},
        {"data byte first", smf(0, 96, {TrackBody{}.event(0, {0x3c, 0x40}).end()})},
        {"status byte as data", smf(0, 96, {TrackBody{}.event(0, {0x90, 0x3c, 0x90}).end()})},
        {"system common in a track", smf(0, 96, {TrackBody{}.event(0, {0xf2, 0, 0}).end()})},
        {"five-byte delta", smf(0, 96, {TrackBody{Bytes{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100}}.end()})},
    };
    for (const auto& c : cases) {
        const MidiReadResult r = parseMidi(c.bytes);
        EXPECT_EQ(r.error, MidiError::NotMidi) << c.name;
        EXPECT_FALSE(r.detail.empty()) << c.name;
        EXPECT_TRUE(r.song.events.empty()) << c.name;
    }
}

TEST(MidiSong, FilesThatAreNotSongs) {
    TempFolder folder;
    const std::string song = folder.file("a b.mid", smf(0, 96, {TrackBody{}.event(0, {0x90, 60, 100}).end(96)}));
    EXPECT_EQ(readMidiFile(song).error, MidiError::None);
    EXPECT_EQ(readMidiFile((folder.path() / "missing.mid").string()).error, MidiError::FileNotFound);
    EXPECT_EQ(readMidiFile(song + "/inside.mid").error, MidiError::FileNotFound);
    EXPECT_EQ(readMidiFile(folder.path().string()).error, MidiError::FileNotFound);
    EXPECT_EQ(readMidiFile(folder.file("empty.mid", {})).error, MidiError::NotMidi);
    EXPECT_EQ(readMidiFile(folder.file("notes.txt", Bytes(300, 'a'))).error, MidiError::NotMidi);
}

// A refused file is said in plain words, with the track and the byte where it goes wrong. Every track below is 16
// bytes: a chunk header of 8 and a body of a note (00 90 3c 40) and End of Track (00 ff 2f 00); the header takes
// bytes 0 to 13, so track 1 begins at byte 14, track 2 at 30 and track 3 at 46, whose body runs from 54 to 61.
TEST(MidiSong, RefusedFilesSayWhatIsWrongAndWhere) {
    const TrackBody note = TrackBody{}.event(0, {0x90, 0x3c, 0x40}).end();
    const Bytes three = smf(1, 96, {note, note, note});
    ASSERT_EQ(three.size(), 62u);
    Bytes noise(100);
    std::mt19937 random(22);
    for (auto& b : noise) {
        b = std::uint8_t(random());
    }
    noise[0] = 'X';
    Bytes twoOfThree = smf(1, 96, {note, note});
    twoOfThree[11] = 3;  // the header announces three tracks
    const struct {
        const char* name;
        Bytes bytes;
        const char* said;
    } cases[] = {
        {"100 random bytes", noise, "not a Standard MIDI File: it does not start with MThd"},
        {"cut inside track 3", Bytes(three.begin(), three.begin() + 58),
         "track 3 ends early at byte 58: it announces 8 bytes from byte 54"},
        {"cut inside the header", Bytes(three.begin(), three.begin() + 12), "the MIDI header ends early at byte 12"},
        {"a track missing", twoOfThree, "the MIDI header announces 3 tracks, but the file ends after 2 at byte 46"},
        {"a status byte as data in track 2", smf(1, 96, {note, TrackBody{}.event(0, {0x90, 0x3c, 0x90}).end(), note}),
         "track 2 is damaged at byte 41: a status byte where a data byte belongs"},
        {"an event past its track's end", smf(0, 96, {TrackBody{Bytes{0x00, 0x90, 0x3c}}}),
         "track 1 ends early at byte 25: its last event runs past the track's end"},
        {"format 3",
         [&] {
             Bytes b = three;
             b[9] = 3;
             return b;
         }(),
         "unknown MIDI file format 3 (there are 0, 1 and 2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseMidi(c.bytes).detail, c.said) << c.name;
    }
    // From a file, as the window checks a chosen song.
    TempFolder folder;
    EXPECT_EQ(songProblem(folder.file("x.mid", noise)), "not a Standard MIDI File: it does not start with MThd");
    EXPECT_EQ(songProblem(folder.file("cut.mid", Bytes(three.begin(), three.begin() + 58))),
              "track 3 ends early at byte 58: it announces 8 bytes from byte 54");
    EXPECT_EQ(songProblem((folder.path() / "gone.mid").string()), "the file cannot be found");
    EXPECT_EQ(songProblem(folder.file("good.mid", three)), "");
}

TEST(MidiSong, FiftyMegabytesOfRandomBytesAreRefused) {
    TempFolder folder;
    std::mt19937 random(7);
    Bytes noise(50u << 20);
    for (auto& b : noise) {
        b = std::uint8_t(random());
    }
    EXPECT_EQ(readMidiFile(folder.file("noise.mid", noise)).error, MidiError::NotMidi);
    // The same noise behind a valid header and track chunk makes the track reader walk into it.
    Bytes wrapped = testing::header(1, 1, 96);
    wrapped.insert(wrapped.end(), {'M', 'T', 'r', 'k'});
    testing::appendBe(wrapped, std::uint32_t(noise.size()), 4);
    wrapped.insert(wrapped.end(), noise.begin(), noise.end());
    EXPECT_EQ(readMidiFile(folder.file("wrapped.mid", wrapped)).error, MidiError::NotMidi);
}

}  // namespace
}  // namespace sonabar::midi
