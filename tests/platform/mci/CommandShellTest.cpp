#include <gtest/gtest.h>
#include <sndfile.h>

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
    EXPECT_EQ(out.str(), "1\n\n\n2000\n\n\n");
    EXPECT_EQ(err.str(), "");
    SF_INFO info{};
    SNDFILE* file = sf_open(take.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, 88200);
    sf_close(file);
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

TEST_F(CommandShell, AllGoodGivesZero) {
    EXPECT_EQ(run({}, "open new type waveaudio alias c\nSLEEP 1\nclose c\n"), 0);
    EXPECT_EQ(out.str(), "1\n\n");
    EXPECT_EQ(run({}, ""), 0);
}

}  // namespace
}  // namespace sonabar::mci
