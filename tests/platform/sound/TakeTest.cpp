/*
 * Tests the recorder and the player that stand between the sound card and a CaptureSpool.
 * TakeRecorder takes blocks as a card delivers them, skips them while paused or after finish(),
 * and stops on its own at a frame bound; drain() waits until what it took is in the spool.
 * TakePlayer adds a stretch of the spool to the mix, block by block, through a reader thread that
 * may fall behind. Each test works on a fresh spool created once XDG_STATE_HOME points at a
 * temporary folder.
 */
#include "platform/sound/Take.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <cstdlib>
#include <vector>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

using testing::patternLeft;
using testing::patternRight;

// Interleaved left and right samples for card frames from `from` on, both to feed a take and to
// compare against: pattern(1000, 500) equals the frames 1000 to 1499 of pattern(0, 1500), so one
// equality check shows that nothing was lost, repeated or reordered.
std::vector<std::int16_t> pattern(std::uint64_t from, std::size_t frames) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(patternLeft(from + i));
        out.push_back(patternRight(from + i));
    }
    return out;
}

class TakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the spool is created; TearDown puts the earlier value back after the spool is
        // gone.
        setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
        spool = CaptureSpool::create();
        ASSERT_TRUE(spool);
    }
    void TearDown() override {
        spool.reset();
        setenv("XDG_STATE_HOME", oldState.c_str(), 1);
    }
    testing::TempFolder folder;
    std::string oldState = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
    std::unique_ptr<CaptureSpool> spool;
};

TEST_F(TakeTest, ARecordingReachesTheSpoolWholeAndInOrder) {
    // 4 s in blocks of 441, more than the writer thread takes at once, up to a bound of 140000 frames.
    auto take = std::make_shared<TakeRecorder>(*spool, 0, 140000);
    take->start();
    for (std::uint64_t at = 0; at < 4 * 44100; at += 441) {
        const std::vector<std::int16_t> block = pattern(at, 441);
        take->capture(block.data(), 441, at);
    }
    EXPECT_TRUE(take->finished());  // reached its bound
    EXPECT_EQ(take->position(), 140000U);
    take->drain();
    ASSERT_EQ(spool->length(), 140000U);
    std::vector<std::int16_t> back(140000 * kChannels);
    ASSERT_EQ(spool->read(0, back.data(), 140000), 140000U);
    EXPECT_EQ(back, pattern(0, 140000));
    EXPECT_FALSE(take->failed());
}

// The spool holds taken frames, not card frames: the second block arrives at card frame 2000 but
// lands at spool frame 1000, right after the first.
TEST_F(TakeTest, APausedRecordingTakesNothingAndGoesOnWhereItStopped) {
    auto take = std::make_shared<TakeRecorder>(*spool, 0);
    const std::vector<std::int16_t> first = pattern(0, 1000);
    const std::vector<std::int16_t> skipped = pattern(5000, 1000);
    const std::vector<std::int16_t> second = pattern(1000, 500);
    take->capture(first.data(), 1000, 0);
    take->setPaused(true);
    take->capture(skipped.data(), 1000, 1000);
    take->setPaused(false);
    take->capture(second.data(), 500, 2000);
    take->finish();
    take->capture(skipped.data(), 1000, 2500);  // after the stop, the card may still call: nothing is taken
    take->drain();
    EXPECT_EQ(take->position(), 1500U);
    std::vector<std::int16_t> back(1500 * kChannels);
    ASSERT_EQ(spool->read(0, back.data(), 1500), 1500U);
    EXPECT_EQ(back, pattern(0, 1500));
}

TEST_F(TakeTest, PlaybackGivesTheSpoolsFramesToTheMixExactlyAndEndsAtItsEnd) {
    const std::vector<std::int16_t> held = pattern(0, 100000);
    ASSERT_TRUE(spool->write(0, held.data(), 100000));
    // Plays spool frames 20000 up to 90000, so 70000 frames are expected; the ten-second deadline
    // keeps a player that never finishes from hanging the test.
    TakePlayer player(*spool, 20000, 90000);
    std::vector<float> mix(441 * kChannels);
    std::vector<std::int16_t> heard;
    std::uint64_t clock = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!player.finished() && std::chrono::steady_clock::now() < deadline) {
        // Faster than real time, but slow enough for the reader thread to keep up now and then.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::fill(mix.begin(), mix.end(), 0.0f);
        player.render(mix.data(), 441, clock);
        clock += 441;
        for (float v : mix) {
            // Exact, since every pattern value is a multiple of 1/32768 and the mix starts at zero
            // for each block.
            heard.push_back(static_cast<std::int16_t>(std::lrint(v * 32768.0f)));
        }
    }
    EXPECT_TRUE(player.finished());
    EXPECT_EQ(player.position(), 90000U);
    ASSERT_GE(heard.size(), 70000U * kChannels);
    // The reader thread may be a block behind now and then; what is heard is the spool's frames in order.
    std::vector<std::int16_t> nonSilent;
    // A frame of the pattern is never silent, because its right sample is at least 1, so dropping
    // all-zero frames removes only the blocks the reader thread missed.
    for (std::size_t i = 0; i + 1 < heard.size(); i += 2) {
        if (heard[i] != 0 || heard[i + 1] != 0) {
            nonSilent.push_back(heard[i]);
            nonSilent.push_back(heard[i + 1]);
        }
    }
    EXPECT_EQ(nonSilent, pattern(20000, 70000));
}

}  // namespace
}  // namespace sonabar::sound
