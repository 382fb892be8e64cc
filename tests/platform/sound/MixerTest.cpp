#include "platform/sound/Mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

using testing::CollectingSink;
using testing::PatternSource;
using testing::patternLeft;

// A source that sounds until card frame `end`, as a song that ran to its end and rang out there.
class EndingSource : public PatternSource {
public:
    explicit EndingSource(std::uint64_t end) : end_(end) {}
    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override {
        PatternSource::render(mix, frames, cardFrame);
        if (cardFrame + frames >= end_) {
            ended_ = end_;
        }
    }
    std::uint64_t soundEndedAt() const override { return ended_; }

private:
    std::uint64_t end_;
    std::uint64_t ended_ = kSounding;
};

struct Blocks {
    // Renders `count` blocks of `frames` frames, as a backend's audio thread would.
    static void render(Mixer& mixer, int count, std::size_t frames = 441) {
        std::vector<std::int16_t> out(frames * kChannels);
        for (int i = 0; i < count; ++i) {
            mixer.render(out.data(), frames);
        }
    }
};

TEST(Mixer, ASourceWaitingForItsCaptureStartsOnTheCapturesFirstBlock) {
    for (bool hasMonitor : {false, true}) {
        SCOPED_TRACE(hasMonitor ? "card with a monitor" : "virtual card");
        Mixer mixer(hasMonitor);
        auto song = std::make_shared<PatternSource>();
        auto capture = std::make_shared<CollectingSink>();
        mixer.startWithNextCapture(song);
        Blocks::render(mixer, 3);
        EXPECT_EQ(song->rendered, 0U);  // waits, however many blocks go by before the capture comes
        mixer.addCapture(capture);
        Blocks::render(mixer, 4, 1000);

        // The capture records the mix from the block where the song started: its first frame is the song's first.
        EXPECT_EQ(song->rendered, 4000U);
        ASSERT_EQ(capture->frameCount(), 4000U);
        EXPECT_EQ(capture->firstFrame, 3 * 441U);
        EXPECT_EQ(capture->samples[0], patternLeft(3 * 441));
        EXPECT_EQ(capture->samples[2 * 3999], patternLeft(3 * 441 + 3999));
        EXPECT_FALSE(capture->gaps);
        EXPECT_FALSE(mixer.wantsMonitor());
    }
}

TEST(Mixer, ASourceThatNoCaptureClaimsStartsAloneAfterAMoment) {
    Mixer mixer(false);
    auto song = std::make_shared<PatternSource>();
    mixer.startWithNextCapture(song);
    Blocks::render(mixer, 2);
    EXPECT_EQ(song->rendered, 0U);
    std::this_thread::sleep_for(Mixer::kHoldGrace + std::chrono::milliseconds(20));
    Blocks::render(mixer, 2);
    EXPECT_EQ(song->rendered, 2 * 441U);
    // A capture that comes later joins the mix as it is, without the song's start.
    auto capture = std::make_shared<CollectingSink>();
    mixer.addCapture(capture);
    Blocks::render(mixer, 1);
    EXPECT_EQ(capture->firstFrame, 4 * 441U);
}

TEST(Mixer, ACaptureStartedWithASongEndsWhereTheSongsSoundEnded) {
    struct Case {
        const char* name;
        std::uint64_t end;
        std::size_t expected;
    } cases[] = {{"inside a block", 1000, 1000}, {"on a block's edge", 882, 882}, {"in the first block", 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mixer(true);
        auto song = std::make_shared<EndingSource>(c.end);
        auto capture = std::make_shared<CollectingSink>();
        mixer.addTogether(song, capture);
        Blocks::render(mixer, 10);
        EXPECT_EQ(capture->frameCount(), c.expected);
        EXPECT_TRUE(capture->ended);
    }
}

TEST(Mixer, OnACardWithAMonitorAPlainCaptureRecordsTheMonitorAtItsMoment) {
    Mixer mixer(true);
    auto capture = std::make_shared<CollectingSink>();
    const std::int64_t before = Mixer::nowUs();
    mixer.addCapture(capture);
    const std::int64_t start = Mixer::nowUs();  // the capture began between `before` and this
    EXPECT_TRUE(mixer.wantsMonitor());
    Blocks::render(mixer, 5);
    EXPECT_EQ(capture->frameCount(), 0U);  // the mix is not what it records

    // The first chunk was audible 10 ms after `start`: 441 frames of silence go before it, and as many more as the
    // capture began before `start`.
    std::vector<std::int16_t> chunk(100 * kChannels, 7);
    mixer.monitorChunk(chunk.data(), 100, start + 10'000);
    const std::uint64_t silence = mixer.silenceFilled();
    EXPECT_GE(silence, 441U);
    EXPECT_LE(silence, 441U + static_cast<std::uint64_t>(MonitorTiming::framesIn(start - before)) + 1);
    ASSERT_EQ(capture->frameCount(), silence + 100);
    EXPECT_EQ(capture->samples[2 * (silence - 1)], 0);
    EXPECT_EQ(capture->samples[2 * silence], 7);
}

TEST(Mixer, AnEndedCardEndsItsCapturesAndEveryLaterOne) {
    Mixer mixer(true);
    auto song = std::make_shared<PatternSource>();
    auto early = std::make_shared<CollectingSink>();
    mixer.addTogether(song, early);
    Blocks::render(mixer, 2);
    mixer.shutDown();
    EXPECT_TRUE(early->ended);
    EXPECT_EQ(early->frameCount(), 2 * 441U);  // kept
    EXPECT_FALSE(mixer.wantsBlocks());
    auto late = std::make_shared<CollectingSink>();
    mixer.addCapture(late);
    EXPECT_TRUE(late->ended);
}

TEST(Mixer, ASongThatLeavesDoesNotEndTheCaptureItStartedWith) {
    Mixer mixer(false);
    auto song = std::make_shared<EndingSource>(441);
    auto capture = std::make_shared<CollectingSink>();
    mixer.addTogether(song, capture);
    mixer.removeSource(song);  // closed before its first block: the capture goes on as a plain one
    Blocks::render(mixer, 3);
    EXPECT_EQ(capture->frameCount(), 3 * 441U);
    EXPECT_FALSE(capture->ended);
}

}  // namespace
}  // namespace sonabar::sound
