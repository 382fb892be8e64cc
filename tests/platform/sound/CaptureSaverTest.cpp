#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include "FileSizeLimit.h"
#include "platform/sound/TestSupport.h"
#include "platform/sound/CaptureSaver.h"

#include "FileRights.h"

namespace sonabar::sound {
namespace {

using testing::patternLeft;
using testing::patternRight;

std::unique_ptr<CaptureSpool> patternSpool(std::size_t frames) {
    auto spool = CaptureSpool::create();
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = patternLeft(i);
        samples[2 * i + 1] = patternRight(i);
    }
    spool->write(0, samples.data(), frames);
    return spool;
}

// Reads the file back and checks format and every sample.
void expectPatternFile(const std::string& path, std::size_t frames, int majorFormat) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, majorFormat | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    ASSERT_EQ(info.frames, static_cast<sf_count_t>(frames));
    std::vector<std::int16_t> samples(frames * 2);
    ASSERT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(samples[2 * i], patternLeft(i)) << i;
        ASSERT_EQ(samples[2 * i + 1], patternRight(i)) << i;
    }
}

TEST(CaptureSaver, WritesPlainWaveAndRf64AboveTheLimit) {
    testing::TempFolder folder;
    auto spool = patternSpool(100000);
    ASSERT_EQ(saveWave(*spool, folder.file("plain.wav")), SaveError::None);
    expectPatternFile(folder.file("plain.wav"), 100000, SF_FORMAT_WAV);
    // The limit lowered so that a small capture stands for one beyond 4 GiB.
    ASSERT_EQ(saveWave(*spool, folder.file("big.wav"), nullptr, 100000 * 4 - 1), SaveError::None);
    expectPatternFile(folder.file("big.wav"), 100000, SF_FORMAT_RF64);
    EXPECT_EQ(folder.entryCount(), 2u);  // no temporary files left beside them
}

TEST(CaptureSaver, EmptyCaptureGivesAValidEmptyFile) {
    testing::TempFolder folder;
    auto spool = CaptureSpool::create();
    ASSERT_EQ(saveWave(*spool, folder.file("empty.wav")), SaveError::None);
    expectPatternFile(folder.file("empty.wav"), 0, SF_FORMAT_WAV);
}

TEST(CaptureSaver, ReplacesAnOlderFileOnlyWhenComplete) {
    testing::TempFolder folder;
    auto spool = patternSpool(50000);
    const std::string target = folder.file("take.wav");
    testing::writeAll(target, "older take");
    ASSERT_EQ(saveWave(*spool, target), SaveError::None);
    expectPatternFile(target, 50000, SF_FORMAT_WAV);
}

TEST(CaptureSaver, ANameAsLongAsTheFileSystemAllowsIsSaved) {
    // The unfinished file's name, the target's with the writer's process and a few letters added, is cut to fit.
    testing::TempFolder folder;
    auto spool = patternSpool(1000);
    const std::string target = folder.file(std::string(255 - 4, 'n') + ".wav");
    ASSERT_EQ(saveWave(*spool, target), SaveError::None);
    expectPatternFile(target, 1000, SF_FORMAT_WAV);
    EXPECT_EQ(folder.entryCount(), 1u);
}

TEST(CaptureSaver, FailuresLeaveTheOlderFileAndNoLitter) {
    testing::TempFolder folder;
    auto spool = patternSpool(50000);
    std::filesystem::create_directory(folder.path() / "folder");
    testing::writeAll(folder.file("folder/inside"), "x");

    struct Case {
        std::string path;
        SaveError expected;
    };
    const Case cases[] = {
        {folder.file("missing/take.wav"), SaveError::FolderMissing},
        {folder.file("folder"), SaveError::IsFolder},
        {folder.file("folder/"), SaveError::IsFolder},
        {"", SaveError::FolderMissing},
    };
    for (const Case& c : cases) {
        std::string detail;
        EXPECT_EQ(saveWave(*spool, c.path, &detail), c.expected) << c.path;
        EXPECT_FALSE(detail.empty()) << c.path;
    }
    EXPECT_EQ(testing::readAll(folder.file("folder/inside")), "x");
    EXPECT_EQ(folder.entryCount(), 1u);
}

TEST(CaptureSaver, DiskFullKeepsTheOlderFile) {
    testing::TempFolder folder;
    auto spool = patternSpool(100000);  // 400000 bytes
    const std::string target = folder.file("take.wav");
    testing::writeAll(target, "older take");

    // A file size limit makes writes fail as on a full disk.
    SaveError result = SaveError::None;
    {
        sonabar::testing::FileSizeLimit limit(64 * 1024, sonabar::testing::FileSizeLimit::Signal::IgnoredByTheTest);
        result = saveWave(*spool, target);
    }

    EXPECT_EQ(result, SaveError::DiskFull);
    EXPECT_EQ(testing::readAll(target), "older take");
    EXPECT_EQ(folder.entryCount(), 1u);
}

TEST(CaptureSaver, NoRightToWrite) {
    testing::TempFolder folder;
    sonabar::testing::WithoutFileRights asAnyUser;
    auto spool = patternSpool(1000);
    std::filesystem::create_directory(folder.path() / "locked");
    std::filesystem::permissions(folder.path() / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(saveWave(*spool, folder.file("locked/take.wav")), SaveError::NoPermission);
    std::filesystem::permissions(folder.path() / "locked", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace sonabar::sound
