// sonabar-render on songs that mark a loop: the loop plays as often as asked, the song fades out over its last
// seconds and the file ends with the fade.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/midi/SmfBuilder.h"

namespace sonabar {
namespace {

namespace fs = std::filesystem;
using midi::testing::Bytes;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;

// An organ note (a steady sound) through the whole song, struck again where the loop starts. 480 ticks a quarter,
// 120 bpm up to tick 960 and 240 bpm from there; controller 111 at tick 480 and the song's end at tick 2400. By
// hand: the intro is 480 ticks at 1041.667 us = 500 ms; the loop is 480 ticks at 1041.667 us and 1440 at 520.833 us,
// 500 + 750 = 1250 ms.
Bytes organLoop(std::uint8_t loopController = 111) {
    TrackBody tempo;
    tempo.tempo(0, 500000).tempo(960, 250000).end();
    TrackBody organ;
    organ.event(0, {0xc0, 19})
        .event(0, {0xb0, 91, 0})
        .event(0, {0xb0, 93, 0})
        .event(0, {0x90, 60, 110})
        .event(480, {0x80, 60, 0})
        .event(0, {0xb0, loopController, 0})
        .event(0, {0x90, 60, 110})
        .event(1920, {0x80, 60, 0})
        .end();
    return smf(1, 480, {tempo, organ});
}

struct Sound {
    std::vector<float> samples;
    std::size_t frames() const { return samples.size() / 2; }
    // The RMS of the frames [from, to), both channels.
    double rms(std::size_t from, std::size_t to) const {
        double sum = 0.0;
        for (std::size_t i = 2 * from; i < 2 * to; ++i) {
            sum += double(samples[i]) * samples[i];
        }
        return std::sqrt(sum / double(2 * (to - from)));
    }
};

Sound readSound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file != nullptr) {
        sound.samples.resize(std::size_t(info.frames) * 2);
        sound.samples.resize(std::size_t(sf_readf_float(file, sound.samples.data(), info.frames)) * 2);
        sf_close(file);
    }
    return sound;
}

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

ProgramRun runRender(const std::string& arguments, const TempFolder& folder) {
    const std::string err = (folder.path() / "stderr.txt").string();
    const std::string command = "env XDG_CONFIG_HOME='" + (folder.path() / "config").string() + "' " +
                                SONABAR_RENDER_PROGRAM + " " + arguments + " 2>" + err + " </dev/null";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

constexpr std::size_t kRate = 44100;

TEST(LoopRender, TheLoopsAndTheFadeGiveTheLengthWorkedOutByHandAndTheFadeEndsOnTheLastFrame) {
    TempFolder folder;
    const std::string song = folder.file("organ.mid", organLoop());
    const std::string output = (folder.path() / "organ.wav").string();
    const ProgramRun run =
        runRender("--loops 2 --fade 1 --fade-delay 0.5 --output '" + output + "' '" + song + "'", folder);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Sound sound = readSound(output);
    // 0.5 s of intro, two loops of 1.25 s, 0.5 s more of the loop, then the fade of 1 s: 4.5 s, 198450 frames,
    // the fade from 3.5 s (frame 154350).
    ASSERT_EQ(sound.frames(), 198450u);
    const std::size_t fadeFrom = 154350;
    const double steady = sound.rms(fadeFrom - kRate / 5, fadeFrom);
    ASSERT_GT(steady, 0.01);
    // The gain falls in a straight line: half way through the fade the organ sounds at half its level (-6 dB), and
    // over the last 10 ms (gain below 1%) it has gone.
    EXPECT_NEAR(20 * std::log10(sound.rms(fadeFrom + kRate / 2 - 441, fadeFrom + kRate / 2 + 441) / steady), -6.0, 1.5);
    EXPECT_LT(sound.rms(sound.frames() - 441, sound.frames()), steady / 100);
    EXPECT_LT(std::fabs(sound.samples.back()), 1e-3f);
    // Before the fade nothing was faded: the second pass sounds as the first did.
    EXPECT_NEAR(sound.rms(kRate + kRate / 10, kRate + kRate / 2) / sound.rms(kRate * 9 / 4, kRate * 53 / 20), 1.0, 0.1);
}

TEST(LoopRender, OneLoopOrNoLoopFormatPlaysTheSongOnceAsTheFileIs) {
    TempFolder folder;
    // Controller 111 put to another use: with --loop-format none the song is played once, as with --loops 1.
    const std::string song = folder.file("organ.mid", organLoop());
    for (const std::string& option : {std::string("--loops 1"), std::string("--loop-format none")}) {
        SCOPED_TRACE(option);
        const std::string output = (folder.path() / "once.wav").string();
        const ProgramRun run = runRender(option + " --force --output '" + output + "' '" + song + "'", folder);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Sound sound = readSound(output);
        // The song is 1.75 s; the organ's release and the end of sound come after that, within a second.
        EXPECT_GT(sound.frames(), kRate * 7 / 4);
        EXPECT_LT(sound.frames(), kRate * 11 / 4);
    }
    // A format that the song does not use finds no loop either.
    const std::string output = (folder.path() / "xmi.wav").string();
    const ProgramRun run = runRender("--loop-format xmi --output '" + output + "' '" + song + "'", folder);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_LT(readSound(output).frames(), kRate * 11 / 4);
}

TEST(LoopRender, WrongLoopOptionsAreRefusedWithStatus2) {
    TempFolder folder;
    const std::string song = folder.file("organ.mid", organLoop());
    for (const char* option : {"--loops 0", "--loops 101", "--loops two", "--fade -1", "--fade 601", "--fade-delay x",
                               "--loop-format cc112"}) {
        const ProgramRun run = runRender(std::string(option) + " '" + song + "'", folder);
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_NE(run.err.find(std::string(option).substr(0, std::string(option).find(' '))), std::string::npos)
            << option << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "organ.wav"));
}

// The words of the WAVE file's sampler chunk, read straight from its bytes; empty without one.
std::vector<std::uint32_t> samplerChunk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size =
            bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t(bytes[at + 7]) << 24;
        if (std::string(bytes.begin() + long(at), bytes.begin() + long(at) + 4) == "smpl") {
            std::vector<std::uint32_t> words;
            for (std::size_t i = at + 8; i + 4 <= at + 8 + size && i + 4 <= bytes.size(); i += 4) {
                words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | std::uint32_t(bytes[i + 3]) << 24);
            }
            return words;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

std::string commandOutput(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char buffer[1024];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return text;
}

TEST(LoopRender, WriteLoopPutsOnePassOfTheLoopIntoEveryFormatThatCanHoldIt) {
    TempFolder folder;
    const std::string song = folder.file("organ.mid", organLoop());
    // By hand: the loop runs from 0.5 s to 1.75 s: frames 22050 to 77175 (its last frame 77174), 55125 frames; at
    // Opus's 48000 Hz from 24000, 60000 frames long.
    const std::string wave = (folder.path() / "organ.wav").string();
    ASSERT_EQ(runRender("--write-loop --loops 3 --fade 2 --output '" + wave + "' '" + song + "'", folder).status, 0);
    SF_INFO info{};
    SNDFILE* file = sf_open(wave.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    SF_INSTRUMENT instrument{};
    const bool hasInstrument = sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE;
    sf_close(file);
    ASSERT_TRUE(hasInstrument);
    ASSERT_EQ(instrument.loop_count, 1);
    EXPECT_EQ(instrument.loops[0].mode, SF_LOOP_FORWARD);
    EXPECT_EQ(instrument.loops[0].start, 22050u);
    EXPECT_EQ(instrument.loops[0].end, 77175u);  // libsndfile gives the end as the frame after the loop
    // In the chunk itself: one loop (word 7), forward (type 0), from 22050 to its last frame 77174, forever.
    const std::vector<std::uint32_t> chunk = samplerChunk(wave);
    ASSERT_EQ(chunk.size(), 15u);
    EXPECT_EQ(chunk[7], 1u);
    EXPECT_EQ(chunk[10], 0u);
    EXPECT_EQ(chunk[11], 22050u);
    EXPECT_EQ(chunk[12], 77174u);
    EXPECT_EQ(chunk[14], 0u);

    const std::string flac = (folder.path() / "organ.flac").string();
    ASSERT_EQ(runRender("--write-loop --output '" + flac + "' '" + song + "'", folder).status, 0);
    EXPECT_EQ(commandOutput("/usr/bin/metaflac --show-tag=LOOPSTART --show-tag=LOOPLENGTH '" + flac + "'"),
              "LOOPSTART=22050\nLOOPLENGTH=55125\n");
    const struct {
        const char* name;
        const char* tags;
    } oggs[] = {{"organ.ogg", "LOOPSTART=22050 LOOPLENGTH=55125"}, {"organ.opus", "LOOPSTART=24000 LOOPLENGTH=60000"}};
    for (const auto& ogg : oggs) {
        const std::string path = (folder.path() / ogg.name).string();
        ASSERT_EQ(runRender("--write-loop --output '" + path + "' '" + song + "'", folder).status, 0);
        EXPECT_EQ(
            commandOutput("/usr/bin/python3 -c 'import sys, mutagen; f = mutagen.File(sys.argv[1]); "
                          "print(\"LOOPSTART=\" + f[\"loopstart\"][0], \"LOOPLENGTH=\" + f[\"looplength\"][0])' '" +
                          path + "' 2>&1"),
            std::string(ogg.tags) + "\n")
            << ogg.name;
    }

    // Without the option the file holds no loop.
    const std::string plain = (folder.path() / "plain.wav").string();
    ASSERT_EQ(runRender("--output '" + plain + "' '" + song + "'", folder).status, 0);
    EXPECT_TRUE(samplerChunk(plain).empty());
    const std::string plainFlac = (folder.path() / "plain.flac").string();
    ASSERT_EQ(runRender("--output '" + plainFlac + "' '" + song + "'", folder).status, 0);
    EXPECT_EQ(commandOutput("/usr/bin/metaflac --show-tag=LOOPSTART '" + plainFlac + "'"), "");
}

}  // namespace
}  // namespace sonabar
