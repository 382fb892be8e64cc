// The sequencer's loop: `status midi loop` tells the loop a song marks, `set midi loops ... fade ...` how it plays,
// the song's length follows, and a recording of the song ends with its fade.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <thread>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci {
namespace {

using midi::testing::Bytes;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;

// 480 ticks a quarter, 120 bpm up to tick 960, 240 bpm from there; controller 111 at tick 480, the end at 2400. By
// hand: the loop starts at 500 ms and ends at 500 + 500 + 750 = 1750 ms: 1250 ms a pass.
Bytes loopingSong() {
    // Delta times add up: controller 111 lands at tick 480 beside the second note-on, and both
    // note-offs land at 480 + 1920 = 2400, so the loop's end is the song's last event.
    return smf(1, 480,
               {TrackBody{}.tempo(0, 500000).tempo(960, 250000).end(), TrackBody{}
                                                                           .event(0, {0xc0, 19})
                                                                           .event(0, {0x90, 60, 100})
                                                                           .event(480, {0xb0, 111, 0})
                                                                           .event(0, {0x90, 64, 100})
                                                                           .event(1920, {0x80, 64, 0})
                                                                           .event(0, {0x80, 60, 0})
                                                                           .end()});
}

// Holds a virtual card run at speed 16 and a service on it; card is declared before service, so it
// already exists when service(card) runs in the initializer list.
struct Service {
    Service() : card(std::make_shared<sound::VirtualCard>(16.0)), service(card) {}
    // Runs a command that must succeed. A failure is reported with the command but does not stop
    // the test, and the reply is returned either way.
    std::string ok(const std::string& command) {
        std::string reply;
        EXPECT_EQ(service.send(command, reply), kOk) << command;
        return reply;
    }
    // Returns only the result code, for commands that are meant to be refused.
    std::int32_t code(const std::string& command) {
        std::string reply;
        return service.send(command, reply);
    }
    std::shared_ptr<sound::VirtualCard> card;
    MediaService service;
};

TEST(SongLoopService, TheLoopIsToldAndTheLengthFollowsTheLoopsAndTheFade) {
    TempFolder folder;
    const std::string song = folder.file("loop.mid", loopingSong());
    Service s;
    s.ok("open \"" + song + "\" type sequencer alias midi");
    // By default a loop plays twice and fades over 10 s: 0.5 + 2 * 1.25 + 10 = 13 s.
    EXPECT_EQ(s.ok("status midi loop"), "cc111 start 500 end 1750");
    EXPECT_EQ(s.ok("status midi loops"), "2");
    EXPECT_EQ(s.ok("status midi fade"), "10");
    EXPECT_EQ(s.ok("status midi fade delay"), "0");
    EXPECT_EQ(s.ok("status midi loop format"), "auto");
    EXPECT_EQ(s.ok("status midi length"), "13000");

    // The rows run in order on one device, and each keeps what earlier rows set. With loops 1, the
    // fade and delay left by earlier rows add nothing. Under formats none and marker this song has
    // no loop, so its length is the plain 1750 ms.
    const struct {
        const char* set;
        const char* length;
        const char* loop;
    } steps[] = {
        {"set midi loops 3 fade 2", "6250", "cc111 start 500 end 1750"},               // 0.5 + 3.75 + 2
        {"set midi fade delay 1.5", "7750", "cc111 start 500 end 1750"},               // 0.5 + 3.75 + 1.5 + 2
        {"set midi loops 1", "1750", "cc111 start 500 end 1750"},                      // the song once
        {"set midi loops 2 fade 0 fade delay 0", "3000", "cc111 start 500 end 1750"},  // two passes, then its end
        {"set midi loop format none", "1750", "none"},                                 // 111 meant something else
        {"set midi loop format cc111", "3000", "cc111 start 500 end 1750"},
        {"set midi loop format marker", "1750", "none"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.set);
        s.ok(step.set);
        EXPECT_EQ(s.ok("status midi length"), step.length);
        EXPECT_EQ(s.ok("status midi loop"), step.loop);
    }
    // Values out of range change nothing.
    for (const char* wrong : {"set midi loops 0", "set midi loops 101", "set midi fade -1", "set midi fade 601",
                              "set midi fade delay x", "set midi loop format cc112", "set midi loops 3 fade -1"}) {
        // Each command is refused whole: the last one pairs a valid loop count with a bad fade,
        // and the checks below still see loops 2.
        EXPECT_EQ(s.code(wrong), kBadLoopValue) << wrong;
    }
    // These are the values left by the table's last rows, untouched by the refused commands.
    EXPECT_EQ(s.ok("status midi loops"), "2");
    EXPECT_EQ(s.ok("status midi fade"), "0");
    EXPECT_EQ(s.ok("status midi loop format"), "marker");
}

TEST(SongLoopService, ARecordingOfTheSongEndsWhereItsFadeEnds) {
    TempFolder folder;
    const std::string song = folder.file("loop.mid", loopingSong());
    Service s;
    s.ok("open \"" + song + "\" type sequencer alias midi");
    s.ok("open new type waveaudio alias capture");
    s.ok("set midi loops 2 fade 1 fade delay 0.25");
    // 0.5 + 2.5 + 0.25 + 1 = 4.25 s: 187425 frames.
    EXPECT_EQ(s.ok("status midi length"), "4250");
    // The song starts before the capture records. The test never stops the capture, so only the
    // song's end, fade included, can end the recording.
    s.ok("play midi");
    s.ok("record capture");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 5 ms; the ASSERT inside the loop ends the test if the capture still records
    // after 20 s.
    while (s.ok("status capture mode") == "recording") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording did not end by itself";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once the recording has ended, the song's position stands at its length.
    EXPECT_EQ(s.ok("status midi position"), "4250");
    const std::string saved = (folder.path() / "loop.wav").string();
    s.ok("save capture \"" + saved + "\"");
    // Zeroed, as libsndfile expects of the info passed to sf_open for reading a non-raw file.
    // sf_open fills in the frame count, which stays readable after sf_close.
    SF_INFO info{};
    SNDFILE* file = sf_open(saved.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.frames, 187425);
    s.ok("close all");
}

}  // namespace
}  // namespace sonabar::mci
