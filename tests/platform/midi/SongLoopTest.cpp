#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/midi/SmfBuilder.h"
#include "platform/midi/SongLoop.h"

namespace sonabar::midi {
namespace {

using testing::Bytes;
using testing::smf;
using testing::TrackBody;

MidiSong parsed(const Bytes& bytes) {
    MidiReadResult r = parseMidi(bytes);
    EXPECT_EQ(r.error, MidiError::None) << r.detail;
    return r.song;
}

// 480 ticks a quarter; 120 beats per minute up to tick 960, 240 from there. By hand: tick t lies at t * 1041.6667 us
// up to 960 (1 s), and at 1 s + (t - 960) * 520.8333 us after it: 240 -> 250 ms, 480 -> 500 ms, 960 -> 1000 ms,
// 1200 -> 1125 ms, 1440 -> 1250 ms, 1920 -> 1500 ms, 2400 -> 1750 ms.
TrackBody tempoTrack() { return std::move(TrackBody{}.tempo(0, 500000).tempo(960, 250000).end()); }

TrackBody& meta(TrackBody& t, std::uint32_t delta, std::uint8_t type, const std::string& text) {
    std::vector<std::uint8_t> bytes = {0xff, type, std::uint8_t(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    testing::appendVlq(t.bytes, delta);
    t.bytes.insert(t.bytes.end(), bytes.begin(), bytes.end());
    return t;
}

// A note on channel 0 from `at` for `length` ticks, as a track of its own, so that each song has something to play.
TrackBody notes(std::uint32_t at, std::uint32_t length, std::uint32_t endAt) {
    return std::move(TrackBody{}.event(at, {0x90, 60, 100}).event(length, {0x80, 60, 0}).end(endAt - at - length));
}

TEST(SongLoop, EachConventionGivesItsLoopToTheTick) {
    struct Case {
        const char* name;
        Bytes file;
        const char* choice;
        const char* status;  // what the service answers: "none", or the convention and its times in ms
        std::uint64_t startTick;
        std::uint64_t endTick;
        int count;
    };
    TrackBody markers;
    meta(markers, 480, 0x06, "LoopStart");
    meta(markers, 960, 0x01, "LOOPEND");  // a text event, as some editors write it
    markers.end(960);
    const Case cases[] = {
        {"RPG Maker: 111 starts, the song's end ends",
         smf(1, 480, {tempoTrack(), TrackBody{}.event(480, {0xb3, 111, 0}).end(1920), notes(0, 100, 2400)}), "auto",
         "cc111 start 500 end 1750", 480, 2400, 0},
        {"Descent: 110 starts, 111 ends",
         smf(1, 480,
             {tempoTrack(), TrackBody{}.event(240, {0xb0, 110, 0}).event(960, {0xb0, 111, 0}).end(720),
              notes(0, 100, 1920)}),
         "auto", "cc110 start 250 end 1125", 240, 1200, 0},
        {"XMI: FOR (forever) and NEXT; a BREAK (117 below 64) is no end",
         smf(0, 480,
             {TrackBody{}
                  .tempo(0, 500000)
                  .event(960, {0xb0, 116, 0})
                  .tempo(0, 250000)
                  .event(480, {0xb0, 117, 10})
                  .event(480, {0xb0, 117, 127})
                  .end(480)}),
         "auto", "xmi start 1000 end 1500", 960, 1920, 0},
        {"XMI with a count of 3",
         smf(0, 480, {TrackBody{}.event(480, {0xb0, 116, 3}).event(480, {0xb0, 117, 64}).end()}), "xmi",
         "xmi start 500 end 1000", 480, 960, 3},
        {"EMIDI global loop: 118 and 119 in different tracks",
         smf(1, 480,
             {tempoTrack(), TrackBody{}.event(480, {0xb0, 118, 0}).end(1920),
              TrackBody{}.event(1440, {0xb1, 119, 127}).end(960)}),
         "auto", "emidi start 500 end 1250", 480, 1440, 0},
        {"EMIDI track loops: 116/117 in two tracks",
         smf(1, 480,
             {tempoTrack(), TrackBody{}.event(480, {0xb0, 116, 0}).event(1440, {0xb0, 117, 127}).end(),
              TrackBody{}.event(480, {0xb1, 116, 0}).event(1440, {0xb1, 117, 127}).end(480)}),
         "auto", "emidi start 500 end 1500", 480, 1920, 0},
        {"markers, any case, in a marker and a text event", smf(1, 480, {tempoTrack(), markers}), "auto",
         "marker start 500 end 1250", 480, 1440, 0},
        {"markers win over controller 111",
         smf(1, 480, {tempoTrack(), markers, TrackBody{}.event(240, {0xb0, 111, 0}).end(2160)}), "auto",
         "marker start 500 end 1250", 480, 1440, 0},
        {"111 chosen where 110 and 111 are: the song's end ends",
         smf(1, 480, {tempoTrack(), TrackBody{}.event(240, {0xb0, 110, 0}).event(960, {0xb0, 111, 0}).end(1200)}),
         "cc111", "cc111 start 1125 end 1750", 1200, 2400, 0},
        {"111 used for something else, found when guessing",
         smf(1, 480, {tempoTrack(), TrackBody{}.event(0, {0xb0, 111, 64}).event(1920, {0xb0, 111, 0}).end(480)}),
         "auto", "cc111 start 0 end 1750", 0, 2400, 0},
        {"... and not when told there is none",
         smf(1, 480, {tempoTrack(), TrackBody{}.event(0, {0xb0, 111, 64}).event(1920, {0xb0, 111, 0}).end(480)}),
         "none", "none", 0, 0, 0},
        {"a song without marks", smf(1, 480, {tempoTrack(), notes(0, 480, 1920)}), "auto", "none", 0, 0, 0},
        {"111 on the song's last tick loops nothing", smf(0, 480, {TrackBody{}.event(960, {0xb0, 111, 0}).end()}),
         "auto", "none", 0, 0, 0},
        {"a NEXT with no FOR before it",
         smf(0, 480, {TrackBody{}.event(480, {0xb0, 117, 127}).event(480, {0xb0, 116, 0}).end(480)}), "xmi", "none", 0,
         0, 0},
        {"format 2 songs have no loop", smf(2, 480, {TrackBody{}.event(480, {0xb0, 111, 0}).end(480)}), "auto", "none",
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MidiSong song = parsed(c.file);
        const std::optional<LoopChoice> choice = loopChoiceFromWord(c.choice);
        ASSERT_TRUE(choice);
        const std::optional<SongLoop> loop = findLoop(song, *choice);
        EXPECT_EQ(loopStatusText(loop), c.status);
        if (loop) {
            EXPECT_EQ(loop->startTick, c.startTick);
            EXPECT_EQ(loop->endTick, c.endTick);
            EXPECT_EQ(loop->count, c.count);
        }
    }
}

TEST(SongLoop, ChoiceWords) {
    EXPECT_EQ(loopChoiceWord(*loopChoiceFromWord("AUTO")), "auto");
    EXPECT_EQ(loopChoiceWord(*loopChoiceFromWord("None")), "none");
    EXPECT_EQ(loopChoiceWord(*loopChoiceFromWord("rpgmaker")), "cc111");
    EXPECT_EQ(loopChoiceWord(*loopChoiceFromWord("descent")), "cc110");
    for (const char* word : {"cc111", "cc110", "xmi", "emidi", "marker"}) {
        EXPECT_EQ(loopChoiceWord(*loopChoiceFromWord(word)), word);
    }
    EXPECT_FALSE(loopChoiceFromWord("cc112"));
    EXPECT_FALSE(loopChoiceFromWord(""));
}

// The events of `song` at `micros` (to a microsecond's hundredth), in order, as "b0 07 64" texts.
std::vector<std::string> eventsAt(const MidiSong& song, double micros) {
    std::vector<std::string> out;
    for (const SongEvent& e : song.events) {
        if (std::abs(e.micros - micros) < 0.01) {
            char text[16];
            std::snprintf(text, sizeof text, "%02x %02x %02x", e.status, e.data1, e.data2);
            out.emplace_back(text);
        }
    }
    return out;
}

// An intro of one quarter (500 ms at 120 bpm), then a loop of two quarters (1000 ms) from controller 111 to the
// song's end. The intro sets program 5 and volume 90; the loop plays a note on its first tick, changes the program,
// the volume and the pitch bend range, and holds a note (62) across its end.
Bytes loopingSong() {
    return smf(0, 480,
               {TrackBody{}
                    .event(0, {0xc0, 5})
                    .event(0, {0xb0, 7, 90})
                    .event(480, {0xb0, 111, 0})
                    .event(0, {0x90, 60, 100})
                    .event(240, {0x80, 60, 0})
                    .event(0, {0xc0, 40})
                    .event(0, {0xb0, 7, 30})
                    .event(0, {0xb0, 101, 0})
                    .event(0, {0xb0, 100, 0})
                    .event(0, {0xb0, 6, 12})
                    .event(240, {0x90, 62, 100})
                    .end(480)});
}

TEST(SongLoop, PassesFollowEachOtherOnTheLoopsTickAndTheChannelsAreSetBack) {
    const MidiSong song = parsed(loopingSong());
    const std::optional<SongLoop> loop = findLoop(song);
    ASSERT_TRUE(loop);
    ASSERT_EQ(loopStatusText(loop), "cc111 start 500 end 1500");

    // 3 passes and a fade of 2 s after 0.5 s more: 0.5 + 3 * 1 + 0.5 + 2 = 6 s, fading from 4 s.
    const MidiSong looped = loopedSong(song, *loop, {3, 2.0, 0.5, {}});
    EXPECT_DOUBLE_EQ(looped.lengthMicros, 6e6);
    EXPECT_DOUBLE_EQ(looped.fadeFromMicros, 4e6);
    // Each pass starts at 0.5 + k s: the held note let go, then the program (with its bank), the pitch bend range
    // (and the parameter selection as it was), the volume, then the loop's own first events.
    const std::vector<std::string> jump = {"80 3e 00", "b0 00 00", "b0 20 00", "c0 05 00", "b0 65 00",
                                           "b0 64 00", "b0 06 02", "b0 26 00", "b0 63 7f", "b0 62 7f",
                                           "b0 65 7f", "b0 64 7f", "b0 07 5a", "b0 6f 00", "90 3c 64"};
    EXPECT_EQ(eventsAt(looped, 0.5e6), std::vector<std::string>({"b0 6f 00", "90 3c 64"}));
    for (double at : {1.5e6, 2.5e6, 3.5e6, 4.5e6, 5.5e6}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(eventsAt(looped, at), jump);
    }
    // Past the fade's end nothing is played; the note of the pass cut by the end (5.75 s) still is.
    EXPECT_EQ(eventsAt(looped, 5.75e6),
              std::vector<std::string>({"80 3c 00", "c0 28 00", "b0 07 1e", "b0 65 00", "b0 64 00", "b0 06 0c"}));
    EXPECT_LT(looped.events.back().micros, 6e6);

    // Without a fade the song plays its passes and ends as the file does: 0.5 + 3 * 1 = 3.5 s.
    const MidiSong plain = loopedSong(song, *loop, {3, 0.0, 0.0, {}});
    EXPECT_DOUBLE_EQ(plain.lengthMicros, 3.5e6);
    EXPECT_LT(plain.fadeFromMicros, 0.0);
    EXPECT_EQ(eventsAt(plain, 3.5e6), std::vector<std::string>());  // the song's end: no jump

    // One pass is the song as it is.
    const MidiSong once = loopedSong(song, *loop, {1, 10.0, 0.0, {}});
    EXPECT_DOUBLE_EQ(once.lengthMicros, song.lengthMicros);
    EXPECT_EQ(once.events.size(), song.events.size());
}

TEST(SongLoop, ASynthThatCannotBeFadedAfterItIsFadedByItsChannelsVolume) {
    const MidiSong song = parsed(loopingSong());
    const MidiSong looped = loopedSong(song, *findLoop(song), {2, 1.0, 0.0, {}});
    // 0.5 + 2 * 1 = 2.5 s, then a fade of 1 s: every 50 ms from 2.5 s each channel's volume steps down by the fade
    // (1 - (t - 2.5 s) / 1 s) from where it stands: channel 0 at 90 (set back at the jump at 2.5 s), then at 30 from
    // its pass's change at 2.75 s; the other channels at the default 100.
    const MidiSong faded = withVolumeFade(looped);
    const struct {
        double at;
        const char* channel0;
        const char* channel1;
    } steps[] = {{2.5e6, "b0 07 5a", "b1 07 64"},
                 {2.75e6, "b0 07 44", "b1 07 4b"},
                 {3.0e6, "b0 07 0f", "b1 07 32"},
                 {3.45e6, "b0 07 02", "b1 07 05"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        const std::vector<std::string> at = eventsAt(faded, step.at);
        EXPECT_NE(std::find(at.begin(), at.end(), step.channel0), at.end());
        EXPECT_NE(std::find(at.begin(), at.end(), step.channel1), at.end());
    }
    // The song's own volume change in the fade (30 at 2.75 s) is scaled too: 30 * 0.75 = 22.5, rounded to 23.
    const std::vector<std::string> own = eventsAt(faded, 2.75e6);
    EXPECT_NE(std::find(own.begin(), own.end(), "b0 07 17"), own.end());
    EXPECT_EQ(withVolumeFade(song).events.size(), song.events.size());
}

TEST(SongLoop, XmiNotesKeepTheirLengthAcrossTheJumpAndTheSongsCountWins) {
    // FOR with a count of 2 at tick 480, NEXT at 960; a note from 720 to 1200 sounds 240 ticks (250 ms) past NEXT.
    const MidiSong song = parsed(smf(0, 480,
                                     {TrackBody{}
                                          .event(480, {0xb0, 116, 2})
                                          .event(240, {0x90, 64, 100})
                                          .event(240, {0xb0, 117, 127})
                                          .event(240, {0x80, 64, 0})
                                          .end(240)}));
    const std::optional<SongLoop> loop = findLoop(song);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loopStatusText(loop), "xmi start 500 end 1000");
    // The file's count of 2 wins over the settings' 5, and the song then goes on to its end: 1.5 s + 0.5 s.
    const MidiSong looped = loopedSong(song, *loop, {5, 10.0, 0.0, {}});
    EXPECT_DOUBLE_EQ(looped.lengthMicros, 2e6);
    EXPECT_LT(looped.fadeFromMicros, 0.0);
    // The note held at the jump (1 s) ends 250 ms into the second pass, not at the jump.
    EXPECT_EQ(eventsAt(looped, 1e6), std::vector<std::string>({"b0 74 02"}));
    EXPECT_EQ(eventsAt(looped, 1.25e6), std::vector<std::string>({"80 40 00", "90 40 64"}));
    // Its second note ends as the file has it, 250 ms after the second pass's end.
    EXPECT_EQ(eventsAt(looped, 1.75e6), std::vector<std::string>({"80 40 00"}));
    // A loop count of 1 plays the song once, as the file is, whatever its own count.
    EXPECT_DOUBLE_EQ(loopedSong(song, *loop, {1, 10.0, 0.0, {}}).lengthMicros, song.lengthMicros);
}

}  // namespace
}  // namespace sonabar::midi
