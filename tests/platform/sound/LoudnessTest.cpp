// Loudness and true peak measured on signals whose values are known: EBU Tech 3341's test signals and sines whose
// true peak lies between their samples.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/sound/Loudness.h"

namespace sonabar::sound {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 44100;

// Appends `seconds` of a stereo sine of `hz` whose peak lies at `dbfs`, both channels alike, starting at `phase`.
void appendSine(std::vector<float>& frames, double hz, double dbfs, double seconds, double phase = 0.0) {
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    const auto count = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * double(i) / kRate + phase));
        frames.push_back(value);
        frames.push_back(value);
    }
}

LoudnessReading measure(const std::vector<float>& frames) {
    LoudnessMeter meter;
    // In uneven pieces, as a save reads them.
    std::size_t at = 0;
    for (std::size_t piece = 1000; at < frames.size() / 2; piece = piece * 3 % 7919 + 1) {
        const std::size_t n = std::min(piece, frames.size() / 2 - at);
        meter.add(frames.data() + at * 2, n);
        at += n;
    }
    return meter.reading();
}

// EBU Tech 3341, table 1: integrated loudness within +-0.1 LU. The gated cases show that the absolute gate (-70
// LUFS) and the relative one (-10 LU) leave the quiet parts out.
TEST(Loudness, EbuTech3341SignalsMeasureAsTheStandardSays) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> parts;  // dBFS, seconds of a 1 kHz stereo sine
        double lufs;
    };
    const Case cases[] = {
        {"case 1: -23 dBFS, 20 s", {{-23.0, 20.0}}, -23.0},
        {"case 2: -33 dBFS, 20 s", {{-33.0, 20.0}}, -33.0},
        {"case 3: -36, -23, -36 dBFS for 10, 60, 10 s", {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}, -23.0},
        {"case 4: -72, -36, -23, -36, -72 dBFS for 10, 10, 60, 10, 10 s",
         {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}},
         -23.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> frames;
        for (const auto& [dbfs, seconds] : c.parts) {
            appendSine(frames, 1000.0, dbfs, seconds);
        }
        const LoudnessReading reading = measure(frames);
        ASSERT_TRUE(reading.hasLoudness());
        EXPECT_NEAR(reading.lufs, c.lufs, 0.1);
    }
}

// A sine at a quarter of the rate, started at 45 degrees, has every sample at 0.7071 of its peak: its samples peak
// at -9.03 dBFS while the wave itself peaks at -6.02 dBTP. EBU Tech 3341 allows a true-peak meter +0.2/-0.4 dB.
TEST(Loudness, TruePeakFindsThePeakBetweenTheSamples) {
    std::vector<float> frames;
    appendSine(frames, kRate / 4.0, -6.0206, 5.0, kPi / 4);
    const double samplePeak = std::abs(frames[0]);
    ASSERT_NEAR(20 * std::log10(samplePeak), -9.03, 0.01);
    const LoudnessReading reading = measure(frames);
    EXPECT_GE(reading.truePeakDb(), -6.02 - 0.4);
    EXPECT_LE(reading.truePeakDb(), -6.02 + 0.2);
}

// The true peak is the one libebur128's own true-peak mode finds, at every rate it oversamples, on signals whose
// peaks lie between the samples, at the very start and the very end, and in the faint tail of a decay.
TEST(Loudness, TruePeakIsLibebur128sOwn) {
    struct Case {
        const char* name;
        int rate;
        std::vector<float> frames;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, int rate, auto value, std::size_t count) {
        std::vector<float> frames;
        for (std::size_t i = 0; i < count; ++i) {
            frames.push_back(static_cast<float>(value(i, 0)));
            frames.push_back(static_cast<float>(value(i, 1)));
        }
        cases.push_back({name, rate, std::move(frames)});
    };
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.25);
    std::vector<double> noiseValues(2 * 100000);
    for (double& v : noiseValues) {
        v = std::clamp(noise(random), -1.0, 1.0);
    }
    for (int rate : {44100, 48000, 96000}) {
        add("noise", rate, [&](std::size_t i, int c) { return noiseValues[2 * i + c]; }, 100000);
        add("quarter-rate sine at 45 degrees", rate,
            [&](std::size_t i, int c) { return (c == 0 ? 0.9 : 0.3) * std::sin(kPi / 2 * double(i) + kPi / 4); },
            30000);
        add("square wave", rate, [&](std::size_t i, int) { return (i / 37) % 2 != 0 ? 0.8 : -0.8; }, 20000);
        add("a click in the first frame", rate, [&](std::size_t i, int c) { return i == 0 && c == 1 ? -1.0 : 0.0; },
            5000);
        add("a click in the last frame", rate, [&](std::size_t i, int) { return i == 4999 ? 0.7 : 0.0; }, 5000);
        add("three frames", rate, [&](std::size_t i, int) { return i == 1 ? 0.5 : -0.5; }, 3);
        // After a click, samples quieter than it whose peak between them is louder: signs alternating out from a
        // doubled sample, which a half-sample step of the oversampling filter adds up to its largest output.
        const double quiet = rate < 96000 ? 0.5 : 0.4;
        add("a click, then a louder peak between quieter samples", rate,
            [&](std::size_t i, int) {
                if (i == 100) {
                    return 0.92;
                }
                if (i < 3000 || i >= 3024) {
                    return 0.0;
                }
                return int(std::abs(double(i) - 3011.5)) % 2 == 0 ? quiet : -quiet;
            },
            5000);
        add("a decay into denormals", rate,
            [&](std::size_t i, int c) { return std::pow(0.97, double(i)) * (i % 2 != 0 ? 1.0 : -1.0) * (c + 1) / 2; },
            8000);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate) + " Hz");
        const std::size_t frames = c.frames.size() / 2;
        ebur128_state* theirs = ebur128_init(2, static_cast<unsigned long>(c.rate), EBUR128_MODE_I |
                                                                                        EBUR128_MODE_TRUE_PEAK);
        ASSERT_NE(theirs, nullptr);
        ebur128_add_frames_float(theirs, c.frames.data(), frames);
        double expected = 0.0;
        for (unsigned channel = 0; channel < 2; ++channel) {
            double peak = 0.0;
            ebur128_true_peak(theirs, channel, &peak);
            expected = std::max(expected, peak);
        }
        ebur128_destroy(&theirs);

        LoudnessMeter ours(c.rate);
        // In uneven pieces, some a single frame.
        for (std::size_t at = 0, piece = 1; at < frames; piece = piece * 5 % 1999 + 1) {
            const std::size_t n = std::min(piece, frames - at);
            ours.add(c.frames.data() + at * 2, n);
            at += n;
        }
        EXPECT_NEAR(ours.reading().truePeak, expected, expected * 1e-5);
    }
}

// The integrated loudness, of one recording and of several together, is the one libebur128 measures, at several
// rates, on signals that the gates treat differently: steady, partly under the relative gate, partly under the
// absolute one, and too short for a single block.
TEST(Loudness, IntegratedLoudnessIsLibebur128sOwn) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    struct Signal {
        const char* name;
        std::vector<float> frames;
    };
    for (int rate : {44100, 48000, 96000}) {
        std::vector<Signal> signals;
        auto make = [&](const char* name, double seconds, auto value) {
            std::vector<float> frames;
            for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
                const double t = double(i) / rate;
                frames.push_back(static_cast<float>(value(t, 0)));
                frames.push_back(static_cast<float>(value(t, 1)));
            }
            signals.push_back({name, std::move(frames)});
        };
        make("noise, louder on the right", 7.3, [&](double, int c) { return (c + 1) * 0.1 * noise(random); });
        make("a low sine and a high one", 4.0,
             [&](double t, int c) { return 0.5 * std::sin(2 * kPi * (c == 0 ? 60.0 : 9000.0) * t); });
        make("loud, then 20 dB down, then near silence", 9.0, [&](double t, int) {
            const double level = t < 3 ? 0.5 : t < 6 ? 0.05 : 1e-5;
            return level * std::sin(2 * kPi * 440.0 * t);
        });
        make("shorter than a block", 0.35, [&](double t, int) { return 0.8 * std::sin(2 * kPi * 1000.0 * t); });
        make("silence", 2.0, [&](double, int) { return 0.0; });

        std::vector<ebur128_state*> theirs;
        std::vector<std::unique_ptr<LoudnessMeter>> ours;
        for (const Signal& signal : signals) {
            SCOPED_TRACE(std::string(signal.name) + " at " + std::to_string(rate) + " Hz");
            const std::size_t frames = signal.frames.size() / 2;
            theirs.push_back(ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I));
            ebur128_add_frames_float(theirs.back(), signal.frames.data(), frames);
            double expected = 0.0;
            ebur128_loudness_global(theirs.back(), &expected);

            ours.push_back(std::make_unique<LoudnessMeter>(rate));
            for (std::size_t at = 0, piece = 1; at < frames; piece = piece * 7 % 4999 + 1) {
                const std::size_t n = std::min(piece, frames - at);
                ours.back()->add(signal.frames.data() + at * 2, n);
                at += n;
            }
            const double measured = ours.back()->reading().lufs;
            if (std::isfinite(expected)) {
                EXPECT_NEAR(measured, expected, 1e-6);
            } else {
                EXPECT_EQ(measured, expected);
            }
        }
        double album = 0.0;
        ebur128_loudness_global_multiple(theirs.data(), theirs.size(), &album);
        std::vector<const LoudnessMeter*> meters;
        for (const auto& meter : ours) {
            meters.push_back(meter.get());
        }
        EXPECT_NEAR(LoudnessMeter::together(meters), album, 1e-6) << rate << " Hz, all together";
        for (ebur128_state*& state : theirs) {
            ebur128_destroy(&state);
        }
    }
}

TEST(Loudness, SilenceAndAShortSoundHaveNoLoudness) {
    std::vector<float> silence(2 * kRate * 3, 0.0f);
    const LoudnessReading quiet = measure(silence);
    EXPECT_FALSE(quiet.hasLoudness());
    EXPECT_EQ(quiet.truePeak, 0.0);

    std::vector<float> blip;
    appendSine(blip, 1000.0, -6.0, 0.3);
    const LoudnessReading shortSound = measure(blip);
    EXPECT_FALSE(shortSound.hasLoudness());  // shorter than one 400 ms gating block
    EXPECT_NEAR(shortSound.truePeakDb(), -6.0, 0.2);
}

// Two songs heard one after the other: the album's loudness is the gated power of both, not the mean of their LUFS.
// 10 s at -20 LUFS and 10 s at -30 LUFS: the mean power is (10^-2 + 10^-3) / 2, -22.6 LUFS; the -30 part is
// within 10 LU of that and counts.
TEST(Loudness, AnAlbumIsGatedOverAllItsSongs) {
    std::vector<float> loud;
    std::vector<float> quiet;
    appendSine(loud, 1000.0, -20.0, 10.0);
    appendSine(quiet, 1000.0, -30.0, 10.0);
    LoudnessMeter first;
    LoudnessMeter second;
    first.add(loud.data(), loud.size() / 2);
    second.add(quiet.data(), quiet.size() / 2);
    EXPECT_NEAR(LoudnessMeter::together({&first, &second}), 10 * std::log10((0.01 + 0.001) / 2), 0.1);
}

TEST(Loudness, TheLevelGivesOneGainWithinTheTruePeakCeiling) {
    struct Case {
        const char* name;
        Level level;
        LoudnessReading measured;
        double gainDb;
    };
    const Case cases[] = {
        {"as played", {LevelMode::AsPlayed, -16}, {-30.0, 0.5}, 0.0},
        {"loudness, room enough", {LevelMode::Loudness, -16}, {-30.0, 0.1}, 14.0},
        {"loudness, lowered", {LevelMode::Loudness, -16}, {-10.0, 1.4}, -6.0},
        // -30 LUFS with a true peak of -6 dBTP could rise 14 dB but stops 5 dB up, just under -1 dBTP.
        {"loudness, stopped by the ceiling", {LevelMode::Loudness, -16}, {-30.0, 0.501187}, 4.99},
        {"loudness of silence", {LevelMode::Loudness, -16}, {-HUGE_VAL, 0.0}, 0.0},
        {"loudness of a blip", {LevelMode::Loudness, -16}, {-HUGE_VAL, 0.5}, 0.0},
        // Too short for a loudness but beyond full scale (+6.02 dBTP): brought down to just under -1 dBTP.
        {"loudness of a blip beyond full scale", {LevelMode::Loudness, -16}, {-HUGE_VAL, 2.0}, -7.03},
        {"peak from +0.2 dBTP", {LevelMode::Peak, -16}, {-14.0, 1.023293}, -1.21},
        {"peak of silence", {LevelMode::Peak, -16}, {-HUGE_VAL, 0.0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(levelGainDb(c.level, c.measured), c.gainDb, 0.001);
    }
}

TEST(Loudness, LevelWordsReadAndWrite) {
    struct Case {
        const char* words;
        bool ok;
        Level level;
        const char* written;
    };
    const Case cases[] = {
        {"as played", true, {LevelMode::AsPlayed, -16}, "as played"},
        {"AS   Played", true, {LevelMode::AsPlayed, -16}, "as played"},
        {"peak", true, {LevelMode::Peak, -16}, "peak"},
        {"loudness", true, {LevelMode::Loudness, -16}, "loudness -16"},
        {"loudness -23", true, {LevelMode::Loudness, -23}, "loudness -23"},
        {"loudness -16.5", true, {LevelMode::Loudness, -16.5}, "loudness -16.5"},
        {"loudness -30", true, {LevelMode::Loudness, -30}, "loudness -30"},
        {"loudness -10", true, {LevelMode::Loudness, -10}, "loudness -10"},
        {"loudness -31", false, {}, nullptr},
        {"loudness -9", false, {}, nullptr},
        {"loudness 16x", false, {}, nullptr},
        {"loudness nan", false, {}, nullptr},
        {"played", false, {}, nullptr},
        {"", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        Level level{LevelMode::Peak, -20};
        ASSERT_EQ(parseLevelWords(c.words, level), c.ok);
        if (c.ok) {
            EXPECT_EQ(level.mode, c.level.mode);
            if (level.mode == LevelMode::Loudness) {
                EXPECT_DOUBLE_EQ(level.targetLufs, c.level.targetLufs);
            }
            EXPECT_EQ(levelWords(level), c.written);
        }
    }
}

}  // namespace
}  // namespace sonabar::sound
