#include "platform/midi/SynthSettings.h"

#include "platform/midi/SmfBuilder.h"
#include "platform/midi/SongPlayer.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonabar::midi {
namespace {

using testing::Bytes;
using testing::smf;
using testing::TempFolder;
using testing::TrackBody;

constexpr int kRate = sound::kSampleRate;

// A chord held 0.25 s from the start; the song ends at 0.5 s, and its reverb rings on after that.
const Bytes kChord = smf(0, 480, {TrackBody{}
                                      .event(0, {0x90, 60, 100})
                                      .event(0, {0x90, 64, 100})
                                      .event(0, {0x90, 67, 100})
                                      .event(240, {0x80, 60, 0})
                                      .event(0, {0x80, 64, 0})
                                      .event(0, {0x80, 67, 0})
                                      .end(240)});

// Both channels of the song, played with `sound` until it stops by itself (at most 20 s).
std::vector<float> play(const std::string& song, const SynthSettings& sound) {
    OpenFailure failure;
    auto player = SongPlayer::open(song, sound, failure);
    EXPECT_TRUE(player) << failure.text;
    std::vector<float> samples;
    if (!player) {
        return samples;
    }
    player->play(std::nullopt, std::nullopt);
    std::vector<float> mix(441 * 2);
    for (std::uint64_t clock = 0; player->mode() == PlayerMode::Playing && clock < 20u * kRate; clock += 441) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        player->render(mix.data(), 441, clock);
        samples.insert(samples.end(), mix.begin(), mix.end());
    }
    return samples;
}

float peakOf(const std::vector<float>& samples) {
    float p = 0;
    for (float s : samples) {
        p = std::max(p, std::fabs(s));
    }
    return p;
}

// The frame after the last one at or above -80 dBFS.
std::size_t soundEnd(const std::vector<float>& samples) {
    for (std::size_t i = samples.size(); i > 0; --i) {
        if (std::fabs(samples[i - 1]) >= 1e-4f) {
            return i / 2 + 1;
        }
    }
    return 0;
}

TEST(SynthSettings, TheDefaultsAreFluidSynthsOwnToTheBit) {
    // So that a song played at the defaults sounds as it always has: FluidSynth 2.3 at its defaults.
    fluid_settings_t* fs = new_fluid_settings();
    const SynthSettings d;
    auto number = [&](const char* name) {
        double v = -1;
        fluid_settings_getnum_default(fs, name, &v);
        return v;
    };
    auto integer = [&](const char* name) {
        int v = -1;
        fluid_settings_getint_default(fs, name, &v);
        return v;
    };
    EXPECT_EQ(d.linearGain(), number("synth.gain"));
    EXPECT_EQ(d.reverb, integer("synth.reverb.active") == 1);
    EXPECT_EQ(d.reverbRoomSize, number("synth.reverb.room-size"));
    EXPECT_EQ(d.reverbDamping, number("synth.reverb.damp"));
    EXPECT_EQ(d.reverbWidth, number("synth.reverb.width"));
    EXPECT_EQ(d.reverbLevel, number("synth.reverb.level"));
    EXPECT_EQ(d.chorus, integer("synth.chorus.active") == 1);
    EXPECT_EQ(d.chorusVoices, integer("synth.chorus.nr"));
    EXPECT_EQ(d.chorusLevel, number("synth.chorus.level"));
    EXPECT_EQ(d.chorusSpeed, number("synth.chorus.speed"));
    EXPECT_EQ(d.chorusDepth, number("synth.chorus.depth"));
    EXPECT_EQ(d.polyphony, integer("synth.polyphony"));
    EXPECT_EQ(int(d.interpolation), int(FLUID_INTERP_DEFAULT));
    delete_fluid_settings(fs);
}

TEST(SynthSettings, SixDecibelsMoreGainDoubleThePeak) {
    TempFolder folder;
    const std::string song = folder.file("chord.mid", kChord);
    SynthSettings louder;
    louder.gainDb = 6.0;
    const float standard = peakOf(play(song, SynthSettings{}));
    ASSERT_GT(standard, 0.01f);
    // 10^(6/20) = 1.995: within 1% of twice the peak.
    EXPECT_NEAR(peakOf(play(song, louder)) / standard, 2.0, 0.02);
}

TEST(SynthSettings, WithoutReverbTheSoundEndsSooner) {
    TempFolder folder;
    const std::string song = folder.file("chord.mid", kChord);
    SynthSettings dry;
    dry.reverb = false;
    const std::size_t withReverb = soundEnd(play(song, SynthSettings{}));
    const std::size_t without = soundEnd(play(song, dry));
    ASSERT_GT(without, std::size_t(kRate / 4));  // the chord itself sounds
    // The reverb's tail at its default room size rings on for a good part of a second.
    EXPECT_LT(without + kRate / 10, withReverb) << without << " " << withReverb;
}

TEST(SynthSettings, EachInterpolationSoundsDifferent) {
    TempFolder folder;
    const std::string song = folder.file("chord.mid", kChord);
    std::vector<std::vector<float>> takes;
    for (Interpolation method : {Interpolation::None, Interpolation::Linear, Interpolation::FourthOrder,
                                 Interpolation::SeventhOrder}) {
        SynthSettings s;
        s.interpolation = method;
        takes.push_back(play(song, s));
        ASSERT_GT(peakOf(takes.back()), 0.01f) << interpolationName(method);
    }
    for (std::size_t a = 0; a < takes.size(); ++a) {
        for (std::size_t b = a + 1; b < takes.size(); ++b) {
            EXPECT_NE(takes[a], takes[b]) << a << " " << b;
        }
    }
    // And the same settings twice give the same sound, so the differences above are the methods'.
    EXPECT_EQ(play(song, SynthSettings{}), takes[2]);
}

// Synthesizers come and go song by song: what one was set to never carries into the next.
TEST(SynthSettings, ASongSoundsTheSameWhateverTheSongsBeforeItWereSetTo) {
    TempFolder folder;
    const std::string song = folder.file("chord.mid", kChord);
    SynthSettings other;
    other.gainDb = -7.5;
    other.reverb = false;
    other.chorus = false;
    other.reverbRoomSize = 0.9;
    other.chorusVoices = 7;
    other.polyphony = 3;
    other.interpolation = Interpolation::None;
    const std::vector<float> standard = play(song, SynthSettings{});
    const std::vector<float> changed = play(song, other);
    ASSERT_GT(peakOf(standard), 0.01f);
    ASSERT_NE(changed, standard);
    EXPECT_EQ(play(song, SynthSettings{}), standard);
    EXPECT_EQ(play(song, other), changed);
    EXPECT_EQ(play(song, SynthSettings{}), standard);
}

TEST(SynthSettings, WordsForInterpolationAndTheLineThatDescribesTheSound) {
    const struct {
        const char* word;
        std::optional<Interpolation> method;
    } cases[] = {{"none", Interpolation::None},     {"LINEAR", Interpolation::Linear},
                 {"4", Interpolation::FourthOrder}, {"7th order", Interpolation::SeventhOrder},
                 {"5", std::nullopt},               {"", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(interpolationFromWord(c.word), c.method) << c.word;
    }
    EXPECT_EQ(describeSound(SynthSettings{}),
              "gain +0.0 dB, reverb on (room size 0.2, damping 0, width 0.5, level 0.9), chorus on (3 voices, level 2, "
              "speed 0.3 Hz, depth 8 ms), interpolation 4th order, polyphony 256");
}

}  // namespace
}  // namespace sonabar::midi
