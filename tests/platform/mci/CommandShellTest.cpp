#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <sstream>

#include "platform/mci/CommandShell.h"
#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/TestSupport.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci {
namespace {

class CommandShell : public ::testing::Test {
protected:
    int run(const std::vector<std::string>& commands, const std::string& input = "") {
        std::istringstream in(input);
        out.str("");
        err.str("");
        return runShell(commands, in, out, err, [this](const std::string& command, std::string& reply) {
            return service.send(command, reply);
        });
    }
    MediaService service{std::make_shared<sound::VirtualCard>(50.0)};
    std::ostringstream out;
    std::ostringstream err;
    testing::TempFolder folder;
};

TEST_F(CommandShell, RunsTheExampleFromArguments) {
    const std::string take = folder.file("take.wav");
    ASSERT_EQ(run({"open new type waveaudio alias c", "set c time format ms", "record c to 2000 wait",
                   "status c length", "save c \"" + take + "\"", "close c"}),
              0)
        << err.str();
    // The save replies with what it wrote: two seconds of the idle virtual card are silence.
    EXPECT_EQ(out.str(), "1\n\n\n2000\nloudness too low to measure, silent, no sample clipped\n\n");
    EXPECT_EQ(err.str(), "");
    SF_INFO info{};
    SNDFILE* file = sf_open(take.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, 88200);
    sf_close(file);
}

TEST_F(CommandShell, ADamagedSongIsSaidInPlainWords) {
    const std::string song = folder.file("x.mid");
    std::ofstream(song, std::ios::binary) << "RIFF this is no song at all, but it is named like one";
    EXPECT_EQ(run({"open \"" + song + "\" type sequencer alias m"}), 1);
    EXPECT_EQ(err.str(), "error " + std::to_string(kBadFileContents) +
                             ": The file's contents are not in a form this device can play (not a Standard MIDI File: "
                             "it does not start with MThd).\n");
    // The next failure has no such detail to give.
    EXPECT_EQ(run({"status m mode"}), 1);
    EXPECT_EQ(err.str(), "error " + std::to_string(kUnknownDevice) + ": " + errorText(kUnknownDevice) + "\n");
}

TEST_F(CommandShell, ReadsLinesGoesOnAfterErrorsAndSleeps) {
    const std::string script =
        "# a comment\n"
        "\n"
        "open new type waveaudio alias c\r\n"
        "   # indented comment\n"
        "status c\n"
        "sleep 20\n"
        "status c mode\n"
        "sleep soon\n";
    EXPECT_EQ(run({}, script), 1);
    EXPECT_EQ(out.str(), "1\nstopped\n");
    EXPECT_EQ(err.str(), "error " + std::to_string(kMissingParameter) + ": " + errorText(kMissingParameter) +
                             "\nerror: sleep needs one whole number of milliseconds\n");
}

// Any name a file system allows can be typed: quoted, its quotes doubled, a line break inside the quotes going on
// with the next line. An error that quotes such a name stays on one line.
TEST_F(CommandShell, TakesAnyNameAndKeepsEachErrorOnOneLine) {
    const std::string name = "a \"b\"\nc\x1b\xff\xfe.wav";
    const std::string script = "open new type waveaudio alias c\n"
                               "record c to 100 wait\n"
                               "save c \"" + folder.file("a \"\"b\"\"\nc\x1b\xff\xfe.wav") + "\"\n"
                               "set c input \"no\nsuch\x1bsource\"\n";
    EXPECT_EQ(run({}, script), 1);
    EXPECT_TRUE(std::ifstream(folder.file(name)).good()) << err.str();
    // The virtual card records nothing but its own mix, so it refuses any other source, and says so on one line.
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos) << err.str();
}

TEST_F(CommandShell, AllGoodGivesZero) {
    EXPECT_EQ(run({}, "open new type waveaudio alias c\nSLEEP 1\nclose c\n"), 0);
    EXPECT_EQ(out.str(), "1\n\n");
    EXPECT_EQ(run({}, ""), 0);
}

}  // namespace
}  // namespace sonabar::mci
