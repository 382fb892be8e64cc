// A song played on a JACK MIDI port, measured at a JACK MIDI input of the test's own on a private PipeWire server
// (through PipeWire's JACK library, which ctest puts in place for this program): the reset before the first note,
// the settle time, every event's time, the silence after the song and on stop, a port that goes away mid-song, and
// the service's commands for the output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "JackReceiver.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/MidiOutput.h"
#include "platform/midi/PortPlayer.h"
#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/VirtualCard.h"
#include "platform/midi/SmfBuilder.h"

namespace sonabar::midi {
namespace {

using testing::Bytes;
using testing::TrackBody;
using sonabar::test::JackReceiver;
using sonabar::test::PrivatePulseServer;
using sonabar::test::Received;

class JackPortTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string library = sonabar::test::loadedJackLibrary();
        if (library.find("pipewire") == std::string::npos) {
            skipWhy_ = "PipeWire's JACK library is not the one loaded (" + library +
                       "); the package pipewire-jack provides it";
            return;
        }
        if (!PrivatePulseServer::installed(PrivatePulseServer::Kind::PipeWire)) {
            skipWhy_ = "PipeWire is not installed";
            return;
        }
        server_ = new PrivatePulseServer(PrivatePulseServer::Kind::PipeWire);
        // PipeWire's JACK clients find the server by its runtime folder.
        ::setenv("PIPEWIRE_RUNTIME_DIR", (server_->folder() / "run").c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!skipWhy_.empty()) {
            GTEST_SKIP() << skipWhy_;
        }
        ASSERT_TRUE(server_->running()) << server_->why();
    }

    static inline PrivatePulseServer* server_ = nullptr;
    static inline std::string skipWhy_;
    testing::TempFolder folder_;
};

bool isNoteOn(const Received& r) { return (r.bytes[0] & 0xF0) == 0x90 && r.bytes[2] > 0; }

std::vector<Received> noteOns(const std::vector<Received>& all) {
    std::vector<Received> on;
    for (const Received& r : all) {
        if (isNoteOn(r)) {
            on.push_back(r);
        }
    }
    return on;
}

// Whether every channel got All Sound Off and Reset All Controllers, at or after index `from`.
bool silenced(const std::vector<Received>& all, std::size_t from = 0) {
    for (int channel = 0; channel < 16; ++channel) {
        bool soundOff = false;
        bool reset = false;
        for (std::size_t i = from; i < all.size(); ++i) {
            const Received& r = all[i];
            if (r.size == 3 && r.bytes[0] == (0xB0 | channel)) {
                soundOff = soundOff || r.bytes[1] == 120;
                reset = reset || r.bytes[1] == 121;
            }
        }
        if (!soundOff || !reset) {
            return false;
        }
    }
    return true;
}

// The player's own thread ends a song a moment after the synth heard its last message: waits up to 3 s for it.
PlayerMode settledMode(const PortPlayer& player) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (player.mode() == PlayerMode::Playing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return player.mode();
}

double msBetween(const Received& a, const Received& b, double rate) {
    return double(std::int32_t(b.frame - a.frame)) * 1000.0 / rate;
}

// Clicks every `stepMs` for `count` clicks, on the drum channel, at 120 beats per minute (480 ticks a beat).
std::string clickSong(const testing::TempFolder& folder, const std::string& name, int count, int stepTicks) {
    TrackBody track;
    for (int i = 0; i < count; ++i) {
        track.event(i == 0 ? 0 : std::uint32_t(stepTicks / 2), {0x99, 37, 100}).event(std::uint32_t(stepTicks / 2),
                                                                                      {0x89, 37, 0});
    }
    track.end(10);
    return folder.file(name, testing::smf(0, 480, {track}));
}

TEST_F(JackPortTest, SongReachesThePortOnTimeAfterItsResetAndEndsInSilence) {
    JackReceiver synth("sonabar-test-synth");
    ASSERT_TRUE(synth.open());
    // Times worked out by hand: 480 ticks a beat, 500000 us a beat until tick 960 (1000 ms), then 300000 us a beat
    // (625 us a tick). A program change and a controller on channel 1 go before its first note.
    TrackBody track;
    track.event(0, {0xC0, 5})
        .event(0, {0xB0, 7, 90})
        .event(0, {0x90, 60, 100})     // 0 ms
        .event(240, {0x80, 60, 0})     // 250 ms
        .event(240, {0x90, 62, 100})   // 500 ms
        .event(240, {0x80, 62, 0})     // 750 ms
        .tempo(240, 300000)            // 1000 ms
        .event(0, {0x90, 64, 100})     // 1000 ms
        .event(240, {0x80, 64, 0})     // 1150 ms
        .event(240, {0x90, 65, 100})   // 1300 ms
        .event(8, {0x80, 65, 0})       // 1305 ms
        .event(1, {0x90, 67, 100})     // 1305.625 ms
        .event(471, {0x80, 67, 0})     // 1600 ms
        .end(160);                     // 1700 ms
    const std::string path = folder_.file("timed.mid", testing::smf(0, 480, {track}));
    const std::vector<double> expectedMs = {0, 0, 0, 250, 500, 750, 1000, 1150, 1300, 1305, 1305.625, 1600};

    const std::vector<std::string> listed = outputs();
    ASSERT_NE(std::find(listed.begin(), listed.end(), synth.name()), listed.end())
        << "the receiver's port is not among the outputs";
    std::string error;
    std::shared_ptr<MidiPort> port = openOutput(synth.name(), error);
    ASSERT_TRUE(port) << error;
    OpenFailure failure;
    std::shared_ptr<PortPlayer> player = PortPlayer::open(path, failure);
    ASSERT_TRUE(player) << failure.text;
    PortSettings settings;
    settings.reset = SynthReset::Gs;
    settings.settleMs = 200;
    player->play(port, settings, std::nullopt, std::nullopt);
    ASSERT_TRUE(synth.waitFor([](const std::vector<Received>& r) { return silenced(r); }, std::chrono::seconds(10)))
        << "no silence after the song";
    EXPECT_EQ(settledMode(*player), PlayerMode::Stopped);
    EXPECT_EQ(player->positionMs(), 1700u);

    const std::vector<Received> got = synth.received();
    ASSERT_GE(got.size(), 13u);
    // The GS reset comes first, whole.
    const std::vector<std::uint8_t> gs = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    ASSERT_EQ(got[0].size, gs.size());
    EXPECT_TRUE(std::equal(gs.begin(), gs.end(), got[0].bytes.begin()));
    // Then the song: program change, controller, notes, each at its time from the reset plus the settle time.
    const std::vector<std::uint8_t> firstBytes = {0xC0, 0xB0, 0x90, 0x80, 0x90, 0x80, 0x90, 0x80, 0x90, 0x80, 0x90, 0x80};
    double worst = 0;
    for (std::size_t i = 0; i < expectedMs.size(); ++i) {
        const Received& e = got[i + 1];
        EXPECT_EQ(e.bytes[0], firstBytes[i]) << "message " << i;
        const double at = msBetween(got[0], e, synth.rate()) - 200.0;
        worst = std::max(worst, std::abs(at - expectedMs[i]));
        EXPECT_NEAR(at, expectedMs[i], 1.0) << "message " << i;
    }
    std::printf("[ timing ] %zu events at the port, worst %.3f ms from their song time (rate %.0f Hz)\n",
                expectedMs.size(), worst, synth.rate());
    // Nothing of the song after the silence, and the silence after the song's last event.
    EXPECT_TRUE(silenced(got, expectedMs.size() + 1));
    for (std::size_t i = expectedMs.size() + 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes[0] & 0xF0, 0xB0) << "message " << i;
    }
}

TEST_F(JackPortTest, StopAndPauseLeaveNoNoteHanging) {
    JackReceiver synth("sonabar-test-stop");
    ASSERT_TRUE(synth.open());
    std::string error;
    std::shared_ptr<MidiPort> port = openOutput(synth.name(), error);
    ASSERT_TRUE(port) << error;
    OpenFailure failure;
    // 200 clicks of 100 ms: 20 s, far longer than the test.
    std::shared_ptr<PortPlayer> player = PortPlayer::open(clickSong(folder_, "long.mid", 200, 96), failure);
    ASSERT_TRUE(player) << failure.text;
    PortSettings settings;
    settings.reset = SynthReset::None;
    player->play(port, settings, std::nullopt, std::nullopt);
    ASSERT_TRUE(synth.waitFor([](const std::vector<Received>& r) { return noteOns(r).size() >= 3; },
                              std::chrono::seconds(5)));
    player->pause();
    EXPECT_EQ(player->mode(), PlayerMode::Paused);
    ASSERT_TRUE(synth.waitFor([](const std::vector<Received>& r) { return silenced(r); }, std::chrono::seconds(3)))
        << "pause left the synth sounding";
    const std::size_t afterPause = synth.received().size();
    const std::uint32_t pausedAt = player->positionMs();
    EXPECT_GT(pausedAt, 0u);

    player->resume();
    EXPECT_EQ(player->mode(), PlayerMode::Playing);
    ASSERT_TRUE(synth.waitFor(
        [afterPause](const std::vector<Received>& r) {
            return noteOns(std::vector<Received>(r.begin() + std::ptrdiff_t(afterPause), r.end())).size() >= 2;
        },
        std::chrono::seconds(5)));
    EXPECT_GE(player->positionMs(), pausedAt);
    const std::size_t stoppedAt = synth.received().size();
    player->stop();
    EXPECT_EQ(player->mode(), PlayerMode::Stopped);
    ASSERT_TRUE(synth.waitFor([stoppedAt](const std::vector<Received>& r) { return silenced(r, stoppedAt); },
                              std::chrono::seconds(3)))
        << "stop left the synth sounding";
    // Nothing the song had queued ahead comes after the stop's silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<Received> got = synth.received();
    std::size_t lastSilence = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if ((got[i].bytes[0] & 0xF0) == 0xB0 && got[i].bytes[1] == 120) {
            lastSilence = i;
        }
    }
    for (std::size_t i = lastSilence; i < got.size(); ++i) {
        EXPECT_FALSE(isNoteOn(got[i])) << "a note after the stop, message " << i;
    }
}

TEST_F(JackPortTest, PortThatGoesAwayStopsTheSongNamingIt) {
    auto synth = std::make_unique<JackReceiver>("sonabar-test-gone");
    ASSERT_TRUE(synth->open());
    const std::string name = synth->name();
    std::string error;
    std::shared_ptr<MidiPort> port = openOutput(name, error);
    ASSERT_TRUE(port) << error;
    OpenFailure failure;
    std::shared_ptr<PortPlayer> player = PortPlayer::open(clickSong(folder_, "gone.mid", 200, 96), failure);
    ASSERT_TRUE(player) << failure.text;
    player->play(port, PortSettings{}, std::nullopt, std::nullopt);
    ASSERT_TRUE(synth->waitFor([](const std::vector<Received>& r) { return noteOns(r).size() >= 2; },
                               std::chrono::seconds(5)));
    synth->close();
    EXPECT_EQ(settledMode(*player), PlayerMode::Stopped);
    EXPECT_NE(player->error().find("\"" + name + "\""), std::string::npos) << player->error();
    EXPECT_FALSE(port->connected());
}

// The service's words for the output: the list of ports, the choice, the reset and settle time it plays with, and
// the built-in synthesizer again.
TEST_F(JackPortTest, ServiceListsChoosesAndPlaysOnThePort) {
    JackReceiver synth("sonabar-test-service");
    ASSERT_TRUE(synth.open());
    mci::MediaService service(std::make_shared<sound::VirtualCard>(1.0));
    std::string reply;
    const std::string song = clickSong(folder_, "service.mid", 4, 480);  // 4 clicks, 500 ms apart
    ASSERT_EQ(service.send("open \"" + song + "\" type sequencer alias midi", reply), 0);

    ASSERT_EQ(service.send("info midi outputs", reply), 0);
    bool listed = false;
    for (std::size_t start = 0; start <= reply.size();) {
        const std::size_t end = std::min(reply.find('\n', start), reply.size());
        listed = listed || reply.substr(start, end - start) == synth.name();
        start = end + 1;
    }
    EXPECT_TRUE(listed) << reply;
    ASSERT_EQ(service.send("status midi output", reply), 0);
    EXPECT_EQ(reply, "built-in");

    EXPECT_NE(service.send("set midi output \"sonabar-no-such:port\"", reply), 0);
    EXPECT_NE(service.send("set midi reset loud", reply), 0);
    EXPECT_NE(service.send("set midi settle 20000", reply), 0);
    ASSERT_EQ(service.send("set midi output \"" + synth.name() + "\" reset xg settle 100", reply), 0);
    ASSERT_EQ(service.send("status midi output", reply), 0);
    EXPECT_EQ(reply, synth.name());
    ASSERT_EQ(service.send("status midi reset", reply), 0);
    EXPECT_EQ(reply, "xg");

    ASSERT_EQ(service.send("play midi wait", reply), 0);
    ASSERT_EQ(service.send("status midi mode", reply), 0);
    EXPECT_EQ(reply, "stopped");
    ASSERT_EQ(service.send("status midi position", reply), 0);
    EXPECT_EQ(reply, "1760");  // the last note-off at tick 1680 and the end 10 ticks later: 1690 x 500000 / 480 us
    ASSERT_TRUE(synth.waitFor([](const std::vector<Received>& r) { return silenced(r); }, std::chrono::seconds(3)));
    const std::vector<Received> got = synth.received();
    const std::vector<std::uint8_t> xg = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
    ASSERT_EQ(got.at(0).size, xg.size());
    EXPECT_TRUE(std::equal(xg.begin(), xg.end(), got[0].bytes.begin()));
    const std::vector<Received> on = noteOns(got);
    ASSERT_EQ(on.size(), 4u);
    EXPECT_NEAR(msBetween(got[0], on[0], synth.rate()), 100.0, 1.0);
    EXPECT_NEAR(msBetween(on[0], on[3], synth.rate()), 1500.0, 1.0);

    // Back to the built-in synthesizer: the port hears nothing more.
    ASSERT_EQ(service.send("set midi output built-in", reply), 0);
    ASSERT_EQ(service.send("play midi from 0 to 600 wait", reply), 0);
    EXPECT_EQ(synth.received().size(), got.size());
    ASSERT_EQ(service.send("close midi", reply), 0);
}

}  // namespace
}  // namespace sonabar::midi
