#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/sound/TestSupport.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::sound {
namespace {

using testing::CollectingSink;
using testing::PatternSource;

void waitForFrames(CollectingSink& sink, std::size_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink.frameCount() < frames && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A capture whose disk is behind: it takes nothing while `full` is set.
class SlowSink : public CollectingSink {
public:
    std::size_t room() const override { return full ? 0 : static_cast<std::size_t>(-1); }
    std::atomic<bool> full{true};
};

TEST(VirtualCard, WaitsForACaptureThatHasNoRoomInsteadOfLosingFrames) {
    VirtualCard card(1000.0);
    auto source = std::make_shared<PatternSource>();
    auto sink = std::make_shared<SlowSink>();
    card.addTogether(source, sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 100 s of card time at this speed
    EXPECT_EQ(sink->frameCount(), 0U);
    EXPECT_EQ(source->rendered, 0U);
    sink->full = false;
    waitForFrames(*sink, kSampleRate);
    card.removeCapture(sink);
    EXPECT_FALSE(sink->gaps);
    ASSERT_GE(sink->frameCount(), static_cast<std::size_t>(kSampleRate));
    EXPECT_EQ(sink->samples[0], testing::patternLeft(sink->firstFrame));
}

TEST(VirtualCard, CaptureHoldsExactlyTheMixWithoutGaps) {
    VirtualCard card(100.0);
    auto loud = std::make_shared<PatternSource>();
    auto quiet = std::make_shared<PatternSource>(0.5f);
    auto sink = std::make_shared<CollectingSink>();
    card.addSource(quiet);
    card.addTogether(loud, sink);
    waitForFrames(*sink, 3 * kSampleRate);
    card.removeCapture(sink);

    ASSERT_FALSE(sink->gaps);
    ASSERT_GE(sink->samples.size(), 3u * kSampleRate * 2);
    // Both sources play the same signal: the mix is 1.5 times it, rounded to the nearest sample and clipped.
    for (std::size_t i = 0; i < sink->samples.size() / 2; ++i) {
        const std::uint64_t frame = sink->firstFrame + i;
        const auto expect = [](std::int16_t v) {
            return static_cast<std::int16_t>(std::clamp(std::lrint(1.5 * v), -32768L, 32767L));
        };
        ASSERT_EQ(sink->samples[2 * i], expect(testing::patternLeft(frame))) << "frame " << frame;
        ASSERT_EQ(sink->samples[2 * i + 1], expect(testing::patternRight(frame))) << "frame " << frame;
    }
}

TEST(VirtualCard, AddTogetherStartsSourceAndCaptureOnTheSameBlock) {
    VirtualCard card(50.0);
    for (int round = 0; round < 20; ++round) {
        auto source = std::make_shared<PatternSource>();
        auto sink = std::make_shared<CollectingSink>();
        card.addTogether(source, sink);
        waitForFrames(*sink, VirtualCard::kBlockFrames);
        card.removeCapture(sink);
        card.removeSource(source);
        // The capture's first frame already carries the source.
        ASSERT_EQ(sink->samples[0], testing::patternLeft(sink->firstFrame)) << "round " << round;
        ASSERT_EQ(sink->samples[1], testing::patternRight(sink->firstFrame)) << "round " << round;
    }
}

TEST(VirtualCard, ARemovalReturnsOnlyOnceTheAudioThreadHasLetGo) {
    for (double speed : {1.0, 50.0}) {
        SCOPED_TRACE(speed);
        VirtualCard card(speed);
        testing::expectRemovalLetsGo(card);
    }
}

TEST(VirtualCard, RemovedObjectsAreNeverCalledAgain) {
    VirtualCard card(200.0);
    auto source = std::make_shared<PatternSource>();
    auto sink = std::make_shared<CollectingSink>();
    card.addTogether(source, sink);
    waitForFrames(*sink, 10 * VirtualCard::kBlockFrames);
    card.removeSource(source);
    card.removeCapture(sink);
    const std::uint64_t rendered = source->rendered.load();
    const std::size_t captured = sink->frameCount();
    const std::uint64_t clock = card.clock();
    while (card.clock() < clock + 20 * VirtualCard::kBlockFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(source->rendered.load(), rendered);
    EXPECT_EQ(sink->frameCount(), captured);
    EXPECT_EQ(source.use_count(), 1);
}

TEST(VirtualCard, ClockFollowsWallTimeTimesSpeed) {
    using Clock = std::chrono::steady_clock;
    // Measured from before the card exists: a card that fell behind on a busy machine catches up, so over a
    // window that starts later it may rightly count faster than the wall clock.
    const auto wallStart = Clock::now();
    VirtualCard card(10.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // It reaches the wall time times its speed as soon as its thread gets a turn, however long a busy machine
    // kept that turn from it (fails within seconds).
    const double due = std::chrono::duration<double>(Clock::now() - wallStart).count() * 10.0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (static_cast<double>(card.clock()) / kSampleRate < due && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double cardSeconds = static_cast<double>(card.clock()) / kSampleRate;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    EXPECT_GE(cardSeconds, due);
    // And never runs ahead of it by more than the block it is rendering.
    EXPECT_LE(cardSeconds, wall * 10.0 + static_cast<double>(VirtualCard::kBlockFrames) / kSampleRate);
    EXPECT_DOUBLE_EQ(card.speed(), 10.0);
}

}  // namespace
}  // namespace sonabar::sound
