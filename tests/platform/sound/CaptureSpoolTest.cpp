#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

// Frames of a WAVE file as libsndfile reads it, or nothing when it cannot open it.
std::optional<sf_count_t> framesIn(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return std::nullopt;
    }
    sf_close(file);
    if (info.samplerate != 44100 || info.channels != 2) {
        return std::nullopt;
    }
    return info.frames;
}

mode_t rightsOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class CaptureSpoolTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1); }
    void TearDown() override { setenv("XDG_STATE_HOME", oldState.c_str(), 1); }
    std::filesystem::path spools() const { return folder.path() / "state" / "sonabar"; }
    testing::TempFolder folder;
    std::string oldState = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
};

TEST_F(CaptureSpoolTest, IsAnOwnerOnlyWaveFileInTheStateFolder) {
    auto spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    EXPECT_EQ(std::filesystem::path(spool->path()).parent_path(), spools());
    EXPECT_EQ(std::filesystem::path(spool->path()).extension(), ".wav");
    EXPECT_EQ(rightsOf(spools().string()), 0700u);
    EXPECT_EQ(rightsOf(spool->path()), 0600u);
    EXPECT_EQ(framesIn(spool->path()), sf_count_t{0});
}

// A state folder left open to others (made by hand, or by a program with a loose umask) holds the user's
// recordings: it is made owner-only again. A folder above it is the user's own business and stays as it is.
TEST_F(CaptureSpoolTest, AStateFolderOpenToOthersIsMadeOwnerOnly) {
    std::filesystem::create_directories(spools());
    ASSERT_EQ(chmod(spools().c_str(), 0777), 0);
    ASSERT_EQ(chmod((folder.path() / "state").c_str(), 0755), 0);
    auto spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    EXPECT_EQ(rightsOf(spools().string()), 0700u);
    EXPECT_EQ(rightsOf((folder.path() / "state").string()), 0755u);
}

// Empty and saved spools leave nothing behind; one with frames no save has covered stays, readable by libsndfile.
TEST_F(CaptureSpoolTest, OnlyAnUnsavedRecordingStaysWhenTheSpoolCloses) {
    std::vector<std::int16_t> frames(2 * 4410, 5);
    struct Case {
        const char* what;
        bool write;
        bool save;
        bool writeAfterSave;
        bool stays;
    };
    const Case cases[] = {
        {"empty", false, false, false, false},
        {"unsaved", true, false, false, true},
        {"saved", true, true, false, false},
        {"recorded more after the save", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto spool = CaptureSpool::create();
        ASSERT_TRUE(spool);
        const std::string path = spool->path();
        if (c.write) {
            ASSERT_TRUE(spool->write(0, frames.data(), 4410));
        }
        if (c.save) {
            spool->markSaved();
        }
        if (c.writeAfterSave) {
            ASSERT_TRUE(spool->write(4410, frames.data(), 4410));
        }
        spool.reset();
        EXPECT_EQ(std::filesystem::exists(path), c.stays);
        if (c.stays) {
            EXPECT_EQ(framesIn(path), sf_count_t{c.writeAfterSave ? 8820 : 4410});
            std::filesystem::remove(path);
        }
    }
}

TEST_F(CaptureSpoolTest, WritesOverAndBeyondAndReadsBack) {
    auto spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    std::vector<std::int16_t> first(2 * 1000, 7);
    std::vector<std::int16_t> second(2 * 500, -3);
    ASSERT_TRUE(spool->write(0, first.data(), 1000));
    ASSERT_TRUE(spool->write(800, second.data(), 500));
    EXPECT_EQ(spool->length(), 1300u);

    std::vector<std::int16_t> back(2 * 2000, 0);
    ASSERT_EQ(spool->read(0, back.data(), 2000), 1300u);
    EXPECT_EQ(back[2 * 799 + 1], 7);
    EXPECT_EQ(back[2 * 800], -3);
    EXPECT_EQ(back[2 * 1299 + 1], -3);
    EXPECT_EQ(spool->read(1300, back.data(), 10), 0u);
    spool->markSaved();
}

// While recording, another program reading the file finds a valid header that counts all but the last second.
TEST_F(CaptureSpoolTest, HeaderIsMadeValidAgainEverySecondWhileRecording) {
    auto spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    std::vector<std::int16_t> block(2 * 441, 9);
    std::uint64_t at = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2300)) {
        ASSERT_TRUE(spool->write(at, block.data(), 441));
        at += 441;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::optional<sf_count_t> seen = framesIn(spool->path());
    ASSERT_TRUE(seen);
    EXPECT_LE(static_cast<std::uint64_t>(*seen), at);
    // Made valid at the latest a second ago. Each write of a hundredth of a second waited at least that long after
    // the one before, however slow the machine was, so the last second holds at most a second of frames and the
    // block being written.
    EXPECT_GE(*seen + 44100 + 441, static_cast<sf_count_t>(at));
    spool->markSaved();
}

TEST_F(CaptureSpoolTest, AKeptRecordingIsReadBackAndLeftInPlace) {
    std::vector<std::int16_t> frames(2 * 3000);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = static_cast<std::int16_t>(i);
    }
    std::string path;
    {
        auto spool = CaptureSpool::create();
        ASSERT_TRUE(spool);
        ASSERT_TRUE(spool->write(0, frames.data(), 3000));
        path = spool->path();
    }
    {
        auto kept = CaptureSpool::openKept(path);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->length(), 3000u);
        std::vector<std::int16_t> back(2 * 3000);
        ASSERT_EQ(kept->read(0, back.data(), 3000), 3000u);
        EXPECT_EQ(back, frames);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    testing::writeAll(folder.file("noise.wav"), "not a wave file");
    std::string error;
    EXPECT_FALSE(CaptureSpool::openKept(folder.file("noise.wav"), &error));
    EXPECT_NE(error.find("noise.wav"), std::string::npos);
}

// A recording without a song past 4 GiB (6.8 hours): the file becomes RF64 and keeps every frame, for libsndfile and
// for a kept recording's reader. Below that it is a plain 16-bit WAVE file. The frames past 4 GiB are written after
// a hole, so that the file takes a few kilobytes of disk.
TEST_F(CaptureSpoolTest, PastFourGibibytesASixteenBitSpoolBecomesRf64AndKeepsEveryFrame) {
    std::vector<std::int16_t> frames(2 * 1000);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i] = static_cast<std::int16_t>(i * 31 - 20000);
    }
    auto spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    const std::string path = spool->path();
    ASSERT_TRUE(spool->write(0, frames.data(), 1000));
    spool.reset();  // closed unsaved, with its final header
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.frames, 1000);
    std::filesystem::remove(path);

    // 2^30 frames of 4 bytes are 4 GiB of samples: the last 1000 frames lie beyond what 32-bit sizes count.
    const std::uint64_t far = (std::uint64_t{1} << 30) + 5000;
    spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    const std::string bigPath = spool->path();
    ASSERT_TRUE(spool->write(0, frames.data(), 1000));
    ASSERT_TRUE(spool->write(far, frames.data(), 1000)) << "the file system holds no file past 4 GiB";
    EXPECT_EQ(spool->length(), far + 1000);
    spool.reset();

    info = {};
    file = sf_open(bigPath.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(static_cast<std::uint64_t>(info.frames), far + 1000);
    std::vector<std::int16_t> back(2 * 1000);
    ASSERT_EQ(sf_seek(file, static_cast<sf_count_t>(far), SEEK_SET), static_cast<sf_count_t>(far));
    EXPECT_EQ(sf_readf_short(file, back.data(), 1000), 1000);
    EXPECT_EQ(back, frames);
    sf_close(file);

    {
        auto kept = CaptureSpool::openKept(bigPath);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->length(), far + 1000);
        std::fill(back.begin(), back.end(), 0);
        ASSERT_EQ(kept->read(far, back.data(), 1000), 1000u);
        EXPECT_EQ(back, frames);
    }
    std::filesystem::remove(bigPath);
}

TEST_F(CaptureSpoolTest, CreationFailsCleanlyWhenTheFolderCannotBeMade) {
    testing::writeAll(folder.file("a-file"), "x");
    setenv("XDG_STATE_HOME", folder.file("a-file").c_str(), 1);
    std::string error;
    EXPECT_FALSE(CaptureSpool::create(&error));
    EXPECT_NE(error.find("a-file"), std::string::npos) << error;
}

}  // namespace
}  // namespace sonabar::sound
