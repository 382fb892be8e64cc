// sonabar-render: a render is the window's recording of the same song, ends where the sound ends, and a batch
// goes on past a song that fails, keeps existing files without --force and finds songs in folders.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "RenderBatch.h"
#include "RenderJob.h"
#include "SongList.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::render {
namespace {

namespace fs = std::filesystem;
using midi::testing::Bytes;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;

// 480 ticks a quarter at the default 120 bpm: 960 ticks a second.
constexpr std::uint16_t kDivision = 480;

// A piano chord with reverb and chorus full up, let go after half a second: its reverb rings on after the song's
// last event, which is the note-off.
Bytes ringingChord(std::uint8_t root) {
    TrackBody t;
    t.event(0, {0xc0, 0}).event(0, {0xb0, 91, 127}).event(0, {0xb0, 93, 127});
    t.event(0, {0x90, root, 120})
        .event(0, {0x90, std::uint8_t(root + 4), 120})
        .event(0, {0x90, std::uint8_t(root + 7), 120});
    t.event(480, {0x80, root, 0})
        .event(0, {0x80, std::uint8_t(root + 4), 0})
        .event(0, {0x80, std::uint8_t(root + 7), 0});
    return smf(0, kDivision, {t.end()});
}

// A short staccato note followed by four seconds of silent controller events: the song's last event comes long
// after its sound has gone.
Bytes silentEnding() {
    TrackBody t;
    t.event(0, {0xc0, 115}).event(0, {0x90, 72, 100}).event(48, {0x80, 72, 0});
    for (int i = 0; i < 4; ++i) {
        t.event(960, {0xb0, 7, 100});
    }
    return smf(0, kDivision, {t.end()});
}

std::string in(const TempFolder& folder, const std::string& name) { return (folder.path() / name).string(); }

struct Sound {
    int rate = 0;
    std::vector<std::int16_t> samples;
    std::size_t frames() const { return samples.size() / 2; }
};

Sound readSound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file != nullptr) {
        sound.rate = info.samplerate;
        sound.samples.resize(static_cast<std::size_t>(info.frames) * 2);
        sound.samples.resize(static_cast<std::size_t>(sf_readf_short(file, sound.samples.data(), info.frames)) * 2);
        sf_close(file);
    }
    return sound;
}

// Records the song as the window does on the virtual card (here at 8 times real time): the same commands, and the
// capture saved once it has stopped by itself.
void recordAsTheWindowDoes(const std::string& song, const std::string& output) {
    mci::MediaService service(std::make_shared<sound::VirtualCard>(8.0));
    std::string reply;
    ASSERT_EQ(service.send("open new type waveaudio alias capture", reply), 0);
    ASSERT_EQ(service.send("open \"" + song + "\" type sequencer alias midi", reply), 0);
    ASSERT_EQ(service.send("play midi", reply), 0);
    ASSERT_EQ(service.send("record capture", reply), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture did not end by itself";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(service.send("status capture mode", reply), 0);
    } while (reply == "recording");
    ASSERT_EQ(service.send("save capture \"" + output + "\"", reply), 0);
    ASSERT_EQ(service.send("close all", reply), 0);
}

// Below -80 dBFS: the player's threshold, 1e-4 of full scale, is 3.28 in 16 bits, so a quiet frame holds samples
// of at most 3 and the loud frame before the quiet ones at least 3.
bool quiet(const Sound& sound, std::size_t frame) {
    return std::abs(sound.samples[2 * frame]) <= 3 && std::abs(sound.samples[2 * frame + 1]) <= 3;
}

TEST(Render, IsSampleForSampleTheWindowsRecordingOfTheSameSongWhateverPlayedBefore) {
    TempFolder folder;
    const std::string song = folder.file("chord.mid", ringingChord(60));
    const std::string other = folder.file("other.mid", ringingChord(67));
    // Renders of other songs first, so that the synthesizers and cards have been used before.
    ASSERT_TRUE(renderSong(other, in(folder, "other.wav"), false).ok);
    const RenderResult first = renderSong(song, in(folder, "first.wav"), false);
    ASSERT_TRUE(first.ok) << first.error;
    recordAsTheWindowDoes(song, in(folder, "window.wav"));
    // As a batch's worker does: one card kept for one song after another.
    std::shared_ptr<sound::SoundCard> kept;
    ASSERT_TRUE(renderSong(other, in(folder, "other.wav"), true, nullptr, {}, nullptr, &kept).ok);
    ASSERT_NE(kept, nullptr);
    const RenderResult second = renderSong(song, in(folder, "second.flac"), false, nullptr, {}, nullptr, &kept);
    ASSERT_TRUE(second.ok) << second.error;

    const Sound window = readSound(in(folder, "window.wav"));
    const Sound rendered = readSound(in(folder, "first.wav"));
    const Sound again = readSound(in(folder, "second.flac"));
    ASSERT_GT(window.frames(), 44100u / 2);  // the chord itself, at least
    EXPECT_EQ(rendered.frames(), window.frames());
    EXPECT_TRUE(rendered.samples == window.samples) << "the render differs from the window's recording";
    EXPECT_TRUE(again.samples == window.samples) << "a second render differs from the window's recording";
    EXPECT_EQ(first.lengthMs, window.frames() * 1000 / 44100);

    // A batch's worker saves each song while its next one plays on the same card.
    const std::vector<SongTask> tasks = {{song, in(folder, "batch1.wav"), ""},
                                         {other, in(folder, "batch2.wav"), ""},
                                         {song, in(folder, "batch3.wav"), ""}};
    std::vector<std::string> ended;
    const BatchReport report = renderBatch(tasks, 1, false, [&](const SongTask& task, const RenderResult& result) {
        EXPECT_TRUE(result.ok) << task.song << ": " << result.error;
        ended.push_back(task.output);
    });
    EXPECT_EQ(report.rendered, 3u);
    EXPECT_EQ(ended, (std::vector<std::string>{tasks[0].output, tasks[1].output, tasks[2].output}));
    EXPECT_TRUE(readSound(tasks[0].output).samples == window.samples) << "the batch's first song differs";
    EXPECT_TRUE(readSound(tasks[2].output).samples == window.samples) << "the batch's third song differs";
    EXPECT_TRUE(readSound(tasks[1].output).samples == readSound(in(folder, "other.wav")).samples);
}

TEST(Render, EndsOnceTheSoundStayedBelowMinus80dBFSFor100msButNotBeforeTheLastEvent) {
    TempFolder folder;
    // The chord's reverb rings on past its note-off at 0.5 s, its last event: the file ends after 100 ms of quiet
    // that follow the last frame still at -80 dBFS or above.
    const std::string ringing = in(folder, "ringing.wav");
    RenderResult result = renderSong(folder.file("ringing.mid", ringingChord(48)), ringing, false);
    ASSERT_TRUE(result.ok) << result.error;
    const Sound chord = readSound(ringing);
    const std::size_t frames = chord.frames();
    ASSERT_GT(frames, std::size_t(22050 + 4410));
    EXPECT_LT(frames, std::size_t(22050 + 15 * 44100));
    for (std::size_t i = frames - 4410; i < frames; ++i) {
        ASSERT_TRUE(quiet(chord, i)) << "frame " << i << " of " << frames;
    }
    EXPECT_FALSE(std::abs(chord.samples[2 * (frames - 4411)]) < 3 &&
                 std::abs(chord.samples[2 * (frames - 4411) + 1]) < 3)
        << "silence left before the last 100 ms";
    EXPECT_GT(frames, std::size_t(22050 + 8820)) << "the reverb rings for more than 100 ms";

    // A short note and then four seconds of silent events: the song runs to its last event at 4.05 s (178605
    // frames), and its 100 ms of quiet follow.
    const std::string silent = in(folder, "silent.wav");
    result = renderSong(folder.file("silent.mid", silentEnding()), silent, false);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(readSound(silent).frames(), 178605u + 4410u);
}

TEST(SongList, FindsSongsInFoldersInAnyCaseAndNamesOutputsBesideThemOrUnderTheOutputFolder) {
    TempFolder folder;
    const fs::path root = folder.path() / "midi";
    fs::create_directories(root / "jazz" / "old");
    for (const char* name :
         {"a.mid", "B.MIDI", "jazz/c.Kar", "jazz/old/d.mid", "notes.txt", "e.mid.bak", "jazz/f.wav"}) {
        std::ofstream(root / name) << "x";
    }
    SongListRequest beside{{root.string()}, {}, {}, "flac"};
    const SongList found = listSongs(beside);
    ASSERT_EQ(found.tasks.size(), 4u);
    EXPECT_TRUE(found.problems.empty());
    const std::pair<fs::path, fs::path> expected[] = {
        {root / "B.MIDI", root / "B.flac"},
        {root / "a.mid", root / "a.flac"},
        {root / "jazz/c.Kar", root / "jazz/c.flac"},
        {root / "jazz/old/d.mid", root / "jazz/old/d.flac"},
    };
    for (std::size_t i = 0; i < found.tasks.size(); ++i) {
        EXPECT_EQ(fs::path(found.tasks[i].song), expected[i].first);
        EXPECT_EQ(fs::path(found.tasks[i].output), expected[i].second);
    }

    const fs::path out = folder.path() / "out";
    SongListRequest under{
        {root.string(), (root / "a.mid").string(), (folder.path() / "nothing").string()}, {}, out.string(), "mp3"};
    const SongList moved = listSongs(under);
    ASSERT_EQ(moved.tasks.size(), 5u);
    EXPECT_EQ(fs::path(moved.tasks[3].output), out / "jazz/old/d.mp3");
    // The song named again comes to the same file: it is not rendered twice over itself.
    EXPECT_EQ(fs::path(moved.tasks[4].output), out / "a.mp3");
    EXPECT_FALSE(moved.tasks[4].error.empty());
    EXPECT_TRUE(moved.tasks[1].error.empty());
    ASSERT_EQ(moved.problems.size(), 1u);
    EXPECT_NE(moved.problems[0].find("nothing"), std::string::npos);
}

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with `arguments` (already quoted for the shell), its output and errors kept apart; `environment`
// goes before the program ("NAME='value' ...").
ProgramRun runRender(const std::string& arguments, const TempFolder& folder, const std::string& environment = "") {
    const std::string err = (folder.path() / "stderr.txt").string();
    const std::string command = (environment.empty() ? "" : "env " + environment + " ") +
                                std::string(SONABAR_RENDER_PROGRAM) + " " + arguments + " 2>" + err + " </dev/null";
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

std::size_t lineCount(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

// A song may be named with anything a file system allows: quotes, a line break, ESC, bytes that are not UTF-8.
TEST(RenderProgram, RendersASongWhateverItsNameHolds) {
    TempFolder folder;
    const std::string name = "a \"q\"\nb\x1b\xff\xfe";
    folder.file(name + ".mid", ringingChord(60));
    const ProgramRun run = runRender("'" + folder.path().string() + "'", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(readSound((folder.path() / (name + ".wav")).string()).frames(), 44100u / 2) << run.out << run.err;
}

TEST(RenderProgram, ADamagedSongFailsWithItsReasonWhileTheOthersAreRendered) {
    TempFolder folder;
    folder.file("one.mid", ringingChord(60));
    folder.file("two.mid", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1});  // cut off inside its header
    folder.file("three.mid", ringingChord(64));
    const ProgramRun run = runRender("--jobs 2 --format ogg '" + folder.path().string() + "'", folder);
    EXPECT_EQ(run.status, 1);
    // Not on a terminal: the line naming the sound, one line for each song rendered, and the reason for the one
    // that failed.
    EXPECT_EQ(lineCount(run.out), 3u) << run.out;
    EXPECT_EQ(run.out.rfind("Sound: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("one.ogg"), std::string::npos);
    EXPECT_NE(run.out.find("three.ogg"), std::string::npos);
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("two.mid"), std::string::npos);
    EXPECT_NE(run.err.find("not in a form"), std::string::npos) << run.err;
    // ... and in plain words, where the file goes wrong.
    EXPECT_NE(run.err.find("the MIDI header ends early at byte 12"), std::string::npos) << run.err;
    EXPECT_GT(readSound((folder.path() / "one.ogg").string()).frames(), 44100u / 2);
    EXPECT_GT(readSound((folder.path() / "three.ogg").string()).frames(), 44100u / 2);
    EXPECT_FALSE(fs::exists(folder.path() / "two.ogg"));
}

TEST(RenderProgram, KeepsAnExistingFileWithoutForceAndReplacesItWithForce) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", ringingChord(60));
    const std::string output = (folder.path() / "take.wav").string();
    std::ofstream(output) << "older take";

    // Kept, the song is skipped, which is no failure.
    const ProgramRun kept = runRender("--output '" + output + "' '" + song + "'", folder);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.err, "");
    EXPECT_NE(kept.out.find("skipped"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("--force"), std::string::npos) << kept.out;
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older take");

    const ProgramRun replaced = runRender("--force --output '" + output + "' '" + song + "'", folder);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_GT(readSound(output).frames(), 44100u / 2);
    // Nothing beside it: the file was written whole under another name and renamed into place.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 3u);  // the song, the take and the captured standard error
}

TEST(RenderProgram, RunAgainOverAFinishedFolderSkipsWhatExistsAndRendersWhatIsNew) {
    TempFolder folder;
    folder.file("one.mid", ringingChord(60));
    folder.file("two.mid", ringingChord(64));
    const std::string where = "'" + folder.path().string() + "'";
    const ProgramRun first = runRender("--jobs 1 " + where, folder);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto oneWritten = fs::last_write_time(folder.path() / "one.wav");

    folder.file("three.mid", ringingChord(67));
    const ProgramRun again = runRender("--jobs 1 " + where, folder);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    std::istringstream lines(again.out);
    std::size_t songLines = 0;
    std::size_t skipped = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sound: ", 0) == 0) {
            continue;  // the sound settings used, before the songs
        }
        ++songLines;
        const bool isSkip = line.find("  skipped: ") != std::string::npos;
        skipped += isSkip ? 1 : 0;
        EXPECT_EQ(isSkip, line.find("three.mid") == std::string::npos) << line;
    }
    EXPECT_EQ(songLines, 3u) << again.out;
    EXPECT_EQ(skipped, 2u);
    EXPECT_EQ(fs::last_write_time(folder.path() / "one.wav"), oneWritten);
    EXPECT_GT(readSound((folder.path() / "three.wav").string()).frames(), 44100u / 2);
}

TEST(RenderProgram, RefusesWrongOptionsWithStatus2) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", ringingChord(60));
    for (const std::string& arguments :
         {std::string("--format aiff '") + song + "'", std::string("--jobs 0 '") + song + "'",
          std::string("--output a.wav --output-dir b '") + song + "'",
          std::string("--format flac --output x.mp3 '") + song + "'", std::string("--bogus '") + song + "'",
          std::string("")}) {
        const ProgramRun run = runRender(arguments, folder);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << arguments;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "song.wav"));
    EXPECT_FALSE(fs::exists(folder.path() / "song.mp3"));
}

int peakOf(const Sound& sound) {
    int peak = 0;
    for (std::int16_t v : sound.samples) {
        peak = std::max(peak, std::abs(int(v)));
    }
    return peak;
}

// The first line of the output: what the song was played with.
std::string soundLine(const std::string& out) { return out.substr(0, out.find('\n')); }

TEST(RenderProgram, PlaysWithTheSettingsFileUnlessToldToIgnoreItAndSaysWhatItUsed) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", ringingChord(60));
    const fs::path config = folder.path() / "config";
    fs::create_directories(config / "Sonabar");
    std::ofstream(config / "Sonabar" / "Sonabar.conf") << "[synth]\ngain-db=6\nreverb=false\ninterpolation=7\n";
    const std::string environment = "XDG_CONFIG_HOME='" + config.string() + "'";

    const ProgramRun withFile =
        runRender("--output '" + in(folder, "with.wav") + "' '" + song + "'", folder, environment);
    ASSERT_EQ(withFile.status, 0) << withFile.err;
    const std::string line = soundLine(withFile.out);
    EXPECT_NE(line.find(std::getenv("SONABAR_SOUNDFONT")), std::string::npos) << line;
    EXPECT_NE(line.find("(SONABAR_SOUNDFONT)"), std::string::npos) << line;
    EXPECT_NE(line.find("gain +6.0 dB, reverb off"), std::string::npos) << line;
    EXPECT_NE(line.find("interpolation 7th order"), std::string::npos) << line;
    EXPECT_NE(line.find("settings from " + (config / "Sonabar" / "Sonabar.conf").string()), std::string::npos) << line;

    const ProgramRun ignoring = runRender(
        "--no-settings --reverb --interpolation 7 --output '" + in(folder, "without.wav") + "' '" + song + "'", folder,
        environment);
    ASSERT_EQ(ignoring.status, 0) << ignoring.err;
    EXPECT_NE(soundLine(ignoring.out).find("gain +0.0 dB, reverb on"), std::string::npos) << ignoring.out;
    EXPECT_NE(soundLine(ignoring.out).find("settings file ignored"), std::string::npos) << ignoring.out;

    const ProgramRun option =
        runRender("--gain 6 --reverb --interpolation 7 --output '" + in(folder, "option.wav") + "' '" + song + "'",
                  folder, environment);
    ASSERT_EQ(option.status, 0) << option.err;
    EXPECT_NE(soundLine(option.out).find("gain +6.0 dB, reverb on"), std::string::npos) << option.out;

    // The file's +6 dB double the sound of a render without it, and the option's +6 dB do the same (the reverb,
    // which is linear too, is on in both of those two).
    const int with = peakOf(readSound(in(folder, "with.wav")));
    const int without = peakOf(readSound(in(folder, "without.wav")));
    const int optioned = peakOf(readSound(in(folder, "option.wav")));
    ASSERT_GT(without, 1000);
    EXPECT_NEAR(double(optioned) / without, 2.0, 0.02) << optioned << " " << without;
    EXPECT_NE(with, optioned);  // the file's reverb is off
}

TEST(RenderProgram, RefusesAnUnusableSoundFontByNameAndWrongSoundOptions) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", ringingChord(60));
    Bytes damaged = {'R', 'I', 'F', 'F', 200, 0, 0, 0, 's', 'f', 'b', 'k'};
    damaged.resize(208, 0x55);
    const std::string broken = folder.file("broken font.sf2", damaged);
    const std::string text = folder.file("text.sf2", Bytes(100, 'x'));
    for (const std::string& font : {broken, text, in(folder, "gone.sf2")}) {
        const ProgramRun run = runRender("--soundfont '" + font + "' '" + song + "'", folder);
        EXPECT_EQ(run.status, 2) << font;
        EXPECT_NE(run.err.find(font), std::string::npos) << run.err;
    }
    for (const char* option : {"--gain 30", "--gain loud", "--interpolation 5", "--polyphony 0"}) {
        const ProgramRun run = runRender(std::string(option) + " '" + song + "'", folder);
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << option;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "song.wav"));
}

// The settings file's SoundFont that cannot be used is named with the setting and why, once, before any song; a
// named pipe is never opened (the render would wait on it), and a value out of range is refused with a warning.
TEST(RenderProgram, ASettingsFileSoundFontThatCannotBeUsedIsNamedWithItsSettingAndWhy) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", ringingChord(60));
    const fs::path config = folder.path() / "config";
    const std::string file = (config / "Sonabar" / "Sonabar.conf").string();
    fs::create_directories(config / "Sonabar");
    const std::string pipe = in(folder, "pipe.sf2");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        std::string font;
        std::string why;
    } cases[] = {{"/dev/zero", "it is a device, not a file"}, {pipe, "it is a named pipe, not a file"}};
    for (const auto& c : cases) {
        std::ofstream(file) << "[synth]\nsoundfont=" << c.font << "\ngain-db=1e308\n";
        // Bounded: a render held by the pipe is ended, and fails the test.
        const ProgramRun run = runRender("'" + song + "'", folder,
                                         "-u SONABAR_SOUNDFONT XDG_CONFIG_HOME='" + config.string() + "' timeout 20");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "sonabar-render: The setting synth/gain-db in " + file +
                               " is \"1e308\", outside its range of -40 to 20: Sonabar uses 0 instead.\n"
                               "sonabar-render: The SoundFont " + c.font + " (named by synth/soundfont in " + file +
                               ") cannot be used: " + c.why + ".\n");
    }
    EXPECT_FALSE(fs::exists(folder.path() / "song.wav"));
}

}  // namespace
}  // namespace sonabar::render
