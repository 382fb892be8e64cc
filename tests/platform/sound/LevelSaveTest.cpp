// A song's mix spooled as floats keeps what lies beyond full scale until it is saved: as played it is clipped and
// counted, brought to a loudness or a peak it saves without a clipped sample; the spool survives a crash; every
// compressed file carries ReplayGain tags that other readers find.
#include <ebur128.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "TestSupport.h"
#include "platform/sound/CaptureSpool.h"
#include "platform/sound/Loudness.h"
#include "platform/sound/CaptureSaver.h"

namespace sonabar::sound {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A stereo 1 kHz sine of peak `amplitude` (1.0 is full scale), both channels alike.
std::vector<float> sine(double amplitude, double seconds) {
    std::vector<float> frames;
    const auto count = static_cast<std::size_t>(seconds * kSampleRate);
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * kPi * 1000.0 * double(i) / kSampleRate));
        frames.push_back(value);
        frames.push_back(value);
    }
    return frames;
}

struct ReadBack {
    int format = 0;
    std::vector<float> samples;
};

ReadBack readBack(const std::string& path) {
    ReadBack result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file != nullptr) {
        result.format = info.format;
        result.samples.resize(static_cast<std::size_t>(info.frames) * 2);
        result.samples.resize(static_cast<std::size_t>(sf_readf_float(file, result.samples.data(), info.frames)) * 2);
        sf_close(file);
    }
    return result;
}

// Samples of a 16-bit file at either end of the scale.
std::size_t atFullScale(const std::vector<float>& samples) {
    return std::count_if(samples.begin(), samples.end(),
                         [](float v) { return v >= 32767.0f / 32768.0f || v <= -1.0f; });
}

float highest(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float v : samples) {
        peak = std::max(peak, std::abs(v));
    }
    return peak;
}

std::unique_ptr<CaptureSpool> spoolOf(const std::vector<float>& frames) {
    auto spool = CaptureSpool::create();
    EXPECT_NE(spool, nullptr);
    EXPECT_TRUE(spool->write(0, frames.data(), frames.size() / 2));
    return spool;
}

class LevelSave : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_STATE_HOME", state.path().c_str(), 1); }
    testing::TempFolder state;
    testing::TempFolder folder;
};

// A sine twice full scale (+6.02 dBFS, so +6.0 LUFS, EBU Tech 3341's rule that a stereo 1 kHz sine reads its peak
// level): as played, every sample whose value rounds beyond 16 bits is clipped and counted; at -16 LUFS it is 22 dB
// lower, a sine of peak 10^(-16/20) = 0.158; at the -1 dBTP peak, 0.891 (the peak lies a hundredth of a dB under
// the ceiling). The spool holds floats, and the mix beyond full scale is still there when it is saved.
TEST_F(LevelSave, ASongBeyondFullScaleIsClippedAsPlayedAndNormalisedWithoutAClippedSample) {
    const std::vector<float> frames = sine(2.0, 5.0);
    const auto spool = spoolOf(frames);
    ASSERT_TRUE(spool->holdsFloats());
    std::uint64_t beyond = 0;
    for (float v : frames) {
        const long scaled = std::lrint(double(v) * 32768.0);
        beyond += scaled > 32767 || scaled < -32768 ? 1 : 0;
    }
    ASSERT_GT(beyond, frames.size() / 2);

    struct Case {
        const char* name;
        Level level;
        double peak;  // of the sine written
    };
    const Case cases[] = {
        {"as played.wav", {LevelMode::AsPlayed, -16}, 1.0},
        {"loudness.wav", {LevelMode::Loudness, -16}, std::pow(10.0, -16.0 / 20)},
        {"loudness.flac", {LevelMode::Loudness, -23}, std::pow(10.0, -23.0 / 20)},
        {"peak.wav", {LevelMode::Peak, -16}, std::pow(10.0, -1.01 / 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelReport report;
        ASSERT_EQ(saveCapture(*spool, folder.file(c.name), {}, nullptr, kWaveDataLimit, c.level, &report),
                  SaveError::None);
        const ReadBack written = readBack(folder.file(c.name));
        ASSERT_EQ(written.samples.size(), frames.size());
        if (c.level.mode == LevelMode::AsPlayed) {
            EXPECT_EQ(report.clipped, beyond);
            EXPECT_EQ(atFullScale(written.samples), beyond);
            EXPECT_NE(levelReportText(report).find(std::to_string(beyond) + " samples clipped"), std::string::npos)
                << levelReportText(report);
        } else {
            EXPECT_EQ(report.clipped, 0u);
            EXPECT_EQ(atFullScale(written.samples), 0u);
            EXPECT_NEAR(highest(written.samples), c.peak, c.peak * 0.002);
            EXPECT_LE(report.written.truePeakDb(), kTruePeakCeilingDb);
            if (c.level.mode == LevelMode::Loudness) {
                EXPECT_NEAR(report.written.lufs, c.level.targetLufs, 0.1);
                EXPECT_NEAR(report.gainDb, c.level.targetLufs - 6.02, 0.1);
            }
        }
    }
}

// libebur128's integrated loudness (LUFS) and true peak (dBTP) of a file as libsndfile decodes it.
std::pair<double, double> theirMeasure(const std::string& path) {
    const ReadBack file = readBack(path);
    ebur128_state* state = ebur128_init(2, kSampleRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(state, file.samples.data(), file.samples.size() / 2);
    double lufs = 0.0;
    double peak = 0.0;
    ebur128_loudness_global(state, &lufs);
    for (unsigned channel = 0; channel < 2; ++channel) {
        double channelPeak = 0.0;
        ebur128_true_peak(state, channel, &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    ebur128_destroy(&state);
    return {lufs, 20.0 * std::log10(peak)};
}

// A recording is measured as it is spooled, so a save at any level reads the spool once: as played it converts
// and writes, at a loudness or a peak it knows its gain before it reads a frame. Its report is what libebur128
// finds in the file written. The recording comes in pieces, as a take writes it: 16-bit frames from a server, a
// song's mix as floats (loud, quiet and faint), and one spool whose start a second take wrote over, which can no longer
// go by the measure of its first take and is measured at the save (a level then reads it twice).
TEST_F(LevelSave, ASaveAtAnyLevelReadsTheRecordingOnce) {
    const std::vector<float> quiet = sine(0.05, 3.0);
    const std::vector<float> loud = sine(0.7, 3.0);
    const std::vector<float> faint = sine(0.005, 3.0);  // -46 dBFS: measured as its 16-bit rounding is written
    std::vector<std::int16_t> sixteen(quiet.size());
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        sixteen[i] = static_cast<std::int16_t>(std::lrint(loud[i] * 32768.0 * (i % 7 == 0 ? 0.5 : 1.0)));
    }
    const std::uint64_t frames = quiet.size() / 2;
    struct Recording {
        const char* name;
        std::function<bool(CaptureSpool&)> record;
        int readsAtALevel;
    };
    auto inPieces = [](CaptureSpool& spool, const auto& values, std::uint64_t from) {
        for (std::uint64_t at = 0; at < values.size() / 2; at += 441) {
            const std::size_t n = std::min<std::size_t>(441, values.size() / 2 - at);
            if (!spool.write(from + at, values.data() + at * 2, n)) {
                return false;
            }
        }
        return true;
    };
    const Recording recordings[] = {
        {"sixteen-bit", [&](CaptureSpool& spool) { return inPieces(spool, sixteen, 0); }, 1},
        {"quiet song", [&](CaptureSpool& spool) { return inPieces(spool, quiet, 0); }, 1},
        {"loud song", [&](CaptureSpool& spool) { return inPieces(spool, loud, 0); }, 1},
        {"faint song", [&](CaptureSpool& spool) { return inPieces(spool, faint, 0); }, 1},
        {"taken over",
         [&](CaptureSpool& spool) {
             return inPieces(spool, sixteen, 0) && spool.write(0, sixteen.data(), 1000);
         },
         2},
    };
    const Level levels[] = {{LevelMode::AsPlayed, -16}, {LevelMode::Loudness, -20}, {LevelMode::Peak, -16}};
    for (const Recording& recording : recordings) {
        auto spool = CaptureSpool::create();
        ASSERT_NE(spool, nullptr);
        ASSERT_TRUE(recording.record(*spool));
        ASSERT_EQ(spool->length(), frames);
        for (const Level& level : levels) {
            for (const char* extension : {".wav", ".flac"}) {
                const std::string name = std::string(recording.name) + " " + levelWords(level) + extension;
                SCOPED_TRACE(name);
                const std::uint64_t readBefore = spool->framesRead();
                LevelReport report;
                ASSERT_EQ(saveCapture(*spool, folder.file(name), {}, nullptr, kWaveDataLimit, level, &report),
                          SaveError::None);
                const int reads = level.mode == LevelMode::AsPlayed ? 1 : recording.readsAtALevel;
                EXPECT_EQ(spool->framesRead() - readBefore, reads * frames);
                const auto [lufs, truePeakDb] = theirMeasure(folder.file(name));
                EXPECT_NEAR(report.written.lufs, lufs, 0.02);
                EXPECT_NEAR(report.written.truePeakDb(), truePeakDb, 0.02);
                if (level.mode == LevelMode::Loudness) {
                    EXPECT_NEAR(lufs, -20.0, 0.05);
                } else if (level.mode == LevelMode::Peak) {
                    EXPECT_NEAR(truePeakDb, -1.0, 0.05);
                }
            }
        }
    }
}

// A song recording too short to have a loudness (0.3 s, under one 0.4 s gating block) that went beyond full scale:
// a loudness target cannot say how loud it should be, but it is not clipped either. It keeps its level except for
// the drop that puts its true peak just under -1 dBTP: from a sine of twice full scale, -7.03 dB, peak 0.891.
TEST_F(LevelSave, ABlipBeyondFullScaleSavedAtALoudnessTargetComesOutUnderTheCeiling) {
    const std::vector<float> frames = sine(2.0, 0.3);
    const auto spool = spoolOf(frames);
    LevelReport report;
    ASSERT_EQ(saveCapture(*spool, folder.file("blip.wav"), {}, nullptr, kWaveDataLimit,
                          Level{LevelMode::Loudness, -16}, &report),
              SaveError::None);
    const ReadBack written = readBack(folder.file("blip.wav"));
    ASSERT_EQ(written.samples.size(), frames.size());
    EXPECT_EQ(atFullScale(written.samples), 0u);
    EXPECT_NEAR(highest(written.samples), 0.891, 0.003);
    EXPECT_EQ(report.clipped, 0u);
    EXPECT_NEAR(report.gainDb, -7.03, 0.01);
    EXPECT_LE(report.written.truePeakDb(), kTruePeakCeilingDb);
    EXPECT_EQ(levelReportText(report), "loudness too low to measure, true peak -1.0 dBTP, gain -7.0 dB");
}

// A target the true-peak ceiling does not allow: 3 s of a 1 kHz sine at -26 dBFS with a burst of 10 ms at -6 dBFS
// in its middle. Its loudness lies near -25 LUFS; -10 LUFS would need some 15 dB, but its peak leaves room for
// 6.02 - 1.01 = 5.01 dB only, so the gain stops there, with the burst at -1.0 dBTP.
TEST_F(LevelSave, ALoudnessTargetStopsAtTheTruePeakCeiling) {
    std::vector<float> frames = sine(0.05, 3.0);
    const std::vector<float> burst = sine(0.5, 0.01);
    std::copy(burst.begin(), burst.end(), frames.begin() + frames.size() / 2);
    const auto spool = spoolOf(frames);
    LevelReport report;
    ASSERT_EQ(saveCapture(*spool, folder.file("ceiling.wav"), {}, nullptr, kWaveDataLimit,
                          Level{LevelMode::Loudness, -10}, &report),
              SaveError::None);
    EXPECT_NEAR(report.gainDb, 5.01, 0.05);
    EXPECT_NEAR(report.written.truePeakDb(), -1.0, 0.05);
    EXPECT_LT(report.written.lufs, -15.0);
    // The burst's highest sample lies within 0.25 % of its peak (a 1 kHz sine at 44100 Hz).
    EXPECT_NEAR(highest(readBack(folder.file("ceiling.wav")).samples), 0.5 * std::pow(10.0, 5.01 / 20), 0.003);
}

// A recording without a song keeps the server's 16-bit samples exactly, in a 16-bit spool, and saves them so.
TEST_F(LevelSave, SixteenBitFramesStaySixteenBitAndExact) {
    auto spool = CaptureSpool::create();
    ASSERT_NE(spool, nullptr);
    std::vector<std::int16_t> frames;
    for (std::uint64_t i = 0; i < 50000; ++i) {
        frames.push_back(testing::patternLeft(i));
        frames.push_back(testing::patternRight(i));
    }
    ASSERT_TRUE(spool->write(0, frames.data(), frames.size() / 2));
    EXPECT_FALSE(spool->holdsFloats());
    // A mix written later into a 16-bit spool is clipped to 16 bits as the card plays it.
    const float loud[4] = {1.5f, -1.5f, 0.25f, -0.25f};
    ASSERT_TRUE(spool->write(50000, loud, 2));
    ASSERT_EQ(saveCapture(*spool, folder.file("plain.wav")), SaveError::None);
    SF_INFO info{};
    SNDFILE* file = sf_open(folder.file("plain.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<std::int16_t> back(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_short(file, back.data(), info.frames);
    sf_close(file);
    frames.insert(frames.end(), {32767, -32768, 8192, -8192});
    EXPECT_EQ(back, frames);
}

// The spool's file after the program was killed in the middle of a song: libsndfile opens it as WAVE float with
// the frames its header counted, values beyond full scale intact, and the kept recording holds every frame written.
TEST_F(LevelSave, AKilledFloatSpoolStillOpensInLibsndfileWithEveryFrame) {
    const std::vector<float> first = sine(1.5, 1.0);
    const std::vector<float> second = sine(1.5, 0.5);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe work would be strictly right after fork; the spool uses no threads of its own.
        auto spool = CaptureSpool::create();
        if (!spool || !spool->write(0, first.data(), first.size() / 2)) {
            _exit(1);
        }
        // The header is made valid again on the first write half a second after the last time.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (!spool->write(first.size() / 2, second.data(), second.size() / 2)) {
            _exit(1);
        }
        const std::string path = spool->path() + "\n";
        if (write(pipeEnds[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) {
            _exit(1);
        }
        raise(SIGKILL);
    }
    close(pipeEnds[1]);
    char buffer[4096] = {};
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed before its kill";
    ASSERT_GT(got, 1);
    const std::string path(buffer, static_cast<std::size_t>(got - 1));

    const ReadBack opened = readBack(path);
    EXPECT_EQ(opened.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // A WAVE file (in its extensible form) below 4 GiB, not yet RF64.
    EXPECT_EQ(opened.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    ASSERT_GE(opened.samples.size(), first.size());
    EXPECT_FLOAT_EQ(highest(opened.samples), highest(first));  // beyond full scale, unclipped

    std::string error;
    const auto kept = CaptureSpool::openKept(path, &error);
    ASSERT_NE(kept, nullptr) << error;
    ASSERT_TRUE(kept->holdsFloats());
    ASSERT_EQ(kept->length(), (first.size() + second.size()) / 2);
    std::vector<float> all(first.size() + second.size());
    ASSERT_EQ(kept->read(0, all.data(), kept->length()), kept->length());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), all.begin() + first.size()));
}

// What mutagen (Python) reads from a file's tags, as "NAME=value" lines.
std::map<std::string, std::string> mutagenTags(const std::string& path) {
    const std::string command =
        "/usr/bin/python3 -c 'import sys, mutagen; f = mutagen.File(sys.argv[1]); "
        "[print((k[5:] if k.startswith(\"TXXX:\") else k).upper() + \"=\" + str(v.text[0] if hasattr(v, \"text\") "
        "else v[0] if isinstance(v, list) else v)) for k, v in f.tags.items()]' '" + path + "' 2>&1";
    std::map<std::string, std::string> tags;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return tags;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        const std::size_t equals = text.find('=');
        tags[equals == std::string::npos ? "?" + text : text.substr(0, equals)] =
            equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    pclose(pipe);
    return tags;
}

std::string metaflacTag(const std::string& path, const std::string& name) {
    const std::string command = "/usr/bin/metaflac --show-tag=" + name + " '" + path + "' 2>&1";
    std::string text;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char line[1024];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            text += line;
        }
        pclose(pipe);
    }
    return text;
}

// A sine at -20 dBFS peak reads -20 LUFS: its track gain to -18 LUFS is +2.00 dB, its true peak 0.100; Opus also
// gets its own R128 gain to -23 LUFS in Q7.8, (-23 + 20) * 256 = -768. Saved as played, whatever the level is.
TEST_F(LevelSave, CompressedFilesCarryReplayGainTagsThatOtherReadersFind) {
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/metaflac", X_OK) != 0) {
        GTEST_FAIL() << "scripts/setup --test installs python3, python3-mutagen and flac";
    }
    const auto spool = spoolOf(sine(0.1, 4.0));
    for (const char* name : {"tagged.flac", "tagged.ogg", "tagged.opus", "tagged.mp3"}) {
        SCOPED_TRACE(name);
        const std::string path = folder.file(name);
        ASSERT_EQ(saveCapture(*spool, path), SaveError::None);
        auto tags = mutagenTags(path);
        ASSERT_TRUE(tags.count("REPLAYGAIN_TRACK_GAIN")) << (tags.empty() ? "no tags" : tags.begin()->first);
        EXPECT_NEAR(std::atof(tags["REPLAYGAIN_TRACK_GAIN"].c_str()), 2.0, 0.1) << tags["REPLAYGAIN_TRACK_GAIN"];
        EXPECT_NE(tags["REPLAYGAIN_TRACK_GAIN"].find(" dB"), std::string::npos);
        EXPECT_NEAR(std::atof(tags["REPLAYGAIN_TRACK_PEAK"].c_str()), 0.1, 0.002);
        if (std::string(name) == "tagged.opus") {
            EXPECT_NEAR(std::atoi(tags["R128_TRACK_GAIN"].c_str()), -768, 26);
        }
        EXPECT_FALSE(tags.count("TITLE") == 0 && tags.count("TIT2") == 0) << "the title is kept beside the tags";
    }
    EXPECT_EQ(metaflacTag(folder.file("tagged.flac"), "REPLAYGAIN_TRACK_GAIN").substr(0, 22),
              "REPLAYGAIN_TRACK_GAIN=");
    // A WAVE file is left as it was: its reader gets the samples, nothing else.
    ASSERT_EQ(saveCapture(*spool, folder.file("plain.wav")), SaveError::None);
}

}  // namespace
}  // namespace sonabar::sound
