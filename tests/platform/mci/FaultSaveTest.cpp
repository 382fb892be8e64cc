// Saves that cannot be done: each ends in an error with a text, keeps an older file as it was, leaves no
// half-written file, and keeps the capture in the device to be saved elsewhere.
#include <signal.h>
#include <sys/resource.h>

#include "FileSizeLimit.h"
#include "platform/mci/FaultSupport.h"

namespace sonabar::mci {
namespace {

using sonabar::testing::readAll;
using sonabar::testing::writeAll;
using testing::namesIn;
using testing::WithoutFileRights;

// Adds nothing to FaultTest: each test gets a service on its own virtual card, with the state
// folder inside the test's temporary folder.
class SaveFault : public testing::FaultTest {};

// None means the name alone must make the save fail; the other two set up something around the
// send that makes it fail.
enum class Obstacle { None, ReadOnlyFolder, FileSizeLimit };

struct SaveCase {
    const char* what;
    std::string name;  // inside a folder that holds an older take.wav and a folder dir
    Obstacle obstacle;
    // The error code the refused save must return.
    std::int32_t code;
};

TEST_F(SaveFault, RefusedSaveKeepsTheOlderFileAndTheCapture) {
    const SaveCase cases[] = {
        {"read-only folder", "take.wav", Obstacle::ReadOnlyFolder, kSaveNoPermission},
        {"name of a folder", "dir", Obstacle::None, kSaveIsFolder},
        {"name of a folder, with a slash", "dir/", Obstacle::None, kSaveIsFolder},
        {"missing folder", "missing/take.wav", Obstacle::None, kSaveFolderMissing},
        {"300 characters", std::string(296, 'n') + ".wav", Obstacle::None, kSaveNameTooLong},
        {"file size limit hit mid-write", "take.wav", Obstacle::FileSizeLimit, kSaveDiskFull},
    };
    makeService();
    // 1000 ms of 16-bit stereo at 44100 Hz is 44100 × 4 = 176400 bytes, which the assert pins
    // before any case runs.
    recordAndStop(1000);
    const std::uint64_t bytes = lengthInBytes();
    ASSERT_EQ(bytes, 176400u);

    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path place = folder.path() / "place";
        std::filesystem::create_directories(place / "dir");
        writeAll((place / "take.wav").string(), "older take");
        const std::string command = "save capture \"" + (place / c.name).string() + "\"";

        std::int32_t code = kOk;
        if (c.obstacle == Obstacle::ReadOnlyFolder) {
            // Taking away the owner's write right means no file can be created in the folder.
            // WithoutFileRights lives only inside this block, so the rights come back before the
            // checks.
            std::filesystem::permissions(place, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove);
            WithoutFileRights rights;
            code = send(command);
        } else if (c.obstacle == Obstacle::FileSizeLimit) {
            // 64 KiB is far below the 176400-byte capture, so the write runs into the limit
            // partway through. The limit ends with the block.
            sonabar::testing::FileSizeLimit limit(64 * 1024,
                                                  sonabar::testing::FileSizeLimit::Signal::LeftToTheProgram);
            code = send(command);
        } else {
            code = send(command);
        }
        // Write rights are given back before the checks and before remove_all, which cannot delete
        // entries from a folder it may not write to.
        std::filesystem::permissions(place, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);

        EXPECT_EQ(code, c.code) << errorText(code);
        EXPECT_NE(errorText(code).find("not saved"), std::string::npos) << errorText(code);
        EXPECT_EQ(readAll((place / "take.wav").string()), "older take");
        // Only the two names set up by the loop may remain, so no half-written or temporary file
        // is left behind.
        EXPECT_EQ(namesIn(place), (std::vector<std::string>{"dir", "take.wav"}));
        EXPECT_TRUE(std::filesystem::is_empty(place / "dir"));
        // The capture is still stopped, still 176400 bytes long, and saves in full to another
        // place.
        expectSavedElsewhere(bytes);
        std::filesystem::remove_all(place);
    }
}

TEST_F(SaveFault, AQuoteStandsInANameOnlyQuotedAndDoubled) {
    makeService();
    recordAndStop(200);
    const std::string place = folder.path().string();
    // A bare quote inside a quoted name, or any quote in an unquoted name, is refused, and this
    // holds for open as well as save.
    const std::pair<std::string, std::int32_t> refused[] = {
        {"save capture \"" + place + "/a\"b.wav\"", kUnbalancedQuote},
        {"save capture " + place + "/a\"b.wav", kQuoteInName},
        {"save capture " + place + "/ab.wav\"", kQuoteInName},
        {"open " + place + "/so\"ng.mid type sequencer alias midi", kQuoteInName},
    };
    for (const auto& [command, expected] : refused) {
        const std::int32_t code = send(command);
        EXPECT_EQ(code, expected) << command;
        EXPECT_FALSE(errorText(code).empty());
    }
    // None of the refused commands created a file; "state" is the fixture's own folder.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"state"});
    // Quoted with its quote doubled, the name is the file's, as are a line break, ESC and bytes that are not UTF-8.
    const std::string odd = "a\"b\nc\x1b\xff\xfe.wav";
    // Inside quotes, a doubled quote stands for one quote in the name.
    EXPECT_EQ(send("save capture \"" + place + "/a\"\"b\nc\x1b\xff\xfe.wav\""), kOk);
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{odd, "state"}));
    // 200 ms at 44100 Hz is 8820 frames, and two channels make 17640 samples.
    EXPECT_EQ(testing::readWave(folder.file(odd)).samples.size(), 2u * 8820);
    expectSavedElsewhere(200 * 4 * 441 / 10);
}

TEST_F(SaveFault, LongestNameTheFileSystemTakesIsSavedOverAnOlderFile) {
    makeService();
    recordAndStop(200);
    // Each name is length − 4 'n' characters plus ".wav", so the full names are 248 and 255
    // characters long.
    for (const std::size_t length : {248u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const std::string target = folder.file(name);
        writeAll(target, "older take");
        EXPECT_EQ(send("save capture \"" + target + "\""), kOk) << length;
        EXPECT_EQ(testing::readWave(target).samples.size(), 2u * 8820) << length;
        EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{name, "state"}));
        std::filesystem::remove(target);
    }
}

}  // namespace
}  // namespace sonabar::mci
