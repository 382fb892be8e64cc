#include "platform/sound/MonitorTiming.h"

#include <gtest/gtest.h>

namespace sonabar::sound {
namespace {

// Times in microseconds from the capture's start; 44100 frames a second, so 10 ms is 441 frames.
constexpr std::int64_t kMs = 1000;

TEST(MonitorTiming, TheFirstChunkIsPlacedAtItsMomentAndNothingOfItIsDropped) {
    struct Case {
        const char* name;
        std::int64_t chunkUs;
        std::size_t padBefore;
    } cases[] = {
        {"on time", 0, 0},
        {"late: silence before it", 20 * kMs, 882},
        // A server's timing is not exact enough to drop data by: what it had on its way is kept.
        {"stamped before the start", -10 * kMs, 0},
        {"stamped half a second before the start", -500 * kMs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorTiming timing(0);
        EXPECT_EQ(timing.chunk(c.chunkUs, 1000), c.padBefore);
        EXPECT_EQ(timing.delivered(), c.padBefore + 1000);
    }
}

TEST(MonitorTiming, LaterChunksFollowWithoutGapsWhateverTheirTimestamps) {
    MonitorTiming timing(0);
    timing.chunk(0, 441);
    // A later chunk's timestamp jitters; it is placed right after the last one.
    EXPECT_EQ(timing.chunk(15 * kMs, 441), 0U);
    // Nothing for a second (a stalled server, a card thread the machine did not run), then that second at once: all
    // of it is kept, and no silence goes in for it.
    EXPECT_EQ(timing.chunk(1000 * kMs, 44100), 0U);
    EXPECT_EQ(timing.delivered(), 882U + 44100U);
}

TEST(MonitorTiming, WhereNothingCanComeSilenceGoesInUpToTheWallClockLessOneChunk) {
    MonitorTiming timing(0);
    // 500 ms: silence up to 480 ms, the last 20 ms left for data that may still come.
    EXPECT_EQ(timing.silence(500 * kMs), 21168U);
    EXPECT_EQ(timing.silence(500 * kMs), 0U);  // never twice for the same time
    // Data that comes after it follows it whole, whatever its timestamp (it may have been on its way before).
    EXPECT_EQ(timing.chunk(100 * kMs, 441), 0U);
    EXPECT_EQ(timing.chunk(900 * kMs, 441), 0U);
    EXPECT_EQ(timing.delivered(), 21168U + 882U);
    // Silence goes on only from where the capture has come to.
    EXPECT_EQ(timing.silence(520 * kMs), 0U);
    EXPECT_EQ(timing.silence(1020 * kMs), 44100U - 21168U - 882U);
}

}  // namespace
}  // namespace sonabar::sound
