// Songs rendered at each level: as played (samples beyond full scale clipped and counted), brought to a loudness
// target, brought to a true peak; the program's options and its album tags. Loudness and true peak of the files are
// measured here with libebur128 directly on what libsndfile reads back.
#include <ebur128.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "RenderJob.h"
#include "platform/midi/SmfBuilder.h"

namespace sonabar::render {
namespace {

using midi::testing::Bytes;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;

constexpr std::uint16_t kDivision = 480;  // 960 ticks a second at 120 bpm

// Fifteen channels of sawtooth lead, each a six-note chord at full velocity and volume, held two seconds: far
// beyond full scale when mixed.
Bytes tooLoud() {
    TrackBody t;
    for (std::uint8_t c = 0; c < 16; ++c) {
        if (c != 9) {
            t.event(0, {std::uint8_t(0xc0 | c), 81}).event(0, {std::uint8_t(0xb0 | c), 7, 127});
        }
    }
    for (std::uint8_t c = 0; c < 16; ++c) {
        for (std::uint8_t note : {48, 52, 55, 60, 64, 67}) {
            if (c != 9) {
                t.event(0, {std::uint8_t(0x90 | c), note, 127});
            }
        }
    }
    std::uint32_t delta = 1920;
    for (std::uint8_t c = 0; c < 16; ++c) {
        for (std::uint8_t note : {48, 52, 55, 60, 64, 67}) {
            if (c != 9) {
                t.event(delta, {std::uint8_t(0x80 | c), note, 0});
                delta = 0;
            }
        }
    }
    return smf(0, kDivision, {t.end()});
}

// A quiet piano tune of eight notes, a quarter of a second each.
Bytes quietTune() {
    TrackBody t;
    t.event(0, {0xc0, 0});
    std::uint32_t delta = 0;
    for (std::uint8_t note : {60, 62, 64, 65, 67, 69, 71, 72}) {
        t.event(delta, {0x90, note, 50}).event(240, {0x80, note, 0});
        delta = 0;
    }
    return smf(0, kDivision, {t.end()});
}

struct Measured {
    double lufs = -HUGE_VAL;
    double truePeakDb = -HUGE_VAL;
    std::size_t atFullScale = 0;
    std::size_t frames = 0;
};

Measured measure(const std::string& path) {
    Measured result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) {
        return result;
    }
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    result.frames = static_cast<std::size_t>(sf_readf_short(file, samples.data(), info.frames));
    sf_close(file);
    ebur128_state* meter = ebur128_init(2, static_cast<unsigned long>(info.samplerate),
                                        EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_short(meter, samples.data(), result.frames);
    ebur128_loudness_global(meter, &result.lufs);
    double peak = 0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double p = 0;
        ebur128_true_peak(meter, channel, &p);
        peak = std::max(peak, p);
    }
    result.truePeakDb = 20 * std::log10(peak);
    ebur128_destroy(&meter);
    for (short s : samples) {
        result.atFullScale += s == 32767 || s == -32768 ? 1 : 0;
    }
    return result;
}

// The number in a report such as "..., 47 samples clipped".
long clippedIn(const std::string& report) {
    const std::size_t at = report.find(" samples clipped");
    if (at == std::string::npos) {
        return report.find("1 sample clipped") != std::string::npos ? 1 : 0;
    }
    const std::size_t start = report.rfind(", ", at);
    return std::stol(report.substr(start + 2, at - start - 2));
}

// The three levels on real songs. The loud one clips as played, and its report counts exactly the samples written
// at full scale (but for the odd sample that rounds to it); normalised it has none. Every normalised file lands within 0.5 LU of its target or, where its
// peak does not allow that, at -1 dBTP; none goes above -1 dBTP.
TEST(LevelRender, TheThreeLevelsOnRealSongs) {
    TempFolder folder;
    struct Song {
        const char* name;
        Bytes bytes;
    };
    const Song songs[] = {{"loud", tooLoud()}, {"quiet", quietTune()}};
    for (const Song& song : songs) {
        const std::string path = folder.file(std::string(song.name) + ".mid", song.bytes);
        struct Level {
            const char* name;
            sound::Level level;
        };
        const Level levels[] = {{"as played", {sound::LevelMode::AsPlayed, -16}},
                                {"loudness -16", {sound::LevelMode::Loudness, -16}},
                                {"loudness -23", {sound::LevelMode::Loudness, -23}},
                                {"peak", {sound::LevelMode::Peak, -16}}};
        for (const Level& level : levels) {
            SCOPED_TRACE(std::string(song.name) + ", " + level.name);
            const std::string output = (folder.path() / (std::string(song.name) + " " + level.name + ".wav")).string();
            const RenderResult result = renderSong(path, output, false, nullptr, level.level);
            ASSERT_TRUE(result.ok) << result.error;
            const Measured written = measure(output);
            EXPECT_NE(result.level.find("loudness"), std::string::npos) << result.level;
            if (level.level.mode == sound::LevelMode::AsPlayed) {
                // Every clipped sample is written at full scale; a few more may land there by rounding alone.
                EXPECT_LE(clippedIn(result.level), long(written.atFullScale)) << result.level;
                EXPECT_GE(clippedIn(result.level), long(written.atFullScale * 99 / 100)) << result.level;
                if (std::string(song.name) == "loud") {
                    EXPECT_GT(written.atFullScale, 100u) << "the loud song should exceed full scale as played";
                }
                continue;
            }
            EXPECT_EQ(written.atFullScale, 0u);
            EXPECT_LE(written.truePeakDb, -1.0 + 0.02);
            if (level.level.mode == sound::LevelMode::Peak) {
                EXPECT_NEAR(written.truePeakDb, -1.0, 0.1);
            } else if (written.truePeakDb < -1.1) {
                EXPECT_NEAR(written.lufs, level.level.targetLufs, 0.5);
            } else {
                EXPECT_LT(written.lufs, level.level.targetLufs);  // stopped by the ceiling
            }
        }
    }
}

struct ProgramRun {
    int status = -1;
    std::string out;
};

ProgramRun runRender(const std::string& arguments) {
    ProgramRun run;
    FILE* pipe = ::popen((std::string(SONABAR_RENDER_PROGRAM) + " " + arguments + " 2>&1 </dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(LevelRender, WrongLevelOptionsAreRefused) {
    TempFolder folder;
    const std::string song = folder.file("tune.mid", quietTune());
    for (const char* options : {"--normalise loud", "--normalise loudness --target -31", "--target -9",
                                "--normalise peak --target -16", "--target x"}) {
        SCOPED_TRACE(options);
        const ProgramRun run = runRender(std::string(options) + " '" + song + "'");
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_FALSE(std::ifstream((folder.path() / "tune.wav").string()).good());
    }
}

std::string metaflacTag(const std::string& path, const std::string& name) {
    std::string text;
    FILE* pipe = ::popen(("/usr/bin/metaflac --show-tag=" + name + " '" + path + "' 2>&1").c_str(), "r");
    if (pipe != nullptr) {
        char buffer[1024];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
}

// Two songs of one run, at -20 LUFS: each gets its track gain and both the same album gain, measured over both
// together; the render lines and the album line say what was written.
TEST(LevelRender, AnAlbumRunTagsEverySongWithTheSameAlbumGain) {
    TempFolder folder;
    folder.file("a.mid", quietTune());
    folder.file("b.mid", tooLoud());
    const ProgramRun run = runRender("-j1 -f flac -n loudness -t -20 --album '" + folder.path().string() + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("album of 2 songs: loudness"), std::string::npos) << run.out;
    std::string albumGain;
    for (const char* name : {"a.flac", "b.flac"}) {
        SCOPED_TRACE(name);
        const std::string path = (folder.path() / name).string();
        const Measured written = measure(path);
        const std::string track = metaflacTag(path, "REPLAYGAIN_TRACK_GAIN");
        const std::string album = metaflacTag(path, "REPLAYGAIN_ALBUM_GAIN");
        ASSERT_EQ(track.rfind("REPLAYGAIN_TRACK_GAIN=", 0), 0u) << track;
        ASSERT_EQ(album.rfind("REPLAYGAIN_ALBUM_GAIN=", 0), 0u) << album;
        // ReplayGain counts from -18 LUFS.
        EXPECT_NEAR(std::atof(track.c_str() + 22), -18.0 - written.lufs, 0.05);
        if (albumGain.empty()) {
            albumGain = album;
        }
        EXPECT_EQ(album, albumGain);
        EXPECT_NE(metaflacTag(path, "REPLAYGAIN_ALBUM_PEAK").find("REPLAYGAIN_ALBUM_PEAK=0."), std::string::npos);
    }
}

}  // namespace
}  // namespace sonabar::render
