// Recordings that meet trouble: a song that is gone by the time it is recorded, a spool folder that cannot be
// written, a file size limit and a full disk while recording. The capture goes on or stops cleanly with what it
// has, and it can always be saved elsewhere.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <fstream>

#include "FileSizeLimit.h"
#include "platform/mci/FaultSupport.h"
#include "platform/midi/SmfBuilder.h"

namespace sonabar::mci {
namespace {

using testing::namesIn;
using testing::WithoutFileRights;

class RecordFault : public testing::FaultTest {
protected:
    // A two-second song of one note, as the open dialog would have chosen it.
    std::string writeSong(const std::string& name) {
        namespace smf = sonabar::midi::testing;
        const smf::Bytes bytes =
            smf::smf(0, 96, {smf::TrackBody().event(0, {0x90, 60, 100}).event(384, {0x80, 60, 0}).end()});
        const std::string path = folder.file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // The window's start of a recording with a song; returns the song's open result.
    std::int32_t recordWithSong(const std::string& song) {
        openCapture();
        const std::int32_t code = send("open \"" + song + "\" type sequencer alias midi");
        send("play midi");
        EXPECT_EQ(send("record capture"), kOk);
        return code;
    }
};

// The card plays a pattern whose frames each say which one they are (left counts up with wrap-around, right runs
// 1..1000): a capture that lost, doubled or spoilt a frame breaks the count.
void expectConsecutivePattern(const std::vector<std::int16_t>& samples) {
    ASSERT_GE(samples.size(), 4u);
    std::size_t wrong = 0;
    for (std::size_t i = 2; i + 1 < samples.size(); i += 2) {
        const bool leftFollows = static_cast<std::int16_t>(samples[i - 2] + 1) == samples[i];
        const bool rightFollows = samples[i + 1] == samples[i - 1] % 1000 + 1;
        if (!leftFollows || !rightFollows) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(RecordFault, SongGoneOrSpoiltBeforeRecordingDoesNotHoldBackTheCapture) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& path);
        std::int32_t code;
    };
    const Case cases[] = {
        {"deleted", [](const std::string& path) { std::filesystem::remove(path); }, kFileNotFound},
        {"replaced by a folder",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         kFileNotFound},
        {"cut to nothing", [](const std::string& path) { std::filesystem::resize_file(path, 0); }, kBadFileContents},
        {"cut in the middle", [](const std::string& path) { std::filesystem::resize_file(path, 20); },
         kBadFileContents},
    };
    // Slow enough that the commands between the two records take less than 300 ms of card time, also in a build
    // under ThreadSanitizer.
    makeService(5.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string song = writeSong("song.mid");
        c.spoil(song);
        const std::int32_t code = recordWithSong(song);
        EXPECT_EQ(code, c.code) << errorText(code);
        EXPECT_FALSE(errorText(code).empty());
        EXPECT_EQ(send("status midi length"), kUnknownDevice);
        EXPECT_EQ(ask("status capture mode"), "recording");
        ask("record capture to 300 wait");
        ask("stop capture");
        expectSavedElsewhere(300 * 4 * 441 / 10);
        std::filesystem::remove_all(song);
    }
}

TEST_F(RecordFault, SongDeletedAfterOpeningStillPlaysIntoTheCapture) {
    makeService();
    const std::string song = writeSong("song.mid");
    openCapture();
    ask("open \"" + song + "\" type sequencer alias midi");
    std::filesystem::remove(song);
    ask("play midi");
    ask("record capture to 500 wait");
    EXPECT_EQ(ask("status midi mode"), "playing");
    ask("stop capture");
    ask("stop midi");
    const std::vector<std::int16_t> samples = [&] {
        ask("save capture \"" + folder.file("song.wav") + "\"");
        return testing::readWave(folder.file("song.wav")).samples;
    }();
    ASSERT_EQ(samples.size(), 2u * 22050);
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }))
        << "the song's note is not in the capture";
}

TEST_F(RecordFault, SpoolFolderThatCannotBeWrittenRefusesTheNewCaptureWithAText) {
    makeService();
    const std::string readOnly = folder.file("read-only");
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    sonabar::testing::writeAll(folder.file("a-file"), "x");
    const std::pair<const char*, std::string> places[] = {
        {"read-only", readOnly},
        {"a file", folder.file("a-file")},
    };
    for (const auto& [what, place] : places) {
        SCOPED_TRACE(what);
        setenv("XDG_STATE_HOME", place.c_str(), 1);
        std::int32_t code = kOk;
        {
            WithoutFileRights rights;
            ask("close all");
            code = send("open new type waveaudio alias capture");
        }
        EXPECT_EQ(code, kSpoolFailed);
        EXPECT_NE(errorText(code).find("temporary file"), std::string::npos);
        // What the window sends next fails with its own code and nothing else happens.
        EXPECT_EQ(send("record capture"), kUnknownDevice);
    }
    EXPECT_TRUE(std::filesystem::is_empty(readOnly));
    setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
}

TEST_F(RecordFault, SpoolFolderLockedOrRemovedAfterOpeningDoesNotStopTheRecording) {
    // Slow enough that the second record comes within 400 ms of card time of the first, also under ThreadSanitizer.
    makeService(5.0);
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "locked");
        std::filesystem::create_directories(spoolFolder());
        openCapture();
        if (remove) {
            std::filesystem::remove_all(spoolFolder());
        } else {
            std::filesystem::permissions(spoolFolder(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove);
        }
        {
            WithoutFileRights rights;
            EXPECT_EQ(send("record capture"), kOk);
            ask("record capture to 400 wait");
        }
        ask("stop capture");
        expectSavedElsewhere(400 * 4 * 441 / 10);
        std::error_code ignored;
        std::filesystem::permissions(spoolFolder(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
}

TEST_F(RecordFault, FileSizeLimitWhileRecordingStopsTheCaptureWithWhatItHas) {
    makeService();
    auto pattern = std::make_shared<sonabar::testing::PatternSource>();
    card->addSource(pattern);
    openCapture();
    {
        sonabar::testing::FileSizeLimit limit(100 * 1024, sonabar::testing::FileSizeLimit::Signal::LeftToTheProgram);
        ask("record capture");
        waitForMode("stopped");
    }
    card->removeSource(pattern);

    const std::uint64_t bytes = lengthInBytes();
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, 100u * 1024);
    EXPECT_EQ(bytes % 4, 0u);
    ask("save capture \"" + folder.file("partial.wav") + "\"");
    const std::vector<std::int16_t> samples = testing::readWave(folder.file("partial.wav")).samples;
    EXPECT_EQ(samples.size() * 2, bytes);
    expectConsecutivePattern(samples);
}

// Mounts a small tmpfs on `where` in a mount namespace of this thread's own, so that it is gone when the thread
// leaves it or the process ends. False where the system does not allow it (no root).
bool mountSmallDisk(const std::string& where, std::size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes);
    return mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST_F(RecordFault, DiskFillingUpWhileRecordingStopsCleanlyAndTheCaptureSavesOnAnotherDisk) {
    // The spool folder becomes a disk of its own, 256 KiB, filled while recording.
    if (!mountSmallDisk(spoolFolder().string(), 256 * 1024)) {
        GTEST_SKIP() << "this system does not let the test mount a small tmpfs (needs root)";
    }
    struct Unmount {
        std::string where;
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{spoolFolder().string()};
    makeService();
    auto pattern = std::make_shared<sonabar::testing::PatternSource>();
    card->addSource(pattern);
    openCapture();
    ask("record capture");
    waitForMode("stopped");
    card->removeSource(pattern);

    const std::uint64_t bytes = lengthInBytes();
    EXPECT_GT(bytes, 128u * 1024);
    EXPECT_LE(bytes, 256u * 1024);
    // Saving on the full disk fails and leaves nothing there but the recording itself.
    const std::vector<std::string> before = namesIn(spoolFolder());
    const std::int32_t full = send("save capture \"" + (spoolFolder() / "take.wav").string() + "\"");
    EXPECT_EQ(full, kSaveDiskFull) << errorText(full);
    EXPECT_EQ(namesIn(spoolFolder()), before);
    // Another disk takes all of it, unspoilt.
    ask("save capture \"" + folder.file("take.wav") + "\"");
    const std::vector<std::int16_t> samples = testing::readWave(folder.file("take.wav")).samples;
    EXPECT_EQ(samples.size() * 2, bytes);
    expectConsecutivePattern(samples);
    ask("close all");
}

// `record` on a state disk with no room left answers the error, naming the folder, instead of OK followed by a
// recording that stops at once; once there is room again, it records.
TEST_F(RecordFault, RecordOnAFullStateDiskAnswersTheErrorAndRecordsOnceThereIsRoom) {
    if (!mountSmallDisk(spoolFolder().string(), 256 * 1024)) {
        GTEST_SKIP() << "this system does not let the test mount a small tmpfs (needs root)";
    }
    struct Unmount {
        std::string where;
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{spoolFolder().string()};
    makeService();
    openCapture();
    // The disk fills up after the capture was opened, as when another program writes there meanwhile.
    const std::string filler = (spoolFolder() / "filler").string();
    {
        std::FILE* file = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
        }
        std::fclose(file);
    }
    std::string reply;
    const std::int32_t code = send("record capture", &reply);
    EXPECT_EQ(code, kSpoolFailed);
    const std::string text = errorTextWithDetail(code);
    EXPECT_NE(text.find("no room"), std::string::npos) << text;
    EXPECT_NE(text.find(spoolFolder().string()), std::string::npos) << text;
    EXPECT_EQ(ask("status capture mode"), "stopped");
    EXPECT_EQ(lengthInBytes(), 0u);

    std::filesystem::remove(filler);
    ask("record capture to 200 wait");
    EXPECT_EQ(lengthInBytes(), 200u * 4 * 441 / 10);
    ask("close all");
}

}  // namespace
}  // namespace sonabar::mci
