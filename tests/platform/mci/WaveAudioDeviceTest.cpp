/*
 * Drives the waveaudio device of MediaService only through text commands, on a VirtualCard run at
 * the speed each test picks. A PatternSource added to the card gives every card frame a known left
 * and right sample, so a take loaded by readWave can be checked sample for sample with
 * expectPatternRun. The fixture points TMPDIR into its own folder, and tests wait on recordings by
 * polling either the card's clock or the device's mode. FileSizeLimit produces failed saves and a
 * disk filling mid-take, and later tests check which spool files outlive a close and how resident
 * memory behaves over an hour-long capture.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "FileSizeLimit.h"
#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/TestSupport.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci {
namespace {

using testing::patternLeft;
using testing::patternRight;

class WaveAudio : public ::testing::Test {
protected:
    // Sends anything the service puts under TMPDIR into this test's folder, so it shows up in that
    // folder's entry count, as in the failed-save test.
    void SetUp() override { setenv("TMPDIR", folder.path().c_str(), 1); }
    // Restores XDG_STATE_HOME to its value from fixture construction, since the spool test
    // overrides it; a variable that was unset then comes back set to an empty string.
    void TearDown() override {
        unsetenv("TMPDIR");
        setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    }
    // Read when the fixture is built, before SetUp or any test body changes the environment.
    std::string stateHome = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";

    // Each call builds a fresh card and service; assigning the new service destroys the one made
    // by an earlier call, which the spool test does once per case.
    void makeService(double speed) {
        card = std::make_shared<sound::VirtualCard>(speed);
        service = std::make_unique<MediaService>(card);
    }
    // Runs a command that must succeed and returns its reply.
    std::string ask(const std::string& command) {
        std::string reply;
        const std::int32_t code = service->send(command, reply);
        EXPECT_EQ(code, kOk) << command << ": " << errorText(code);
        return reply;
    }
    // Only the result code, for commands a test expects to be refused.
    std::int32_t codeOf(const std::string& command) {
        std::string reply;
        return service->send(command, reply);
    }
    // Polls every millisecond for up to 20 s. The final ASSERT returns from this helper alone, so
    // a caller runs on after a timeout with the failure recorded.
    void waitForMode(const std::string& alias, const std::string& mode) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ask("status " + alias + " mode") != mode && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(ask("status " + alias + " mode"), mode);
    }
    // What the window sends before each recording.
    void openCapture(const std::string& alias) {
        ask("close all");
        // Right after close all, a new device answers 1; a second one opened beside it answers 2,
        // as the playback test shows.
        EXPECT_EQ(ask("open new type waveaudio alias " + alias), "1");
        ask("seek " + alias + " to start");
        // 176400 bytes per second = 44100 frames × 2 channels × 2 bytes, and alignment 4 is one
        // such frame.
        ask("set " + alias + " alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400");
    }

    // Declared before card and service, so it is destroyed after them and the service is gone
    // before the folder.
    testing::TempFolder folder;
    std::shared_ptr<sound::VirtualCard> card;
    std::unique_ptr<MediaService> service;
};

// Loads a saved take as interleaved left/right samples after checking that it is 16-bit PCM WAVE,
// stereo, at 44100 Hz. A file that will not open gives a failed check and an empty vector.
std::vector<std::int16_t> readWave(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) {
        return {};
    }
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

// The samples carry the pattern of consecutive card frames, from whichever frame they start at. Each channel is
// followed on its own period (65536 frames on the left, 1000 on the right), so that a take starting past the
// card's 65536th frame is judged as one starting before it.
void expectPatternRun(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t frames) {
    // Bounds are asserted first so the indexing below stays inside the vector.
    ASSERT_GE(samples.size(), 2 * (from + frames));
    // The left sample shifted up by 32768 lands in 0..65535 and is taken as the first frame's
    // place in the left period: a left sample of -32768 gives 0, and one of 0 gives 32768.
    const std::uint64_t first = static_cast<std::uint16_t>(samples[2 * from] + 32768);
    // The asserts below admit only right samples 1..1000; subtracting 1 gives the place in the
    // 1000-frame right period, so a right sample of 1 gives 0.
    const int firstRight = samples[2 * from + 1] - 1;
    ASSERT_GE(firstRight, 0);
    ASSERT_LT(firstRight, 1000);
    // ASSERT stops at the first wrong frame instead of reporting every later one.
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(samples[2 * (from + i)], patternLeft(first + i)) << "frame " << i;
        ASSERT_EQ(samples[2 * (from + i) + 1], patternRight(static_cast<std::uint64_t>(firstRight) + i)) << "frame " << i;
    }
}

TEST_F(WaveAudio, RecordStopSaveKeepsWhatTheCardMixedSampleForSample) {
    makeService(20.0);
    auto source = std::make_shared<testing::PatternSource>();
    // From here every frame the card mixes carries the pattern, so the take can be checked sample
    // for sample.
    card->addSource(source);
    openCapture("capture");
    ask("record capture");
    EXPECT_EQ(ask("status capture mode"), "recording");
    // At least a hundredth of a second of the card's time, however slowly a busy machine lets it run.
    const std::uint64_t clock = card->clock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // At least two card blocks must pass before the stop, with a 20 s wall-clock bound in case the
    // card stalls.
    while (card->clock() < clock + 2 * sound::VirtualCard::kBlockFrames && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ask("stop capture");
    EXPECT_EQ(ask("status capture mode"), "stopped");
    ask("set capture time format samples");
    const std::uint64_t frames = std::stoull(ask("status capture length"));
    // 441 frames is 10 ms at 44100 Hz.
    EXPECT_GT(frames, 441u);
    // A stopped capture's position sits at its end.
    EXPECT_EQ(ask("status capture position"), std::to_string(frames));

    ask("save capture \"" + folder.file("first take.wav") + "\"");
    // Both saves must name a file whose name holds a blank, so the unquoted form must take the
    // whole rest of the command as the path.
    ask("save capture " + folder.file("second take.wav"));  // unquoted, blank and all
    const auto first = readWave(folder.file("first take.wav"));
    ASSERT_EQ(first.size(), 2 * frames);
    // The whole take is one unbroken run of consecutive card frames, starting at its first frame.
    expectPatternRun(first, 0, frames);
    EXPECT_EQ(readWave(folder.file("second take.wav")), first);
    // The source is removed before the close; after the close the alias is unknown to the service.
    card->removeSource(source);
    ask("close capture");
    EXPECT_EQ(codeOf("status capture mode"), kUnknownDevice);
}

// A capture opened after others closed (saved, or closed in the middle of a take) records its own take alone.
TEST_F(WaveAudio, ACaptureOpenedAfterOthersClosedHoldsOnlyItsOwnTake) {
    makeService(20.0);
    auto source = std::make_shared<testing::PatternSource>();
    card->addSource(source);
    openCapture("first");
    // A 300 ms take, saved and then closed.
    ask("record first to 300 wait");
    ask("save first " + folder.file("first.wav"));
    ask("close first");
    openCapture("second");
    ask("record second");
    const std::uint64_t clock = card->clock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (card->clock() < clock + 4 * sound::VirtualCard::kBlockFrames && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closed in the middle of its take, without a stop.
    ask("close second");
    for (const char* alias : {"third", "fourth"}) {
        SCOPED_TRACE(alias);
        const std::string name = alias;
        openCapture(name);
        ask("record " + name + " to 200 wait");
        ask("save " + name + " " + folder.file(name + ".wav"));
        const auto samples = readWave(folder.file(name + ".wav"));
        // 8820 frames = 200 ms at 44100 Hz; a run checked from frame 0 shows that no frames of an
        // earlier take lead it.
        ASSERT_EQ(samples.size(), 2u * 8820);
        expectPatternRun(samples, 0, 8820);
        ask("close " + name);
    }
    card->removeSource(source);
}

TEST_F(WaveAudio, StatusTickAndPlaybackIntoTheMix) {
    makeService(20.0);
    auto source = std::make_shared<testing::PatternSource>();
    card->addSource(source);
    openCapture("capture");
    // The wait returns once 500 ms are held. The source is removed right after, so the listener
    // later hears only the playback.
    ask("record capture to 500 wait");
    card->removeSource(source);
    // The status tick.
    ask("set capture time format ms");
    EXPECT_EQ(ask("status capture length"), "500");
    ask("set capture time format bytes");
    // 500 ms = 22050 frames × 4 bytes = 88200.
    EXPECT_EQ(ask("status capture length"), "88200");
    EXPECT_EQ(ask("status capture channels"), "2");
    EXPECT_EQ(ask("status capture bitspersample"), "16");
    EXPECT_EQ(ask("status capture samplespersec"), "44100");
    EXPECT_EQ(ask("status capture mode"), "stopped");

    // A second device records the card while the first plays its take into the mix.
    EXPECT_EQ(ask("open new type waveaudio alias listener"), "2");
    ask("record listener");
    ask("play capture from 0");
    EXPECT_EQ(ask("status capture mode"), "playing");
    waitForMode("capture", "stopped");
    // The time format is still bytes, so the finished playback's position reads 88200.
    EXPECT_EQ(ask("status capture position"), "88200");
    ask("stop listener");
    ask("save capture " + folder.file("take.wav"));
    ask("save listener " + folder.file("heard.wav"));
    const auto take = readWave(folder.file("take.wav"));
    const auto heard = readWave(folder.file("heard.wav"));
    std::size_t start = 0;
    // The pattern's right channel is never 0 (see expectPatternRun), so the first frame with a
    // nonzero right sample is where the playback entered the mix.
    while (start < heard.size() / 2 && heard[2 * start + 1] == 0) {
        ++start;
    }
    ASSERT_GE(heard.size(), 2 * start + take.size());
    // The take reappears unchanged in the listener's recording from that frame.
    EXPECT_TRUE(std::equal(take.begin(), take.end(), heard.begin() + static_cast<std::ptrdiff_t>(2 * start)));
}

TEST_F(WaveAudio, LengthAfterOneSecondOfCardTime) {
    makeService(10.0);
    openCapture("capture");
    const std::uint64_t before = card->clock();
    ask("record capture");
    // Waits, with no deadline, until one second plus one block of card time has passed since just
    // before the record.
    while (card->clock() < before + 44100 + sound::VirtualCard::kBlockFrames) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The card clock read on both sides of the status bounds the length it can report: at least
    // what passed before the ask, less two blocks, and at most what passed by the reply.
    const std::uint64_t asked = card->clock();
    const std::uint64_t ms = std::stoull(ask("status capture length"));
    const std::uint64_t after = card->clock();
    // The capture joined at the first block after the command and holds whole blocks.
    EXPECT_GE(ms, (asked - before - 2 * sound::VirtualCard::kBlockFrames) * 1000 / 44100);
    EXPECT_LE(ms, (after - before) * 1000 / 44100);
    ask("stop capture");

    openCapture("capture");
    // A take bounded by "to 1000" holds exactly 1000 ms, which is 176400 bytes in bytes format.
    ask("record capture to 1000 wait");
    EXPECT_EQ(ask("status capture length"), "1000");
    ask("set capture time format bytes");
    EXPECT_EQ(ask("status capture length"), "176400");
}

TEST_F(WaveAudio, RecordOverwritesFromThePositionAndPauseHoldsIt) {
    makeService(50.0);
    openCapture("c");
    ask("set c time format samples");
    // One full second, 44100 frames.
    ask("record c to 44100 wait");
    ask("seek c to 22050");
    // Recording from 22050 to 30000 overwrites that stretch only. The length stays 44100 because
    // the take already runs past 30000, and the position stops at 30000.
    ask("record c to 30000 wait");
    EXPECT_EQ(ask("status c length"), "44100");
    EXPECT_EQ(ask("status c position"), "30000");
    ask("seek c to end");
    EXPECT_EQ(ask("status c position"), "44100");
    // A range whose start lies past its end, or whose end lies past the take's 44100 frames, is
    // refused.
    EXPECT_EQ(codeOf("play c from 20000 to 10000"), kOutOfRange);
    EXPECT_EQ(codeOf("play c from 0 to 44101"), kOutOfRange);

    // After the seek to end, this records on from frame 44100.
    ask("record c");
    ask("pause c");
    EXPECT_EQ(ask("status c mode"), "paused");
    // A pause takes hold from the card's next block: the block the card was rendering when it came may still land.
    const std::uint64_t paused = card->clock();
    while (card->clock() < paused + 2 * sound::VirtualCard::kBlockFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read only after two more blocks, once any block in flight at the pause has landed; ten
    // further blocks must then leave it unchanged.
    const std::string held = ask("status c length");
    const std::uint64_t clock = card->clock();
    while (card->clock() < clock + 10 * sound::VirtualCard::kBlockFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ask("status c length"), held);
    ask("resume c");
    EXPECT_EQ(ask("status c mode"), "recording");
    ask("stop c");
}

TEST_F(WaveAudio, FailedSaveKeepsTheOlderFileAndTheCapture) {
    makeService(50.0);
    openCapture("c");
    // 1000 ms is 176400 bytes of samples, more than the 32 KiB allowed below, so that save cannot
    // fit.
    ask("record c to 1000 wait");
    const std::string target = folder.file("take.wav");
    testing::writeAll(target, "older take");
    // A folder to save onto, for kSaveIsFolder.
    std::filesystem::create_directory(folder.path() / "folder");

    EXPECT_EQ(codeOf("save c " + folder.file("missing/take.wav")), kSaveFolderMissing);
    EXPECT_EQ(codeOf("save c " + folder.file("folder")), kSaveIsFolder);
    std::int32_t full = 0;
    {
        // While this scope lasts, files the process writes are held to 32 KiB, and the save has to
        // come back as kSaveDiskFull.
        sonabar::testing::FileSizeLimit limit(32 * 1024, sonabar::testing::FileSizeLimit::Signal::IgnoredByTheTest);
        full = codeOf("save c \"" + target + "\"");
    }
    EXPECT_EQ(full, kSaveDiskFull);
    // The older file at the target is left as it was.
    EXPECT_EQ(testing::readAll(target), "older take");
    // Two entries, take.wav and the folder: the failed save left nothing else, and since TMPDIR
    // points here, that includes temporary files.
    EXPECT_EQ(folder.entryCount(), 2u);

    // The capture is still there to be saved elsewhere.
    ask("save c " + folder.file("elsewhere.wav"));
    // 2 × 44100 samples: the full second is still in the capture.
    EXPECT_EQ(readWave(folder.file("elsewhere.wav")).size(), 2u * 44100);
}

TEST_F(WaveAudio, DiskFullWhileRecordingStopsWithWhatItHas) {
    makeService(50.0);
    openCapture("c");
    {
        sonabar::testing::FileSizeLimit limit(100 * 1024, sonabar::testing::FileSizeLimit::Signal::IgnoredByTheTest);
        // An unbounded take under a 100 KiB file limit; the device must stop by itself when it can
        // grow no further.
        ask("record c");
        waitForMode("c", "stopped");
    }
    ask("set c time format bytes");
    const std::uint64_t bytes = std::stoull(ask("status c length"));
    EXPECT_GT(bytes, 0u);
    // What it kept fits within the limit.
    EXPECT_LE(bytes, 100u * 1024);
    ask("save c " + folder.file("partial.wav"));
    // Each 16-bit sample is 2 bytes, so the saved file holds exactly the length reported in bytes.
    EXPECT_EQ(readWave(folder.file("partial.wav")).size() * 2, bytes);
}

// Pause needs a device that plays or records, resume a paused one; elsewhere both fail and change nothing. The
// capture plays 2 s of card time at real speed, far longer than the few commands that look at it.
TEST_F(WaveAudio, PauseAndResumeAreRefusedWhereTheyWouldChangeNothing) {
    makeService(1.0);
    struct Step {
        const char* command;
        std::int32_t code;
        const char* mode;  // after the command
    };
    openCapture("c");
    // Rows run in order on one device. A pause of a paused device succeeds again, while a resume
    // of one that is not paused, or a pause of a stopped one, is refused.
    const Step steps[] = {
        {"pause c", kNotApplicable, "stopped"},  {"resume c", kNotApplicable, "stopped"},
        {"record c", kOk, "recording"},          {"resume c", kNotApplicable, "recording"},
        {"pause c", kOk, "paused"},              {"pause c", kOk, "paused"},
        {"resume c", kOk, "recording"},          {"resume c", kNotApplicable, "recording"},
        {"stop c", kOk, "stopped"},              {"pause c", kNotApplicable, "stopped"},
        {"play c from 0", kOk, "playing"},       {"resume c", kNotApplicable, "playing"},
        {"pause c", kOk, "paused"},              {"resume c", kOk, "playing"},
        {"stop c", kOk, "stopped"},              {"resume c", kNotApplicable, "stopped"},
    };
    ask("set c time format ms");
    // Records a 2 s take first so that play from 0 has something to play; at speed 1 it is still
    // playing while its rows are checked.
    ask("record c to 2000 wait");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        EXPECT_EQ(codeOf(step.command), step.code);
        EXPECT_EQ(ask("status c mode"), step.mode);
    }
    ask("close c");
}

// The spool is a WAVE file in the state folder. Closing a capture that is empty, saved, or not asked to be kept
// removes it; an unsaved one stays whole when the close says `keep`, or when the service ends without a close (as a
// crash leaves it). The details of a recording that stays stay beside it, and go with one that goes.
TEST_F(WaveAudio, AnUnsavedCaptureOutlivesItsDeviceOnlyWhenKept) {
    // Spools go under this folder's sonabar directory; TearDown puts the variable back.
    setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
    const std::filesystem::path spools = folder.path() / "sonabar";
    struct Case {
        const char* what;
        std::vector<std::string> commands;  // "" ends the service without a close
        std::size_t stays;
        sf_count_t frames;  // what the one that stays holds
    };
    const std::string save = "save c \"" + (folder.path() / "take.wav").string() + "\"";
    // At 44100 frames a second, 200 ms = 8820 and 300 ms = 13230; recording on to 400 ms after a
    // save grows the same take to 17640.
    const Case cases[] = {
        {"empty, closed", {"close c"}, 0, 0},
        {"empty, close all", {"close all"}, 0, 0},
        {"empty, kept", {"close c keep"}, 0, 0},
        {"saved, closed", {"record c to 200 wait", save, "close c"}, 0, 0},
        {"saved, close all keep", {"record c to 200 wait", save, "close all keep"}, 0, 0},
        {"unsaved, closed", {"record c to 200 wait", "close c"}, 0, 0},
        {"unsaved, close all", {"record c to 300 wait", "close all"}, 0, 0},
        {"recording, closed", {"record c", "close c"}, 0, 0},
        {"unsaved, closed and kept", {"record c to 200 wait", "close c keep"}, 1, 8820},
        {"unsaved, close all keep", {"record c to 300 wait", "close all keep"}, 1, 13230},
        {"recorded on after its save, kept", {"record c to 200 wait", save, "record c to 400 wait", "close c keep"}, 1,
         17640},
        {"recorded on after its save, closed", {"record c to 200 wait", save, "record c to 400 wait", "close c"}, 0, 0},
        {"unsaved, the service ends", {"record c to 200 wait", ""}, 1, 8820},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty spool folder and a new service.
        std::filesystem::remove_all(spools);
        makeService(50.0);
        openCapture("c");
        // Opening a capture alone creates exactly one entry there.
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator(spools), {}), 1);
        for (const std::string& command : c.commands) {
            if (command.empty()) {
                // Ends the service with the device still open, as a crash would leave it.
                service.reset();
            } else {
                ask(command);
            }
        }
        std::vector<std::filesystem::path> left;
        std::size_t details = 0;
        for (const auto& entry : std::filesystem::directory_iterator(spools)) {
            // A details file is named after its recording plus .about, so dropping the extension
            // must name a file that still exists.
            if (entry.path().extension() == ".about") {
                ++details;
                EXPECT_TRUE(std::filesystem::exists(entry.path().parent_path() / entry.path().stem()))
                    << entry.path() << " tells of a recording that is gone";
            } else {
                left.push_back(entry.path());
            }
        }
        // Both the recordings left and their details files must match the expected count.
        ASSERT_EQ(left.size(), c.stays);
        EXPECT_EQ(details, c.stays);
        for (const auto& kept : left) {
            SF_INFO info{};
            SNDFILE* file = sf_open(kept.c_str(), SFM_READ, &info);
            ASSERT_NE(file, nullptr);
            sf_close(file);
            // Each kept spool opens as WAVE and holds the whole take.
            EXPECT_EQ(info.frames, c.frames);
        }
    }
    // The last service goes before the spool folder is removed, so no device of the last case is
    // still open then.
    service.reset();
    std::filesystem::remove_all(spools);
}

// VmRSS in /proc/self/status is given in kB. substr(6) leaves the number with its padding, which
// stol skips before stopping at the unit; the result is -1 where the line is missing.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

TEST_F(WaveAudio, OneHourCaptureKeepsMemoryFlat) {
    // At speed 4000, an hour of card time takes about 0.9 s of real time.
    makeService(4000.0);
    openCapture("c");
    // A first minute is recorded so that the baseline is taken with a take already under way.
    ask("record c to 60000 wait");
    const long before = residentKiB();
    // Records on to one hour: 3600 s × 176400 bytes = 635040000 bytes.
    ask("record c to 3600000 wait");
    const long after = residentKiB();
    EXPECT_EQ(ask("status c length"), "3600000");
    ask("set c time format bytes");
    EXPECT_EQ(ask("status c length"), "635040000");
    // About 606 MiB of samples may add less than 4 MiB of resident memory, so the take is not kept
    // in memory as a whole.
    EXPECT_LT(after - before, 4 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
    ask("close c");
}

}  // namespace
}  // namespace sonabar::mci
