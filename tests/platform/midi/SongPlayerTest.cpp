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
    const std::vector<float> left = renderLeft(*player, 20 * kRate, 441);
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
    EXPECT_LT(peak(left, 19 * kRate, 20 * kRate), 1e-6f);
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
    renderLeft(*player, kRate / 4, 441);
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);  // stopped at `to`, and 100 ms of quiet after it
    EXPECT_EQ(player->positionMs(), 300u);

    player->seek(700);
    EXPECT_EQ(player->positionMs(), 700u);
    player->seek(5000);
    EXPECT_EQ(player->positionMs(), 1000u);
    player->play(std::nullopt, std::nullopt);  // at the end already: stops after 100 ms of quiet
    renderLeft(*player, kRate / 10 + 441, 441);
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);
    EXPECT_EQ(player->positionMs(), 1000u);

    // Played from inside the song, after the note's start: the note is not heard.
    player->play(std::uint32_t(600), std::nullopt);
    player->stop();
    const std::vector<float> silent = renderLeft(*player, kRate / 10, 441);
    EXPECT_LT(peak(silent, 0, silent.size()), 1e-6f);
    EXPECT_EQ(player->positionMs(), 600u);
}

// Renders blocks of 441 frames until the player stops (at most `seconds`); returns both channels' loudness per frame.
std::vector<float> renderUntilStopped(SongPlayer& player, double seconds) {
    std::vector<float> loudness;
    std::vector<float> mix(441 * 2);
    std::uint64_t clock = 0;
    while (player.mode() == PlayerMode::Playing && clock < seconds * kRate) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        player.render(mix.data(), 441, clock);
        clock += 441;
        for (std::size_t i = 0; i < 441; ++i) {
            loudness.push_back(std::max(std::fabs(mix[2 * i]), std::fabs(mix[2 * i + 1])));
        }
    }
    return loudness;
}

TEST(SongPlayer, PlaysOnAfterItsEndUntilItsSoundHasEnded) {
    TempFolder folder;
    // A note held when the song ends at 0.5 s: its release and reverb ring on after the end.
    auto player = openSong(folder, smf(0, 480, {TrackBody{}.event(0, {0x90, 60, 110}).end(480)}));
    ASSERT_TRUE(player);
    player->play(std::nullopt, std::nullopt);
    renderLeft(*player, kRate / 2 + 441, 441);
    // Past the end, still sounding: "playing", at the length (the reverb's time is not the song's).
    EXPECT_EQ(player->mode(), PlayerMode::Playing);
    EXPECT_EQ(player->positionMs(), 500u);
    EXPECT_EQ(player->soundEndedAt(), sound::SoundSource::kSounding);

    player->stop();
    player->play(std::uint32_t(0), std::nullopt);
    const std::vector<float> loudness = renderUntilStopped(*player, 20);
    ASSERT_EQ(player->mode(), PlayerMode::Stopped);
    EXPECT_EQ(player->positionMs(), 500u);
    const std::uint64_t end = player->soundEndedAt();
    // `loudness` counts from card frame 0, where renderUntilStopped() starts its clock.
    ASSERT_GT(end, std::uint64_t(kRate / 2));
    const std::size_t ended = std::size_t(end);
    ASSERT_LE(ended, loudness.size());
    // The last 100 ms before the end are below -80 dBFS, and the frame before them was not.
    for (std::size_t i = ended - kRate / 10; i < ended; ++i) {
        ASSERT_LT(loudness[i], 1e-4f) << i;
    }
    EXPECT_GE(loudness[ended - kRate / 10 - 1], 1e-4f);
}

TEST(SongPlayer, ASongWhoseLastEventComesAfterItsSoundRunsToThatEvent) {
    TempFolder folder;
    // A short note at 0, then silence until the song's end at 3 s (tick 2880 at 120 bpm, 480 ticks a beat).
    auto player = openSong(
        folder, smf(0, 480, {TrackBody{}.event(0, {0x90, 60, 110}).event(24, {0x80, 60, 0}).end(2856)}));
    ASSERT_TRUE(player);
    player->play(std::nullopt, std::nullopt);
    renderUntilStopped(*player, 20);
    ASSERT_EQ(player->mode(), PlayerMode::Stopped);
    // Quiet from the end on: it ends 100 ms after its last event.
    EXPECT_EQ(player->soundEndedAt(), std::uint64_t(3 * kRate + kRate / 10));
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
