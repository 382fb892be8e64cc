// Random commands from the service's own words, numbers, quotes and stray bytes: every one gets a code (with a
// text when it is not 0) and the service keeps answering.
#include <gtest/gtest.h>

#include <random>

#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/TestSupport.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci {
namespace {

TEST(Robustness, RandomCommandsNeverCrashOrLeaveFilesBehind) {
    testing::TempFolder folder;
    testing::TempFolder workFolder;
    setenv("TMPDIR", folder.path().c_str(), 1);
    // Relative names are saved into the current folder: make it one that goes away.
    const std::filesystem::path oldFolder = std::filesystem::current_path();
    struct Restore {
        std::filesystem::path path;
        ~Restore() { std::filesystem::current_path(path); }
    } restore{oldFolder};
    std::filesystem::current_path(workFolder.path());
    const std::string file = "\"" + folder.file("r a.wav") + "\"";
    // clang-format off
    const std::vector<std::string> words = {
        "open", "close", "play", "record", "stop", "pause", "resume", "seek", "set", "status", "save", "info", "new",
        "type", "waveaudio", "sequencer", "alias", "c", "d", "all", "from", "to", "start", "end", "time", "format",
        "ms", "bytes", "samples", "mode", "length", "position", "channels", "alignment", "bytespersec", "tag", "pcm",
        "product", "notify", "keep", "0", "1", "44100", "176400", "18446744073709551615", "-1", "\"", "\"\"", file,
        "\xff", "\x01", "\xc3\xa9", folder.file("missing/x.wav"), folder.path().string()};
    // clang-format on
    // Commands that work, each then cut, stretched or with a word swapped for another.
    // clang-format off
    const std::vector<std::vector<std::string>> valid = {
        {"open", "new", "type", "waveaudio", "alias", "c"}, {"record", "c"}, {"record", "c", "from", "0", "to", "44100"},
        {"play", "c", "from", "0"}, {"stop", "c"}, {"pause", "c"}, {"resume", "c"}, {"seek", "c", "to", "start"},
        {"set", "c", "time", "format", "bytes"}, {"set", "c", "channels", "2"}, {"status", "c", "length"},
        {"status", "c", "mode"}, {"save", "c", file}, {"info", "c", "product"}, {"close", "c"}, {"close", "all"}, {"close", "c", "keep"}};
    // clang-format on
    std::mt19937 random(20261212);
    const auto pick = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random); };
    MediaService service(std::make_shared<sound::VirtualCard>(200.0));
    std::string reply;
    int succeeded = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::string> command = valid[pick(valid.size())];
        const int changes = std::uniform_int_distribution<int>(0, 2)(random);
        for (int k = 0; k < changes && !command.empty(); ++k) {
            const std::size_t at = pick(command.size());
            switch (pick(3)) {
                case 0:
                    command.erase(command.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                case 1:
                    command.insert(command.begin() + static_cast<std::ptrdiff_t>(at), words[pick(words.size())]);
                    break;
                default:
                    command[at] = words[pick(words.size())];
            }
        }
        std::string text;
        for (const std::string& word : command) {
            text += word + " ";
        }
        const std::int32_t code = service.send(text, reply);
        if (code != 0) {
            ASSERT_FALSE(errorText(code).empty()) << text;
            ASSERT_TRUE(reply.empty()) << text;
        } else {
            ++succeeded;
        }
    }
    // Enough commands work for the service's devices to pass through their states (a tenth of them would be 2000;
    // pause and resume are refused where they would change nothing, which here is most of the time).
    EXPECT_GT(succeeded, 1500);
    ASSERT_EQ(service.send("close all", reply), 0);
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_EQ(entry.path().filename(), "r a.wav");
    }
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace sonabar::mci
