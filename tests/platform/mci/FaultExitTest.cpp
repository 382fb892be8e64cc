// A normal exit of a process that used the media service leaves no half-written file behind; a recording still
// running is kept whole in the state folder as an unsaved recording, and nothing else is.
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/mci/FaultSupport.h"

namespace sonabar::mci {
namespace {

using testing::namesIn;

constexpr char kFolderVariable[] = "SONABAR_TEST_EXIT_FOLDER";

[[noreturn]] void recordSaveAndExit(const std::string& place) {
    setenv("XDG_STATE_HOME", (place + "/state").c_str(), 1);
    const std::string commands[] = {
        "open new type waveaudio alias capture",
        "record capture to 300 wait",
        "save capture \"" + place + "/take.wav\"",
        "record capture",
    };
    for (const std::string& command : commands) {
        if (const std::int32_t code = sendString(command.c_str(), nullptr, 0, 0); code != kOk) {
            std::fprintf(stderr, "%s: %s\n", command.c_str(), errorText(code).c_str());
            std::exit(1);
        }
    }
    // The recording after the save runs on for a while before the process ends.
    usleep(300 * 1000);
    std::exit(0);
}

TEST(ProcessExit, LeavesTheSavedFileAndTheUnsavedRecordingBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exiting process runs this test again from its start: it takes the folder from the environment instead
    // of making one of its own that nobody would remove.
    std::optional<sonabar::testing::TempFolder> own;
    std::string place;
    if (const char* given = std::getenv(kFolderVariable)) {
        place = given;
    } else {
        own.emplace();
        place = own->path().string();
        setenv(kFolderVariable, place.c_str(), 1);
    }
    EXPECT_EXIT(recordSaveAndExit(place), ::testing::ExitedWithCode(0), "");
    unsetenv(kFolderVariable);
    EXPECT_EQ(namesIn(place), (std::vector<std::string>{"state", "take.wav"}));
    EXPECT_EQ(testing::readWave(place + "/take.wav").samples.size(), 2u * 13230);
    // The recording, and beside it the details of when it started and which song it holds.
    const std::vector<std::string> kept = namesIn(place + "/state/sonabar");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1], kept[0] + ".about");
    const testing::Wave recording = testing::readWave(place + "/state/sonabar/" + kept[0]);
    EXPECT_TRUE(recording.opened);
    // The recording after the save, which ran on until the exit: more than the saved part.
    EXPECT_GT(recording.samples.size(), 2u * 13230);
}

}  // namespace
}  // namespace sonabar::mci
