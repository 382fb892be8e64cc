#include "platform/sound/Mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

TEST(Mixer, TheNextCaptureAfterASongsStartHoldsTheSongFromItsFirstFrame) {
    for (bool hasMonitor : {false, true}) {
        SCOPED_TRACE(hasMonitor ? "card with a monitor" : "virtual card");
        Mixer mixer(hasMonitor);
        Blocks::render(mixer, 2);  // the card has run for a while
        auto song = std::make_shared<PatternSource>();
        auto capture = std::make_shared<CollectingSink>();
        mixer.startWithNextCapture(song);
        Blocks::render(mixer, 3);
        EXPECT_EQ(song->rendered, 3 * 441U);  // it plays at once, whenever the capture comes
        mixer.addCapture(capture);
        Blocks::render(mixer, 4, 1000);

        // The capture's first frame is the song's first: what the card played before the capture came is in it.
        EXPECT_EQ(song->rendered, 3 * 441U + 4000U);
        ASSERT_EQ(capture->frameCount(), 3 * 441U + 4000U);
        EXPECT_EQ(capture->firstFrame, 2 * 441U);
        EXPECT_EQ(capture->samples[0], patternLeft(2 * 441));
        EXPECT_EQ(capture->samples[2 * (3 * 441 + 3999)], patternLeft(2 * 441 + 3 * 441 + 3999));
        EXPECT_FALSE(capture->gaps);
        EXPECT_FALSE(mixer.wantsMonitor());
    }
}

// A source whose start waits for the card, as a song's play does.
class WaitingSource : public PatternSource {
public:
    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override {
        if (started) {
            if (!firstFrame) {
                firstFrame = cardFrame;
            }
            PatternSource::render(mix, frames, cardFrame);
        }
    }
    void startWithCard() override { started = true; }
    bool started = false;
    std::optional<std::uint64_t> firstFrame;
};

TEST(Mixer, ASourceThatWaitsForTheCardStartsInTheBlockItsCaptureBegins) {
    Mixer mixer(true);
    auto song = std::make_shared<WaitingSource>();
    mixer.addSource(song);
    Blocks::render(mixer, 2);
    EXPECT_FALSE(song->firstFrame);
    mixer.startWithNextCapture(song);
    auto capture = std::make_shared<CollectingSink>();
    mixer.addCapture(capture);
    Blocks::render(mixer, 2);
    ASSERT_TRUE(song->firstFrame);
    EXPECT_EQ(*song->firstFrame, 2 * 441U);
    EXPECT_EQ(capture->firstFrame, 2 * 441U);
    ASSERT_EQ(capture->frameCount(), 2 * 441U);
    EXPECT_EQ(capture->samples[0], patternLeft(2 * 441));
}

TEST(Mixer, ACaptureAfterAnyOtherCommandIsAPlainOne) {
    struct Case {
        const char* name;
        void (*between)(Mixer&, const std::shared_ptr<PatternSource>&);
    } cases[] = {
        {"the pairing was ended", [](Mixer& m, const std::shared_ptr<PatternSource>&) { m.endPairing(); }},
        {"another song started",
         [](Mixer& m, const std::shared_ptr<PatternSource>&) {
             m.startWithNextCapture(std::make_shared<PatternSource>(0.0f));
             m.endPairing();
         }},
        {"the song left", [](Mixer& m, const std::shared_ptr<PatternSource>& song) { m.removeSource(song); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mixer(false);
        auto song = std::make_shared<PatternSource>();
        mixer.startWithNextCapture(song);
        Blocks::render(mixer, 2);
        c.between(mixer, song);
        auto capture = std::make_shared<CollectingSink>();
        mixer.addCapture(capture);
        Blocks::render(mixer, 1);
        EXPECT_EQ(capture->firstFrame, 2 * 441U);  // from the block after the command, as any capture
        EXPECT_EQ(capture->frameCount(), 441U);
    }
}

TEST(Mixer, ACardThatIsHeardLetsASongGoWhenItsCaptureComesTooLate) {
    Mixer mixer(true);
    auto song = std::make_shared<PatternSource>();
    mixer.startWithNextCapture(song);
    const int blocks = static_cast<int>(Mixer::kPreRollFrames / 4096) + 1;
    Blocks::render(mixer, blocks, 4096);
    auto capture = std::make_shared<CollectingSink>();
    mixer.addCapture(capture);
    mixer.takeMessages();  // as the backend does before it looks whether to read its monitor
    // Not paired: on a card with a monitor, a plain capture records the monitor.
    EXPECT_TRUE(mixer.wantsMonitor());
    Blocks::render(mixer, 1);
    EXPECT_EQ(capture->frameCount(), 0U);
}

TEST(Mixer, ACardNobodyHearsWaitsForTheCaptureOfItsSong) {
    Mixer mixer(false);
    mixer.setWaitsForPairing(true);
    auto song = std::make_shared<PatternSource>();
    mixer.startWithNextCapture(song);
    std::vector<std::int16_t> out(4096 * kChannels);
    std::uint64_t rendered = 0;
    while (mixer.renderIfRoom(out.data(), 4096)) {
        rendered += 4096;
        ASSERT_LE(rendered, Mixer::kPreRollFrames);
    }
    EXPECT_EQ(rendered, Mixer::kPreRollFrames);  // no further: the song's start would be lost
    auto capture = std::make_shared<CollectingSink>();
    mixer.addCapture(capture);
    EXPECT_TRUE(mixer.renderIfRoom(out.data(), 4096));
    ASSERT_EQ(capture->frameCount(), rendered + 4096);
    EXPECT_EQ(capture->firstFrame, 0U);
    EXPECT_EQ(capture->samples[2 * 123456], patternLeft(123456));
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
    mixer.takeMessages();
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
