#include "platform/midi/SongPlayer.h"

#include "platform/midi/SmfBuilder.h"
#include "platform/midi/SoundFont.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace sonabar::midi {
namespace {

using testing::Bytes;
using testing::smf;
using testing::TempFolder;
using testing::TrackBody;

constexpr int kRate = sound::kSampleRate;

std::shared_ptr<SongPlayer> openSong(const TempFolder& folder, const Bytes& bytes) {
    OpenFailure failure;
    auto player = SongPlayer::open(folder.file("song.mid", bytes), failure);
    EXPECT_TRUE(player) << failure.text;
    return player;
}

// Renders `frames` frames in card blocks of `block` frames, as the card would, and returns the left channel.
std::vector<float> renderLeft(SongPlayer& player, std::size_t frames, std::size_t block) {
    std::vector<float> left;
    std::vector<float> mix(block * 2);
    std::uint64_t clock = 0;
    while (left.size() < frames) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        player.render(mix.data(), block, clock);
        clock += block;
        for (std::size_t i = 0; i < block; ++i) {
            left.push_back(mix[i * 2]);
        }
    }
    left.resize(frames);
    return left;
}

// FluidSynth's effects leave a faint residue (around 1e-8) even without notes; a note's onset is far above it.
std::size_t firstSound(const std::vector<float>& samples, std::size_t from = 0) {
    for (std::size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 1e-4f) {
            return i;
        }
    }
    return samples.size();
}

float peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
        p = std::max(p, std::fabs(samples[i]));
    }
    return p;
}

// One piano note at 0.5 s (tick 480 at 120 bpm) held 0.25 s; the song ends at 1 s.
const Bytes kOneNote = smf(0, 480, {TrackBody{}.event(480, {0x90, 60, 110}).event(240, {0x80, 60, 0}).end(240)});

TEST(SongPlayer, TheFirstNoteSoundsAtItsFrameWhateverTheCardsBlockSize) {
    TempFolder folder;
    for (std::size_t block : {64u, 441u, 37u, 1000u, 4096u}) {
        auto player = openSong(folder, kOneNote);
        ASSERT_TRUE(player);
        player->play(std::nullopt, std::nullopt);
        const std::vector<float> left = renderLeft(*player, kRate, block);
        // The note is due at frame 22050; FluidSynth starts it on its next 64-frame block, which begins at 22080.
        const std::size_t onset = firstSound(left);
        // Neither early at the head of the card's block nor a whole synthesizer block late (the piano's attack
        // takes a few dozen frames to pass the threshold).
        EXPECT_GE(onset, 22080u) << block;
        EXPECT_LT(onset, 22080u + 64u) << block;
    }
}

TEST(SongPlayer, EndsStoppedAtItsLengthAndReleasesTheNotesInsteadOfCuttingThem) {
    TempFolder folder;
    // A note still held when the song ends at 0.5 s.
    auto player = openSong(folder, smf(0, 480, {TrackBody{}.event(0, {0x90, 60, 110}).end(480)}));
    ASSERT_TRUE(player);
    EXPECT_EQ(player->lengthMs(), 500u);
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);
    player->play(std::nullopt, std::nullopt);
    EXPECT_EQ(player->mode(), PlayerMode::Playing);
    const std::vector<float> left = renderLeft(*player, 4 * kRate, 441);
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);
    EXPECT_EQ(player->positionMs(), 500u);
    const std::size_t end = kRate / 2;
    const float before = peak(left, end - 2205, end);
    ASSERT_GT(before, 0.01f);
    // The release fades over tens of milliseconds instead of dropping to nothing at the end...
    EXPECT_GT(peak(left, end, end + 441), before * 0.3f);
    EXPECT_GT(peak(left, end + 2205, end + 4410), 0.0f);
    EXPECT_LT(peak(left, end + 4410, end + 8820), before);
    // ...and then the player falls silent and stays so.
    EXPECT_LT(peak(left, 3 * kRate, 4 * kRate), 1e-6f);
}

TEST(SongPlayer, CommandsMoveThePositionOnTheCardsClock) {
    TempFolder folder;
    auto player = openSong(folder, kOneNote);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->trackCount(), 1);
    EXPECT_EQ(player->tempo(), 120);

    player->play(std::uint32_t(100), std::uint32_t(300));
    EXPECT_EQ(player->positionMs(), 100u);
    renderLeft(*player, kRate / 10, 441);  // 100 ms of card time
    EXPECT_EQ(player->positionMs(), 200u);
    player->pause();
    renderLeft(*player, kRate / 10, 441);
    EXPECT_EQ(player->mode(), PlayerMode::Paused);
    EXPECT_EQ(player->positionMs(), 200u);
    player->resume();
    renderLeft(*player, kRate / 5, 441);
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);  // stopped at `to`
    EXPECT_EQ(player->positionMs(), 300u);

    player->seek(700);
    EXPECT_EQ(player->positionMs(), 700u);
    player->seek(5000);
    EXPECT_EQ(player->positionMs(), 1000u);
    player->play(std::nullopt, std::nullopt);  // at the end already: stops on the next block
    renderLeft(*player, 441, 441);
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);
    EXPECT_EQ(player->positionMs(), 1000u);

    // Played from inside the song, after the note's start: the note is not heard.
    player->play(std::uint32_t(600), std::nullopt);
    player->stop();
    const std::vector<float> silent = renderLeft(*player, kRate / 10, 441);
    EXPECT_LT(peak(silent, 0, silent.size()), 1e-6f);
    EXPECT_EQ(player->positionMs(), 600u);
}

TEST(SongPlayer, AHeldStartWaitsForItsCapture) {
    TempFolder folder;
    auto player = openSong(folder, smf(0, 480, {TrackBody{}.event(0, {0x90, 60, 110}).end(480)}));
    ASSERT_TRUE(player);
    player->play(std::nullopt, std::nullopt, true);
    ASSERT_TRUE(player->claimHeldStart());
    EXPECT_FALSE(player->claimHeldStart());
    const std::vector<float> held = renderLeft(*player, kRate / 10, 441);
    EXPECT_LT(peak(held, 0, held.size()), 1e-6f);
    EXPECT_EQ(player->positionMs(), 0u);
    player->startOnNextBlock();
    const std::vector<float> started = renderLeft(*player, kRate / 10, 441);
    EXPECT_LT(firstSound(started), 64u);
    EXPECT_EQ(player->positionMs(), 100u);
}

TEST(SongPlayer, RefusesWhatItCannotPlay) {
    TempFolder folder;
    OpenFailure failure;
    EXPECT_FALSE(SongPlayer::open((folder.path() / "none.mid").string(), failure));
    EXPECT_EQ(failure.error, OpenError::FileNotFound);
    EXPECT_FALSE(SongPlayer::open(folder.file("text.mid", Bytes(40, 'x')), failure));
    EXPECT_EQ(failure.error, OpenError::NotMidi);

    const std::string saved = std::getenv("SONABAR_SOUNDFONT") ? std::getenv("SONABAR_SOUNDFONT") : "";
    ::setenv("SONABAR_SOUNDFONT", (folder.path() / "missing.sf2").c_str(), 1);
    EXPECT_FALSE(SongPlayer::open(folder.file("song.mid", kOneNote), failure));
    EXPECT_EQ(failure.error, OpenError::NoSoundFont);
    EXPECT_NE(failure.text.find("SONABAR_SOUNDFONT"), std::string::npos);
    ::setenv("SONABAR_SOUNDFONT", folder.file("bad.sf2", Bytes(100, 0)).c_str(), 1);
    EXPECT_FALSE(SongPlayer::open(folder.file("song.mid", kOneNote), failure));
    EXPECT_EQ(failure.error, OpenError::NoSynth);
    ::setenv("SONABAR_SOUNDFONT", saved.c_str(), 1);
    EXPECT_EQ(findSoundFont().path, saved);
}

}  // namespace
}  // namespace sonabar::midi
