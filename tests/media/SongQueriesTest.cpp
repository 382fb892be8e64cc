/*
 * Tests querySongLength, querySongPosition and CheckIfPlaying, which query the "midi" device
 * through a MediaContext. A Fixture records the command, capacity and window passed with each call
 * and answers through a replaceable function. Length and position share the 128-character
 * MidiReply, with the length query blanking it first. The length query's code is not kept in
 * LastResult while the position query's is. CheckIfPlaying passes capacity 30 and leaves
 * LastResult untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "media/SongQueries.h"

namespace sonabar {
namespace {

// Answers every command with one scripted reply and code, and records the commands and capacities it was sent.
// A reply of nullopt leaves the buffer as it was.
struct Fixture {
    RecorderState state;
    std::vector<std::string> commands;
    std::vector<std::uint32_t> capacities;
    // The last argument of each call, compared with state.CallbackWindow.
    std::vector<std::intptr_t> windows;
    // By default every command succeeds and writes nothing.
    std::function<std::pair<std::int32_t, std::optional<std::string>>(const std::string&)> answer =
        [](const std::string&) {
            return std::pair<std::int32_t, std::optional<std::string>>{0, std::nullopt};
        };
    MediaContext context{state,
                         [this](const char* command, char* reply, std::uint32_t capacity, std::intptr_t window) {
                             commands.emplace_back(command);
                             capacities.push_back(capacity);
                             windows.push_back(window);
                             auto [code, text] = answer(command);
                             // Copies only when the text and its NUL fit: capacity must exceed the
                             // text's length.
                             if (text && reply != nullptr && capacity > text->size()) {
                                 std::memcpy(reply, text->c_str(), text->size() + 1);
                             }
                             return code;
                         },
                         {}};
};

TEST(SongQueries, LengthThenPositionShareTheReplyText) {
    Fixture f;
    f.answer = [](const std::string& command) {
        return std::pair<std::int32_t, std::optional<std::string>>{command == "status midi length" ? 0 : 7,
                                                                   command == "status midi length" ? "95000" : "1000"};
    };
    // Preset so the test can tell whether the length query writes its code.
    f.state.LastResult = 99;
    EXPECT_DOUBLE_EQ(querySongLength(f.context), 95000);
    // After "95000" and its NUL (6 characters), the rest is blanks, so MidiReply was blanked to
    // 128 characters before the query.
    EXPECT_EQ(f.state.MidiReply.size(), 128);
    EXPECT_EQ(f.state.MidiReply.mid(6), QString(122, QLatin1Char(' ')));
    EXPECT_EQ(f.state.LastResult, 99);  // the length query's code is dropped
    // The position query returns code 7 with "1000", and that code is kept.
    EXPECT_DOUBLE_EQ(querySongPosition(f.context), 1000);
    EXPECT_EQ(f.state.LastResult, 7);
    // "1000" and its NUL overwrite the start of "95000\0"; the length's NUL and the blanks stay behind.
    EXPECT_EQ(f.state.MidiReply.left(7), QString::fromLatin1("1000\0\0 ", 7));
    EXPECT_EQ(f.commands, (std::vector<std::string>{"status midi length", "status midi position"}));
    EXPECT_EQ(f.capacities, (std::vector<std::uint32_t>{128, 128}));
}

// Both queries pass state.CallbackWindow as their last argument.
TEST(SongQueries, CallbackWindowTravelsWithBothQueries) {
    Fixture f;
    f.state.CallbackWindow = 42;
    querySongLength(f.context);
    querySongPosition(f.context);
    EXPECT_EQ(f.windows, (std::vector<std::intptr_t>{42, 42}));
}

TEST(SongQueries, NoSongDeviceGivesLengthZero) {
    for (const std::optional<std::string>& reply : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        Fixture f;
        f.state.MidiReply = QStringLiteral("95000");  // a stale reply from an earlier tick is blanked first
        f.answer = [reply](const std::string&) {
            return std::pair<std::int32_t, std::optional<std::string>>{263, reply};
        };
        // Whether the failing service writes nothing or an empty text, the length is 0.
        EXPECT_EQ(querySongLength(f.context), 0);
    }
}

// The position query fails and writes nothing, so it reads the "95000" the length query left in
// MidiReply.
TEST(SongQueries, FailedPositionQueryReadsWhatTheServiceLeft) {
    Fixture f;
    f.answer = [](const std::string& command) {
        return command == "status midi length" ? std::pair<std::int32_t, std::optional<std::string>>{0, "95000"}
                                               : std::pair<std::int32_t, std::optional<std::string>>{263, std::nullopt};
    };
    querySongLength(f.context);
    EXPECT_DOUBLE_EQ(querySongPosition(f.context), 95000);
    EXPECT_EQ(f.state.LastResult, 263);
}

// The mode must begin with "playing" exactly: case matters, and "play" is too short. Where no
// reply is given, the service also fails with 263.
TEST(CheckIfPlaying, OnlyAModeThatBeginsWithPlayingIsTrue) {
    const std::pair<std::optional<std::string>, Flag> cases[] = {
        {"playing", kTrue}, {"playing now", kTrue}, {"stopped", kFalse},    {"Playing", kFalse},
        {"play", kFalse},   {"", kFalse},           {std::nullopt, kFalse},
    };
    for (const auto& [reply, expected] : cases) {
        Fixture f;
        f.answer = [reply = reply](const std::string&) {
            return std::pair<std::int32_t, std::optional<std::string>>{reply ? 0 : 263, reply};
        };
        // Preset so the test can check that CheckIfPlaying leaves LastResult as it was.
        f.state.LastResult = 5;
        EXPECT_EQ(CheckIfPlaying(f.context), expected) << reply.value_or("(nothing)");
        EXPECT_EQ(f.commands, std::vector<std::string>{"status midi mode"});
        // CheckIfPlaying sends exactly one "status midi mode" command with capacity 30.
        EXPECT_EQ(f.capacities, std::vector<std::uint32_t>{30});
        EXPECT_EQ(f.state.LastResult, 5);
    }
}

}  // namespace
}  // namespace sonabar
