#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

// The spool file of this process that is still open but has no name any more, if any.
std::vector<std::string> openSpoolFiles() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.find("sonabar-capture-") != std::string::npos) {
            found.push_back(target);
        }
    }
    return found;
}

class CaptureSpoolTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("TMPDIR", folder.path().c_str(), 1); }
    void TearDown() override { unsetenv("TMPDIR"); }
    testing::TempFolder folder;
};

TEST_F(CaptureSpoolTest, IsNamelessOwnerOnlyAndGoesAwayWithTheSpool) {
    auto spool = CaptureSpool::create();
    ASSERT_TRUE(spool);
    EXPECT_EQ(folder.entryCount(), 0u);
    const auto files = openSpoolFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("(deleted)"), std::string::npos);
    struct stat info {};
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == files[0]) {
            ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
        }
    }
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    spool.reset();
    EXPECT_TRUE(openSpoolFiles().empty());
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
}

TEST_F(CaptureSpoolTest, CreationFailsCleanlyWhenTheFolderIsMissing) {
    setenv("TMPDIR", (folder.path() / "missing").c_str(), 1);
    std::string error;
    EXPECT_FALSE(CaptureSpool::create(&error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace sonabar::sound
