#include "platform/mci/SequencerDevice.h"

#include "platform/mci/CommandShell.h"
#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/VirtualCard.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace sonabar::mci {
namespace {

using midi::testing::Bytes;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;

constexpr std::size_t kBlock = sound::VirtualCard::kBlockFrames;

struct Service {
    explicit Service(double speed)
        : card(std::make_shared<sound::VirtualCard>(speed)), service(std::make_unique<MediaService>(card)) {}
    std::string ok(const std::string& command) {
        std::string reply;
        EXPECT_EQ(service->send(command, reply), kOk) << command;
        return reply;
    }
    std::int32_t code(const std::string& command) {
        std::string reply;
        return service->send(command, reply);
    }
    void waitFor(const std::string& query, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ok(query) != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(ok(query), wanted);
    }
    std::shared_ptr<sound::VirtualCard> card;
    std::unique_ptr<MediaService> service;
};

std::vector<std::int16_t> readLeft(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr);
    std::vector<std::int16_t> frames(std::size_t(info.frames) * 2);
    sf_readf_short(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<std::int16_t> left;
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        left.push_back(frames[i]);
    }
    return left;
}

// Two tracks: a tempo track that doubles the pace at 1 s, and a piano whose first note is due at 250 ms; the
// song lasts 1.375 s.
const Bytes kSong = smf(1, 480,
                        {TrackBody{}.tempo(0, 500000).tempo(960, 250000).end(),
                         TrackBody{}
                             .event(0, {0xc0, 0})
                             .event(240, {0x90, 60, 110})
                             .event(480, {0x80, 60, 0})
                             .event(0, {0x90, 67, 110})
                             .event(480, {0x80, 67, 0})
                             .end(480)});

TEST(SequencerDevice, PlayAndRecordStartTogetherAndTheSongEndsStopped) {
    TempFolder folder;
    const std::string song = folder.file("two tracks.mid", kSong);
    Service s(20.0);
    s.ok("open new type waveaudio alias capture");
    s.ok("open \"" + song + "\" type sequencer alias midi");
    EXPECT_EQ(s.ok("status midi length"), "1375");
    EXPECT_EQ(s.ok("status midi number of tracks"), "2");
    EXPECT_EQ(s.ok("status midi mode"), "stopped");
    EXPECT_EQ(s.ok("status midi tempo"), "120");
    EXPECT_EQ(s.ok("status midi time format"), "milliseconds");

    s.ok("play midi");
    // A moment passes between the two commands, as it may in the window; the song waits for the capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    s.ok("record capture");
    EXPECT_EQ(s.ok("status midi mode"), "playing");
    s.waitFor("status midi mode", "stopped");
    EXPECT_EQ(s.ok("status midi position"), "1375");
    s.ok("stop capture");
    const std::string wav = (folder.path() / "take.wav").string();
    s.ok("save capture \"" + wav + "\"");
    s.ok("close all");

    const std::vector<std::int16_t> left = readLeft(wav);
    ASSERT_GT(left.size(), 60637u);
    std::size_t onset = left.size();
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::abs(left[i]) > 3) {
            onset = i;
            break;
        }
    }
    // Due at frame 11025; FluidSynth starts it at the next 64-frame block (11072). The capture began with the song.
    EXPECT_GE(onset, 11025u);
    EXPECT_LT(onset, 11072u + 64u);
    int loudest = 0;
    for (std::size_t i = 11025; i < 60637u; ++i) {
        loudest = std::max(loudest, std::abs(int(left[i])));
    }
    EXPECT_GT(loudest, 1000);
}

TEST(SequencerDevice, CommandsAndTheirLimits) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", kSong);
    Service s(20.0);
    s.ok("open " + song + " type sequencer alias midi");
    EXPECT_EQ(s.code("play midi from 1000 to 500"), kOutOfRange);
    EXPECT_EQ(s.code("play midi from 1376"), kOutOfRange);
    EXPECT_EQ(s.code("seek midi to 1600"), kOutOfRange);
    EXPECT_EQ(s.code("set midi time format bytes"), kUnsupportedFormat);
    s.ok("set midi time format ms");
    s.ok("set midi time format milliseconds");
    s.ok("seek midi to 700");
    EXPECT_EQ(s.ok("status midi position"), "700");
    s.ok("seek midi to end");
    EXPECT_EQ(s.ok("status midi position"), "1375");
    s.ok("seek midi to start");
    EXPECT_EQ(s.ok("status midi position"), "0");
    s.ok("play midi from 1000 to 1250 wait");
    EXPECT_EQ(s.ok("status midi mode"), "stopped");
    EXPECT_EQ(s.ok("status midi position"), "1250");
    EXPECT_EQ(s.ok("status midi tempo"), "240");
    s.ok("play midi from 0");
    s.ok("pause midi");
    EXPECT_EQ(s.ok("status midi mode"), "paused");
    s.ok("resume midi");
    EXPECT_EQ(s.ok("status midi mode"), "playing");
    s.ok("stop midi");
    EXPECT_EQ(s.ok("status midi mode"), "stopped");
    s.ok("close midi");
    EXPECT_EQ(s.code("status midi mode"), kUnknownDevice);
}

TEST(SequencerDevice, BadFilesAreRefusedWhileACaptureGoesOn) {
    TempFolder folder;
    Service s(20.0);
    s.ok("open new type waveaudio alias capture");
    s.ok("record capture");
    Bytes cut = kSong;
    cut.resize(cut.size() - 5);
    const struct {
        std::string path;
        std::int32_t code;
    } cases[] = {
        {(folder.path() / "missing.mid").string(), kFileNotFound},
        {folder.path().string(), kFileNotFound},
        {folder.file("empty.mid", {}), kBadFileContents},
        {folder.file("text.mid", Bytes(500, 'a')), kBadFileContents},
        {folder.file("cut.mid", cut), kBadFileContents},
        {folder.file("zero.mid", midi::testing::header(1, 0, 96)), kBadFileContents},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.code("open \"" + c.path + "\" type sequencer alias midi"), c.code) << c.path;
    }
    EXPECT_EQ(s.ok("status capture mode"), "recording");
    // It goes on growing: waited for by the card's clock, not the wall clock, which a busy machine may outrun.
    const std::uint64_t before = std::stoull(s.ok("status capture length"));
    const std::uint64_t clock = s.card->clock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s.card->clock() < clock + 4 * sound::VirtualCard::kBlockFrames && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(std::stoull(s.ok("status capture length")), before);
    s.ok("close all");
}

TEST(SequencerDevice, NoUsableSoundFontIsToldApartAndNamesTheVariable) {
    TempFolder folder;
    Service s(20.0);
    const std::string song = folder.file("song.mid", kSong);
    const char* before = std::getenv("SONABAR_SOUNDFONT");
    const std::string saved = before != nullptr ? before : "";
    const struct {
        std::string soundFont;
        std::int32_t code;
    } cases[] = {
        {(folder.path() / "missing.sf2").string(), kNoSoundFont},
        {folder.file("broken.sf2", Bytes(64, 0)), kSoundFontUnusable},
    };
    for (const auto& c : cases) {
        ::setenv("SONABAR_SOUNDFONT", c.soundFont.c_str(), 1);
        EXPECT_EQ(s.code("open \"" + song + "\" type sequencer alias midi"), c.code) << c.soundFont;
        EXPECT_NE(errorText(c.code).find("SONABAR_SOUNDFONT"), std::string::npos);
    }
    ::setenv("SONABAR_SOUNDFONT", saved.c_str(), 1);
    EXPECT_EQ(s.code("open \"" + song + "\" type sequencer alias midi"), kOk);
    s.ok("close all");
}

// Pause needs a song that plays, resume a paused one; elsewhere both fail and change nothing.
TEST(SequencerDevice, PauseAndResumeAreRefusedWhereTheyWouldChangeNothing) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", kSong);
    // Real time: the song plays 1.4 s, far longer than the few commands that look at it.
    Service s(1.0);
    s.ok("open \"" + song + "\" type sequencer alias m");
    struct Step {
        const char* command;
        std::int32_t code;
        const char* mode;  // after the command
    };
    const Step steps[] = {
        {"pause m", kNotApplicable, "stopped"}, {"resume m", kNotApplicable, "stopped"},
        {"play m", kOk, "playing"},             {"resume m", kNotApplicable, "playing"},
        {"pause m", kOk, "paused"},             {"pause m", kOk, "paused"},
        {"resume m", kOk, "playing"},           {"stop m", kOk, "stopped"},
        {"pause m", kNotApplicable, "stopped"}, {"resume m", kNotApplicable, "stopped"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        EXPECT_EQ(s.code(step.command), step.code);
        EXPECT_EQ(s.ok("status m mode"), step.mode);
    }
}

// What the details file beside a spool says, read as the plain text it is: "start", "stop" and "song" lines.
std::map<std::string, std::string> detailsOf(const std::filesystem::path& spool) {
    std::map<std::string, std::string> details;
    std::ifstream file(spool.string() + ".about");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t blank = line.find(' ');
        details[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return details;
}

std::time_t timeOf(const std::map<std::string, std::string>& details, const std::string& key) {
    const auto found = details.find(key);
    return found == details.end() ? -1 : static_cast<std::time_t>(std::stoll(found->second));
}

// A recording notes beside its spool when it really started and stopped and the song it recorded: a stop command's
// time, not the close's; for a take that ended by itself, when its last frame came, not when the service noticed;
// the song that plays when the record command comes, and none when no song plays.
TEST(SequencerDevice, ARecordingNotesItsRealStartStopAndSong) {
    TempFolder folder;
    const std::string song = folder.file("A song.mid", kSong);
    const std::string stateHome = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
    setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
    const std::filesystem::path spools = folder.path() / "state" / "sonabar";
    std::set<std::filesystem::path> seen;
    Service s(1.0);
    // Opens a capture and returns its spool, the one file that is new in the state folder.
    const auto open = [&](const std::string& alias) {
        s.ok("open new type waveaudio alias " + alias);
        std::filesystem::path made;
        for (const auto& entry : std::filesystem::directory_iterator(spools)) {
            if (entry.path().extension() == ".wav" && seen.insert(entry.path()).second) {
                made = entry.path();
            }
        }
        return made;
    };
    const std::filesystem::path byItself = open("itself");
    const std::filesystem::path stopped = open("stopped");
    const std::filesystem::path withSong = open("song");
    const std::filesystem::path afterSong = open("after");
    s.ok("open \"" + song + "\" type sequencer alias m");

    const std::time_t began = std::time(nullptr);
    s.ok("record itself to 500");
    s.ok("record stopped");
    const std::time_t started = std::time(nullptr);
    EXPECT_GE(timeOf(detailsOf(stopped), "start"), began);
    EXPECT_LE(timeOf(detailsOf(stopped), "start"), started);
    EXPECT_EQ(timeOf(detailsOf(stopped), "stop"), 0) << "a recording that runs has no stop yet";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::time_t stopping = std::time(nullptr);
    s.ok("stop stopped");
    const std::time_t stoppedAt = std::time(nullptr);

    s.ok("play m");
    s.ok("record song");
    s.waitFor("status m mode", "stopped");
    s.waitFor("status song mode", "stopped");
    s.ok("record after to 100 wait");
    // Two seconds at least after both stops, so that a time taken now would differ from theirs.
    while (std::time(nullptr) < stoppedAt + 2 || std::time(nullptr) < started + 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(s.ok("status itself mode"), "stopped");
    s.ok("close all keep");

    const auto quiet = detailsOf(stopped);
    EXPECT_GE(timeOf(quiet, "stop"), stopping);
    EXPECT_LE(timeOf(quiet, "stop"), stoppedAt);
    EXPECT_EQ(quiet.count("song"), 0u);
    // Half a second of card time from its start: it stopped within the second after the record command.
    const auto itself = detailsOf(byItself);
    EXPECT_GE(timeOf(itself, "stop"), timeOf(itself, "start"));
    EXPECT_LE(timeOf(itself, "stop"), started + 1);
    const auto sung = detailsOf(withSong);
    EXPECT_EQ(sung.count("song") ? sung.at("song") : "", song);
    EXPECT_GE(timeOf(sung, "stop"), timeOf(sung, "start"));
    EXPECT_EQ(detailsOf(afterSong).count("song"), 0u) << "the song had ended before this recording started";
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
}

}  // namespace
}  // namespace sonabar::mci

namespace sonabar::mci {
namespace {

// Records the song from its start with a fresh capture and returns the loudest sample of the take.
int recordPeak(Service& s, const TempFolder& folder, const std::string& name) {
    s.ok("open new type waveaudio alias capture");
    s.ok("play midi from 0");
    s.ok("record capture");
    s.waitFor("status midi mode", "stopped");
    s.ok("stop capture");
    const std::string wav = (folder.path() / name).string();
    s.ok("save capture \"" + wav + "\"");
    s.ok("close capture");
    int loudest = 0;
    for (std::int16_t v : readLeft(wav)) {
        loudest = std::max(loudest, std::abs(int(v)));
    }
    return loudest;
}

TEST(SequencerDevice, TheSynthesizersSettingsAreItemsThatActFromTheNextPlay) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", kSong);
    Service s(20.0);
    s.ok("open \"" + song + "\" type sequencer alias midi");
    // At first what the settings in force say: here none but the pinned SoundFont of the tests' environment.
    EXPECT_EQ(s.ok("status midi soundfont"), std::getenv("SONABAR_SOUNDFONT"));
    EXPECT_EQ(s.ok("status midi gain"), "0");
    EXPECT_EQ(s.ok("status midi reverb"), "on");
    EXPECT_EQ(s.ok("status midi chorus"), "on");
    EXPECT_EQ(s.ok("status midi interpolation"), "4");
    EXPECT_EQ(s.ok("status midi polyphony"), "256");

    const int standard = recordPeak(s, folder, "standard.wav");
    ASSERT_GT(standard, 1000);
    s.ok("set midi gain 6");
    EXPECT_EQ(s.ok("status midi gain"), "6");
    // The next play sounds with it: 6 dB more gain, twice the peak (10^(6/20) = 1.995, and a 16-bit step).
    const int louder = recordPeak(s, folder, "louder.wav");
    EXPECT_NEAR(double(louder) / standard, 2.0, 0.02) << standard << " " << louder;

    s.ok("set midi gain -3.5 reverb off chorus OFF interpolation 7 polyphony 64");
    EXPECT_EQ(s.ok("status midi gain"), "-3.5");
    EXPECT_EQ(s.ok("status midi reverb"), "off");
    EXPECT_EQ(s.ok("status midi chorus"), "off");
    EXPECT_EQ(s.ok("status midi interpolation"), "7");
    EXPECT_EQ(s.ok("status midi polyphony"), "64");
    s.ok("set midi gain +6");
    EXPECT_EQ(s.ok("status midi gain"), "6");
    recordPeak(s, folder, "dry.wav");

    // Values the synthesizer does not take are refused, and nothing of the command is taken.
    for (const char* command : {"set midi gain loud", "set midi gain 30", "set midi gain 1 reverb maybe",
                                "set midi interpolation 5", "set midi polyphony 0", "set midi chorus"}) {
        const std::int32_t code = s.code(command);
        EXPECT_TRUE(code == kBadSoundValue || code == kMissingValue) << command << " " << code;
    }
    EXPECT_EQ(s.ok("status midi gain"), "6");
    EXPECT_EQ(s.ok("status midi reverb"), "off");
    s.ok("close all");
}

TEST(SequencerDevice, ASoundFontThatCannotBeUsedIsRefusedByNameAndTheOldOneStays) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", kSong);
    Bytes damaged = {'R', 'I', 'F', 'F', 200, 0, 0, 0, 's', 'f', 'b', 'k'};
    damaged.resize(208, 0x55);
    const struct {
        std::string file;
        std::int32_t code;
        const char* says;
    } cases[] = {
        {(folder.path() / "gone.sf2").string(), kSoundFontMissing, "does not exist"},
        {folder.file("notes.sf2", Bytes(300, 'a')), kNotSoundFont, "is not a SoundFont"},
        {folder.file("damaged font.sf2", damaged), kSoundFontDamaged, "is damaged"},
    };
    Service s(20.0);
    s.ok("open \"" + song + "\" type sequencer alias midi");
    const std::string before = s.ok("status midi soundfont");
    for (const auto& c : cases) {
        const std::string command = "set midi soundfont \"" + c.file + "\"";
        EXPECT_EQ(s.code(command), c.code) << c.file;
        const std::string text = errorText(c.code, command);
        EXPECT_NE(text.find(c.file + " " + c.says), std::string::npos) << text;
        EXPECT_EQ(s.ok("status midi soundfont"), before);
    }
    // An unquoted name is named as the command gave it.
    EXPECT_NE(errorText(kSoundFontMissing, "set midi soundfont /no/such.sf2 gain 3").find("/no/such.sf2 does"),
              std::string::npos);
    // And the song still plays with the SoundFont it had.
    s.ok("play midi wait");
    EXPECT_EQ(s.ok("status midi mode"), "stopped");

    // A real SoundFont under another name is taken.
    const std::string copy = (folder.path() / "copy.sf2").string();
    std::filesystem::copy_file(before, copy);
    s.ok("set midi soundfont " + copy);
    EXPECT_EQ(s.ok("status midi soundfont"), copy);
    s.ok("play midi from 0 wait");
    s.ok("close all");
}

}  // namespace
}  // namespace sonabar::mci

namespace sonabar::mci {
namespace {

// A settings file of the user's naming the SoundFont, with SONABAR_SOUNDFONT unset so that the file counts; the
// file goes and the variable comes back afterwards.
class SoundFontSetting {
public:
    SoundFontSetting() {
        if (const char* font = std::getenv("SONABAR_SOUNDFONT")) {
            font_ = font;
        }
        ::unsetenv("SONABAR_SOUNDFONT");
        file_ = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Sonabar" / "Sonabar.conf";
        std::filesystem::create_directories(file_.parent_path());
    }
    ~SoundFontSetting() {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
        ::setenv("SONABAR_SOUNDFONT", font_.c_str(), 1);
    }
    void name(const std::string& font) { std::ofstream(file_) << "[synth]\nsoundfont=" << font << "\n"; }
    std::string file() const { return file_.string(); }

private:
    std::string font_;
    std::filesystem::path file_;
};

// What the shell prints for a song that cannot open because the settings file's SoundFont cannot be used: the
// file, the setting that names it and why, in one sentence. A named pipe or a device is never opened to find out
// (a pipe would hold the service until someone writes to it), nor is a process's memory read.
TEST(SequencerDevice, ASettingsFileSoundFontThatCannotBeUsedIsNamedWithItsSettingAndWhyOnce) {
    TempFolder folder;
    const std::string song = folder.file("song.mid", kSong);
    const std::string pipe = (folder.path() / "pipe.sf2").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string longName = (folder.path() / (std::string(300, 'n') + ".sf2")).string();
    const struct {
        std::string font;
        std::string why;
        std::int32_t code = kNoSoundFont;
    } cases[] = {
        {"/dev/zero", "it is a device, not a file"},
        {pipe, "it is a named pipe, not a file"},
        {"/proc/self/mem", "it holds 0 bytes, too few for a SoundFont"},
        {(folder.path() / "gone.sf2").string(), "it does not exist"},
        {folder.path().string(), "it is a folder, not a file"},
        {longName, "a part of its name is longer than a file name may be (255 bytes)"},
        // A file that can be read is given to the synthesizer, which refuses it.
        {folder.file("text.sf2", Bytes(100, 'x')), "it is not a SoundFont (a .sf2, .sf3 or .dls file)",
         kSoundFontUnusable},
    };
    SoundFontSetting setting;
    Service s(20.0);
    const CommandSender send = [&s](const std::string& command, std::string& reply) {
        return s.service->send(command, reply);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.font);
        setting.name(c.font);
        // As sonabar-mci hands them in at its start.
        s.service->useSettings(ServiceSettings::load());
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        auto shell = std::async(std::launch::async, [&] {
            return runShell({"open \"" + song + "\" type sequencer alias midi"}, in, out, err, send);
        });
        if (shell.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Held by the pipe: a writer lets the reader go, so that the test ends.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            shell.wait();
            ::close(writer);
            FAIL() << "the service waited on " << c.font;
        }
        EXPECT_EQ(shell.get(), 1);
        EXPECT_EQ(err.str(), "error " + std::to_string(c.code) + ": The SoundFont " + c.font +
                                 " (named by synth/soundfont in " + setting.file() + ") cannot be used: " + c.why +
                                 ".\n");
        EXPECT_EQ(out.str(), "");
    }
    // A file of the right kind named there plays.
    setting.name("/usr/share/sounds/sf2/TimGM6mb.sf2");
    s.service->useSettings(ServiceSettings::load());
    s.ok("open \"" + song + "\" type sequencer alias midi");
    s.ok("close all");
}

}  // namespace
}  // namespace sonabar::mci
