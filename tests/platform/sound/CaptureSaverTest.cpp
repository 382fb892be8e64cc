#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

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

// Saving over a file keeps what the user made of it, as an editor does: its rights (a private take stays private,
// a shared one shared), and a symbolic link stays a link whose target gets the recording, in the target's folder.
TEST(CaptureSaver, SavingOverAFileKeepsItsRightsAndWritesThroughALink) {
    testing::TempFolder folder;
    auto spool = patternSpool(20000);
    const mode_t before = umask(022);
    for (const mode_t rights : {mode_t(0600), mode_t(0640), mode_t(0664)}) {
        const std::string target = folder.file("take.wav");
        testing::writeAll(target, "older take");
        ASSERT_EQ(chmod(target.c_str(), rights), 0);
        ASSERT_EQ(saveWave(*spool, target), SaveError::None);
        struct stat saved {};
        ASSERT_EQ(stat(target.c_str(), &saved), 0);
        EXPECT_EQ(saved.st_mode & 0777, rights) << std::oct << rights;
        expectPatternFile(target, 20000, SF_FORMAT_WAV);
    }
    umask(before);

    // A link to a file in another folder, by a relative name, and a link to a file not there yet.
    std::filesystem::create_directory(folder.path() / "takes");
    const std::string real = folder.file("takes/real.wav");
    testing::writeAll(real, "older take");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    std::filesystem::create_symlink("takes/real.wav", folder.path() / "link.wav");
    std::filesystem::create_symlink(folder.path() / "takes" / "new.wav", folder.path() / "dangling.wav");
    for (const auto& [link, file] : {std::pair{folder.file("link.wav"), real},
                                     std::pair{folder.file("dangling.wav"), folder.file("takes/new.wav")}}) {
        SCOPED_TRACE(link);
        ASSERT_EQ(saveWave(*spool, link), SaveError::None);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::canonical(link), std::filesystem::canonical(file));
        expectPatternFile(file, 20000, SF_FORMAT_WAV);
    }
    struct stat real_ {};
    ASSERT_EQ(stat(real.c_str(), &real_), 0);
    EXPECT_EQ(real_.st_mode & 0777, 0600u);
    // Nothing was left beside the links or the targets.
    EXPECT_EQ(folder.entryCount(), 4u);  // take.wav, takes, link.wav, dangling.wav
    std::size_t inTakes = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path() / "takes")) {
        ++inTakes;
    }
    EXPECT_EQ(inTakes, 2u);

    // Links in a circle are refused, and nothing is written.
    std::filesystem::create_symlink("b.wav", folder.path() / "a.wav");
    std::filesystem::create_symlink("a.wav", folder.path() / "b.wav");
    std::string detail;
    EXPECT_NE(saveWave(*spool, folder.file("a.wav"), &detail), SaveError::None);
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(folder.entryCount(), 6u);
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
