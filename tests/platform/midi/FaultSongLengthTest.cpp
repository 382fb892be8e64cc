// Songs whose times run past what the player can count are refused instead of wrapping around.
#include <gtest/gtest.h>

#include "platform/midi/MidiSong.h"
#include "platform/midi/SmfBuilder.h"

namespace sonabar::midi {
namespace {

using testing::smf;
using testing::TrackBody;

TEST(FaultSongLength, SongLongerThanTheCountOfMillisecondsIsRefused) {
    struct Case {
        const char* what;
        std::uint32_t delta;
        bool accepted;
        double lengthMicros;
    };
    // One tick per quarter note at the slowest tempo: each tick lasts 16.777215 s.
    const Case cases[] = {
        {"ten hours", 2146, true, 2146 * 16777215.0},
        {"just under 49.7 days", 256000, true, 256000 * 16777215.0},
        {"just over 49.7 days", 256001, false, 0.0},
        {"the longest delta there is", 0x0FFFFFFF, false, 0.0},
    };
    for (const Case& c : cases) {
        const auto result =
            parseMidi(smf(0, 1, {TrackBody().tempo(0, 0xFFFFFF).event(c.delta, {0x90, 60, 100}).end()}));
        EXPECT_EQ(result.error == MidiError::None, c.accepted) << c.what << ": " << result.detail;
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(result.song.lengthMicros, c.lengthMicros) << c.what;
        } else {
            EXPECT_EQ(result.error, MidiError::NotMidi) << c.what;
            EXPECT_FALSE(result.detail.empty()) << c.what;
        }
    }
}

}  // namespace
}  // namespace sonabar::midi
