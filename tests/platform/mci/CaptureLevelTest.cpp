// The capture device's level: its words in `set` and `status`, the service's default for new devices, and the
// save's reply that says what was written.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/TestSupport.h"
#include "platform/sound/VirtualCard.h"
#include "settings/Settings.h"

namespace sonabar::mci {
namespace {

class CaptureLevel : public ::testing::Test {
protected:
    std::string ask(const std::string& command) {
        std::string reply;
        const std::int32_t code = service.send(command, reply);
        EXPECT_EQ(code, kOk) << command << ": " << errorText(code);
        return reply;
    }
    std::int32_t codeOf(const std::string& command) {
        std::string reply;
        return service.send(command, reply);
    }
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (state.path() / "config").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    }
    std::string stateHome = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
    std::string configHome = std::getenv("XDG_CONFIG_HOME") != nullptr ? std::getenv("XDG_CONFIG_HOME") : "";
    testing::TempFolder state;
    testing::TempFolder folder;
    MediaService service{std::make_shared<sound::VirtualCard>(50.0)};
};

TEST_F(CaptureLevel, WordsSetAndShowTheLevel) {
    ask("open new type waveaudio alias capture");
    EXPECT_EQ(ask("status capture level"), "as played");
    struct Case {
        const char* command;
        std::int32_t code;
        const char* level;  // what status says afterwards
    };
    const Case cases[] = {
        {"set capture level loudness -16", kOk, "loudness -16"},
        {"set capture level peak", kOk, "peak"},
        {"set capture level loudness -23.5", kOk, "loudness -23.5"},
        {"SET CAPTURE LEVEL AS PLAYED", kOk, "as played"},
        {"set capture level loudness -10", kOk, "loudness -10"},
        {"set capture level loudness -35", kBadLevel, "loudness -10"},
        {"set capture level loudness -5", kBadLevel, "loudness -10"},
        {"set capture level loudness high", kBadLevel, "loudness -10"},
        {"set capture level loudness", kMissingValue, "loudness -10"},
        {"set capture level loud", kUnknownKeyword, "loudness -10"},
        {"set capture level peak level as played", kConflictingKeywords, "loudness -10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(codeOf(c.command), c.code) << errorText(codeOf(c.command));
        EXPECT_EQ(ask("status capture level"), c.level);
    }
    // The level of the settings its owner hands the service (read from this test's own file, in its state folder)
    // counts for a device that no command set a level for, one already open included, until a command sets one.
    settings::Settings stored = settings::loadFile();
    stored.level = {sound::LevelMode::Loudness, -20};
    ASSERT_EQ(settings::save(stored), "");
    ask("close all");
    ask("open new type waveaudio alias capture");
    EXPECT_EQ(ask("status capture level"), "as played") << "the service read the file itself";
    service.useSettings(ServiceSettings::load());
    EXPECT_EQ(ask("status capture level"), "loudness -20");
    ask("close all");
    ask("open new type waveaudio alias capture");
    EXPECT_EQ(ask("status capture level"), "loudness -20");
    ask("set capture level peak");
    stored.level = {};
    ASSERT_EQ(settings::save(stored), "");
    service.useSettings(ServiceSettings::load());
    EXPECT_EQ(ask("status capture level"), "peak");
}

// Half a second of the idle virtual card is silence, too short to have a loudness; the reply says so rather than
// a number, and the file is saved all the same.
TEST_F(CaptureLevel, TheSaveRepliesWithWhatItWrote) {
    ask("open new type waveaudio alias capture");
    ask("set capture time format ms level loudness -16");
    ask("record capture to 500 wait");
    EXPECT_EQ(ask("save capture \"" + folder.file("quiet.wav") + "\""),
              "loudness too low to measure, silent, gain +0.0 dB");
    ask("set capture level as played");
    EXPECT_EQ(ask("save capture \"" + folder.file("quiet.flac") + "\""),
              "loudness too low to measure, silent, no sample clipped");
}

}  // namespace
}  // namespace sonabar::mci
