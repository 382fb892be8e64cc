#include "platform/sound/MonitorTiming.h"

#include <gtest/gtest.h>

namespace sonabar::sound {
namespace {

// Times in microseconds from the capture's start; 44100 frames a second, so 10 ms is 441 frames.
constexpr std::int64_t kMs = 1000;

TEST(MonitorTiming, TheFirstChunkIsPlacedAtItsMoment) {
    struct Case {
        const char* name;
        std::int64_t chunkUs;
        std::size_t count;
        MonitorTiming::Plan plan;
    } cases[] = {
        {"on time", 0, 1000, {0, 0, 1000}},
        {"late: silence before it", 20 * kMs, 1000, {882, 0, 1000}},
        {"partly before the start", -10 * kMs, 1000, {0, 441, 559}},
        {"wholly before the start", -30 * kMs, 1000, {0, 1000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorTiming timing(0);
        MonitorTiming::Plan plan = timing.chunk(c.chunkUs, c.count);
        EXPECT_EQ(plan.padBefore, c.plan.padBefore);
        EXPECT_EQ(plan.skip, c.plan.skip);
        EXPECT_EQ(plan.take, c.plan.take);
        EXPECT_EQ(timing.delivered(), c.plan.padBefore + c.plan.take);
    }
}

TEST(MonitorTiming, LaterChunksFollowWithoutGapsWhateverTheirTimestamps) {
    MonitorTiming timing(0);
    timing.chunk(0, 441);
    // A later chunk's timestamp jitters; it is placed right after the last one.
    MonitorTiming::Plan plan = timing.chunk(15 * kMs, 441);
    EXPECT_EQ(plan.padBefore, 0U);
    EXPECT_EQ(plan.take, 441U);
    EXPECT_EQ(timing.delivered(), 882U);
}

TEST(MonitorTiming, AMonitorThatSendsNothingIsPaddedUpToTheWallClockLessOneChunk) {
    MonitorTiming timing(0);
    EXPECT_EQ(timing.silence(150 * kMs, 0), 0U);  // not yet a stall
    // 500 ms with nothing: silence up to 480 ms, the last 20 ms left for data that may still come.
    EXPECT_EQ(timing.silence(500 * kMs, 0), 21168U);
    EXPECT_EQ(timing.silence(500 * kMs, 0), 0U);  // never twice for the same time
    EXPECT_EQ(timing.delivered(), 21168U);
}

TEST(MonitorTiming, LateDataForPaddedTimeIsDroppedButNoMore) {
    MonitorTiming timing(0);
    ASSERT_EQ(timing.silence(500 * kMs, 0), 21168U);
    // At 520 ms a stalled server sends the whole half second at once: what fits up to 520 ms plus the 30 ms margin
    // (24255 frames in all) stays, the rest (up to the padding) is dropped from its front.
    const std::size_t burst = 22932;  // 520 ms
    timing.arriving(520 * kMs, burst);
    MonitorTiming::Plan plan = timing.chunk(0, burst);
    EXPECT_EQ(plan.skip, 21168U + burst - 24255U);
    EXPECT_EQ(timing.delivered(), 24255U);

    // An idle sink that wakes sends at the real rate: nothing of it is dropped.
    MonitorTiming idle(0);
    ASSERT_EQ(idle.silence(500 * kMs, 0), 21168U);
    idle.arriving(510 * kMs, 441);
    EXPECT_EQ(idle.chunk(500 * kMs, 441).skip, 0U);
}

}  // namespace
}  // namespace sonabar::sound
