// Which streams a recording's chosen input means, from snapshots of a server's objects: without a server.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sound/ServerSurvey.h"

namespace sonabar::sound {
namespace {

using Streams = std::vector<std::pair<std::uint32_t, std::string>>;
// The stream a target has when no program stream was chosen.
constexpr std::uint32_t kNone = ServerFacts::kNone;

// Two outputs and a line input.
ServerFacts desk() {
    // Each sink is an id, a name, its monitor source and a description; program streams refer to a
    // sink by its id, and the sources include both monitors and line_in.
    ServerFacts facts;
    facts.defaultSink = "speakers";
    facts.sinks = {{1, "speakers", "speakers.monitor", "Speakers"}, {2, "phones", "phones.monitor", "Headphones"}};
    facts.sources = {{"speakers.monitor", true, "Monitor of Speakers"},
                     {"phones.monitor", true, "Monitor of Headphones"},
                     {"line_in", false, "Line In"}};
    return facts;
}

// Program fields, as the cases use them: stream id, sink id, name, binary, and whether the stream
// is paused.
ServerFacts with(std::vector<ServerFacts::Program> programs) {
    ServerFacts facts = desk();
    facts.programs = std::move(programs);
    return facts;
}

ServerFacts withoutPhones() {
    ServerFacts facts = desk();
    // Both removals depend on desk()'s order: phones is the last sink and its monitor the second
    // source.
    facts.sinks.pop_back();
    facts.sources.erase(facts.sources.begin() + 1);
    return facts;
}

// For a program, the cases show that `streams` holds its playing streams, or only the newest one
// when all of them are paused, that `stream` is the newest of those, and that `source` is the
// monitor of that stream's sink. With streams 50 and 52 playing, 52 on sink 2, the target is
// stream 52 on phones.monitor.
TEST(ServerSurvey, EachChoiceGivesTheStreamsToRecordOrSaysWhyThereAreNone) {
    struct Case {
        const char* what;
        std::string choice;
        ServerFacts facts;
        std::string source;
        std::uint32_t stream;
        Streams streams;
        std::vector<std::uint32_t> paused;
        std::string whyHas;  // a word the note must hold; empty: no note
    } cases[] = {
        {"the default output's monitor", "default", desk(), "speakers.monitor", kNone, {}, {}, ""},
        {"no default output", "default", [] { auto f = desk(); f.defaultSink = "gone"; return f; }(), "", kNone, {}, {},
         "no default output"},
        {"another output", "output:phones", desk(), "phones.monitor", kNone, {}, {}, ""},
        {"a removed output: silence, and the note names it", "output:phones", withoutPhones(), "", kNone, {}, {},
         "phones"},
        {"an input", "source:line_in", desk(), "line_in", kNone, {}, {}, ""},
        {"an input that is not there", "source:usb_mic", desk(), "", kNone, {}, {}, "usb_mic"},
        {"a program that plays nothing", "program:Player", desk(), "", kNone, {}, {}, "Player"},
        {"a program's one stream", "program:Player", with({{40, 1, "Player", "mpv", false}}), "speakers.monitor", 40,
         {{40, "speakers.monitor"}}, {}, ""},
        {"a program named by its binary", "program:mpv", with({{40, 1, "Player", "mpv", false}}), "speakers.monitor",
         40, {{40, "speakers.monitor"}}, {}, ""},
        // The track that ended left its stream paused; the player's next track is a new, newer stream.
        {"a program followed to its next stream", "program:Player",
         with({{40, 1, "Player", "mpv", true}, {41, 1, "Player", "mpv", false}}), "speakers.monitor", 41,
         {{41, "speakers.monitor"}}, {40}, ""},
        {"a program's stream that plays before a newer paused one", "program:Player",
         with({{40, 1, "Player", "mpv", false}, {41, 1, "Player", "mpv", true}}), "speakers.monitor", 40,
         {{40, "speakers.monitor"}}, {41}, ""},
        {"a program all paused: its newest stream", "program:Player",
         with({{40, 1, "Player", "mpv", true}, {41, 2, "Player", "mpv", true}}), "phones.monitor", 41,
         {{41, "phones.monitor"}}, {40, 41}, ""},
        // Two tabs of a browser, one on each output; another program beside them stays out.
        {"two streams of one program, and another program", "program:Browser",
         with({{50, 1, "Browser", "firefox", false}, {51, 1, "Radio", "radio", false},
               {52, 2, "Browser", "firefox", false}}),
         "phones.monitor", 52, {{50, "speakers.monitor"}, {52, "phones.monitor"}}, {}, ""},
        {"a program whose output went away", "program:Player", [] {
             auto f = with({{40, 2, "Player", "mpv", false}});
             // Stream 40 points at sink 2, now gone while phones.monitor is still among the
             // sources: the stream's sink decides, and without it there is no source.
             f.sinks.pop_back();
             return f;
         }(),
         "", kNone, {}, {}, "Player"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RecordTarget target = resolve(c.choice, c.facts);
        EXPECT_EQ(target.source, c.source);
        EXPECT_EQ(target.stream, c.stream);
        EXPECT_EQ(target.streams, c.streams);
        EXPECT_EQ(target.paused, c.paused);
        if (c.whyHas.empty()) {
            EXPECT_EQ(target.why, "");
        } else {
            // Only the named word is checked, so the note's wording can change freely.
            EXPECT_NE(target.why.find(c.whyHas), std::string::npos) << target.why;
        }
    }
}

TEST(ServerSurvey, TheChoicesAreTheDefaultTheOutputsTheInputsAndEachProgramOnce) {
    // Player is offered once for two streams, and stream 42, which has an empty name, is offered
    // by its binary.
    ServerFacts facts = with({{40, 1, "Player", "mpv", false}, {41, 2, "Player", "mpv", false}, {42, 1, "", "aplay", false}});
    // Order: default, the outputs in sink order, the inputs that are not monitors, then the
    // programs.
    const std::vector<std::string> expected = {"default",        "output:speakers", "output:phones",
                                               "source:line_in", "program:Player",  "program:aplay"};
    EXPECT_EQ(offeredInputs(facts), expected);
    // Even without any server objects, the default is still offered.
    EXPECT_EQ(offeredInputs(ServerFacts{}), std::vector<std::string>{"default"});
}

// Two USB interfaces of one make: the server describes both alike, and the name tells them apart.
TEST(ServerSurvey, TwoOutputsOfOneDescriptionAreDescribedAlikeAndRecordedApartByName) {
    ServerFacts facts;
    facts.defaultSink = "usb-b";
    facts.sinks = {{1, "usb-a", "usb-a.monitor", "USB Audio"}, {2, "usb-b", "usb-b.monitor", "USB Audio"}};
    facts.sources = {{"usb-a.monitor", true, "Monitor of USB Audio"},
                     {"usb-b.monitor", true, "Monitor of USB Audio"},
                     {"line_in", false, "Line In"}};
    facts.programs = {{40, 1, "Player", "mpv", false}};
    EXPECT_EQ(resolve("output:usb-a", facts).source, "usb-a.monitor");
    EXPECT_EQ(resolve("output:usb-b", facts).source, "usb-b.monitor");
    // The default follows defaultSink by name, so with identical descriptions it still picks
    // usb-b.
    EXPECT_EQ(resolve("default", facts).source, "usb-b.monitor");
    const std::vector<std::string> offered = {"default", "output:usb-a", "output:usb-b", "source:line_in",
                                              "program:Player"};
    EXPECT_EQ(offeredInputs(facts), offered);
    struct Case {
        const char* input;
        const char* description;
    } cases[] = {{"output:usb-a", "USB Audio"}, {"output:usb-b", "USB Audio"}, {"default", "USB Audio"},
                 {"source:line_in", "Line In"}, {"program:Player", ""},         {"output:gone", ""},
                 {"source:gone", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(describe(c.input, facts), c.description) << c.input;
    }
}

TEST(ServerSurvey, AChoiceIsOneOfTheFourKindsNamedOnOneLine) {
    // Spaces inside a name are allowed.
    for (const char* good : {"default", "output:a", "source:line in", "program:Radio One"}) {
        EXPECT_TRUE(wellFormedInput(good)) << good;
    }
    // A line break would split the one-line replies that carry the input ("status c input", "info c").
    for (const char* wrong : {"", "speakers", "output:", "program:", "Default", "program:Radio One\nsecond line",
                              "output:a\rb", "program:\x1b[2J", "source:x\x7f"}) {
        // Rejected: an empty or bare name, a prefix with nothing after it, the wrong case, and
        // control characters such as a carriage return, escape or delete.
        EXPECT_FALSE(wellFormedInput(wrong)) << wrong;
    }
}

}  // namespace
}  // namespace sonabar::sound
