// The recording of a song on an external synthesizer, fed frame by frame as a card would: it starts at the synth's
// first sound with 50 ms of pre-roll and ends once the sound stayed below the noise floor for the quiet time after
// the song's last event, or 15 s after that event.
#include "platform/sound/SongEndGate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

class SongEndGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
        spool = CaptureSpool::create();
        ASSERT_TRUE(spool);
        take = std::make_shared<TakeRecorder>(*spool, 0);
        take->start();
    }
    void TearDown() override {
        take.reset();
        spool.reset();
        setenv("XDG_STATE_HOME", oldState.c_str(), 1);
    }
    // Feeds `frames` frames of `value` (both channels) in blocks of 441, as a card's callbacks would.
    void feed(SongEndGate& gate, std::size_t frames, std::int16_t value) {
        while (frames > 0) {
            const std::size_t n = std::min<std::size_t>(frames, 441);
            std::vector<std::int16_t> block(n * kChannels, value);
            gate.capture(block.data(), n, fed);
            fed += n;
            frames -= n;
        }
    }
    std::vector<std::int16_t> recorded() {
        take->drain();
        std::vector<std::int16_t> back(spool->length() * kChannels);
        spool->read(0, back.data(), spool->length());
        return back;
    }
    testing::TempFolder folder;
    std::string oldState = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
    std::unique_ptr<CaptureSpool> spool;
    std::shared_ptr<TakeRecorder> take;
    std::uint64_t fed = 0;
};

// -60 dBFS is 32.8 in 16 bits: 20 is noise below it, 16000 a click.
constexpr std::int16_t kNoise = 20;
constexpr std::int16_t kClick = 16000;

TEST_F(SongEndGateTest, HoldsTheSoundFromItsFirstFrameToTheNoiseFloorAfterTheLastEvent) {
    auto song = std::make_shared<ExternalSong>(-60.0, 500);  // 500 ms: 22050 frames
    SongEndGate gate(take, song);
    EXPECT_TRUE(song->recorded.load());
    feed(gate, 10000, kNoise);  // the synth's latency: cut, but for the pre-roll
    feed(gate, 300, kClick);
    feed(gate, 30000, kNoise);  // a quiet moment inside the song: the recording goes on
    feed(gate, 300, kClick);
    EXPECT_FALSE(take->finished());
    song->lastEventUs.store(0);  // the last event has gone out
    feed(gate, 10000, kNoise);
    EXPECT_FALSE(take->finished());
    feed(gate, 20000, kNoise);
    EXPECT_TRUE(take->finished());
    EXPECT_TRUE(song->ended.load());
    EXPECT_EQ(gate.latencyFrames(), 10000 - 2205);  // cut: what came before the pre-roll

    const std::vector<std::int16_t> back = recorded();
    // 2205 frames of pre-roll, the first click, 30000 quiet frames, the second click, 22050 quiet frames.
    ASSERT_EQ(back.size() / kChannels, 2205u + 300 + 30000 + 300 + 22050);
    EXPECT_EQ(back[(2205 - 1) * kChannels], kNoise);
    EXPECT_EQ(back[2205 * kChannels], kClick);
    EXPECT_EQ(back[(2205 + 300) * kChannels], kNoise);
    EXPECT_EQ(back[(2205 + 300 + 30000) * kChannels], kClick);
}

// A song whose first note comes 500 ms after its start keeps those 500 ms (and the pre-roll) before the synth's
// first sound; only the synth's latency before them goes.
TEST_F(SongEndGateTest, KeepsTheSongsSilentStartBeforeItsFirstNote) {
    auto song = std::make_shared<ExternalSong>(-60.0, 500);
    song->leadInUs.store(500000);  // 22050 frames
    SongEndGate gate(take, song);
    feed(gate, 40000, kNoise);
    feed(gate, 300, kClick);
    song->lastEventUs.store(0);
    feed(gate, 23000, kNoise);
    ASSERT_TRUE(take->finished());
    EXPECT_EQ(gate.latencyFrames(), 40000 - 22050 - 2205);
    const std::vector<std::int16_t> back = recorded();
    ASSERT_EQ(back.size() / kChannels, 22050u + 2205 + 300 + 22050);
    EXPECT_EQ(back[(22050 + 2205 - 1) * kChannels], kNoise);
    EXPECT_EQ(back[(22050 + 2205) * kChannels], kClick);
}

TEST_F(SongEndGateTest, EndsFifteenSecondsAfterTheLastEventWhenTheSoundNeverDies) {
    auto song = std::make_shared<ExternalSong>(-60.0, 1000);
    SongEndGate gate(take, song);
    feed(gate, 100, kClick);
    song->lastEventUs.store(0);
    feed(gate, 15 * 44100 - 1, 200);  // hum above the floor
    EXPECT_FALSE(take->finished());
    feed(gate, 441, 200);
    EXPECT_TRUE(take->finished());
    EXPECT_EQ(recorded().size() / kChannels, 100u + 15 * 44100);
}

TEST_F(SongEndGateTest, ASynthThatNeverSoundsGivesAnEmptyRecordingAfterFifteenSeconds) {
    auto song = std::make_shared<ExternalSong>(-60.0, 1000);
    SongEndGate gate(take, song);
    feed(gate, 44100, 0);
    song->lastEventUs.store(0);
    feed(gate, 15 * 44100, 0);
    EXPECT_TRUE(take->finished());
    EXPECT_EQ(gate.latencyFrames(), -1);
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace sonabar::sound
