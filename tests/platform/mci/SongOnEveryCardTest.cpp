// A song recorded as the window records it, on the virtual card and on cold private PulseAudio and PipeWire servers.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::mci {
namespace {

using namespace std::chrono_literals;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;
using sonabar::test::PrivatePulseServer;

constexpr int kRate = sound::kSampleRate;
constexpr double kNoteSeconds[] = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};

// Eight woodblock clicks, one every half second from 0 s, each held 0.1 s; the song ends at 3.75 s.
midi::testing::Bytes clickSong() {
    TrackBody body;
    body.event(0, {0xc0, 115});
    for (int i = 0; i < 8; ++i) {
        body.event(i == 0 ? 0 : 384, {0x90, 76, 110}).event(96, {0x80, 76, 0});
    }
    body.end(144);
    return smf(0, 480, {body});
}

// Records the song as the window does: play, record, the song's mode once a second until it no longer plays (its
// position reads its length while its reverb rings out, and the mode stays "playing" until that has ended), stop,
// save. Returns the saved frames (interleaved), read back with libsndfile.
std::vector<short> recordAsTheWindowDoes(std::shared_ptr<sound::SoundCard> card, const TempFolder& folder,
                                         const std::string& song) {
    MediaService service(std::move(card));
    auto send = [&](const std::string& command) {
        std::string reply;
        EXPECT_EQ(service.send(command, reply), kOk) << command;
        return reply;
    };
    send("open " + song + " type sequencer alias midi");
    send("open new type waveaudio alias capture");
    send("set capture time format ms");
    send("play midi");
    send("record capture");
    const long length = std::stol(send("status midi length"));
    EXPECT_EQ(length, 3750);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (send("status midi mode") == "playing" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1s);
    }
    send("stop capture");
    send("stop midi");
    const std::string wave = (folder.path() / "take.wav").string();
    send("save capture " + wave);
    send("close all");

    SF_INFO info{};
    SNDFILE* file = sf_open(wave.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) {
        return {};
    }
    EXPECT_EQ(info.samplerate, kRate);
    EXPECT_EQ(info.channels, 2);
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// The first frame at or after `from` that is louder than -60 dBFS: a click's attack.
std::size_t onset(const std::vector<short>& samples, std::size_t from) {
    for (std::size_t i = from; i < samples.size() / 2; ++i) {
        if (std::abs(samples[2 * i]) > 32 || std::abs(samples[2 * i + 1]) > 32) {
            return i;
        }
    }
    return samples.size() / 2;
}

class SongOnEveryCard : public ::testing::TestWithParam<PrivatePulseServer::Kind> {};

TEST_P(SongOnEveryCard, HoldsTheSongFromItsFirstFrameToTheEndOfItsSound) {
    if (!PrivatePulseServer::installed(GetParam())) {
        GTEST_SKIP() << PrivatePulseServer::name(GetParam()) << " is not installed on this machine";
    }
    TempFolder folder;
    const std::string song = folder.file("clicks.mid", clickSong());
    const std::vector<short> reference = recordAsTheWindowDoes(std::make_shared<sound::VirtualCard>(), folder, song);

    // Cold: nothing has played on the server before the recording, as on a desktop whose output was idle.
    PrivatePulseServer server(GetParam());
    ASSERT_TRUE(server.running()) << server.why();
    std::string error;
    std::shared_ptr<sound::SoundCard> card = sound::PulseCard::open(2000ms, &error);
    ASSERT_NE(card, nullptr) << error;
    const std::vector<short> recorded = recordAsTheWindowDoes(card, folder, song);
    card.reset();

    ASSERT_FALSE(reference.empty());
    ASSERT_FALSE(recorded.empty());
    // Each click where the virtual card puts it, with its attack: the first within the first synthesizer block
    // (FluidSynth starts a note on its next 64-frame block), every later one half a second after the one before.
    const std::size_t first = onset(recorded, 0);
    EXPECT_LT(first, 64U);
    for (double seconds : kNoteSeconds) {
        const auto due = static_cast<std::size_t>(seconds * kRate);
        const std::size_t expected = onset(reference, due);
        const std::size_t heard = onset(recorded, due);
        EXPECT_LT(expected, due + 128) << seconds;
        EXPECT_LE(heard, expected + 1) << seconds;
        EXPECT_GE(heard + 1, expected) << seconds;
    }
    // The end: after the song's end at 3.75 s its reverb rings out whole; the recording ends once 100 ms stayed
    // below -80 dBFS (3.3 steps of 16 bits), with no more silence than that.
    const std::size_t frames = recorded.size() / 2;
    ASSERT_GT(frames, static_cast<std::size_t>(3.75 * kRate) + kRate / 10);
    EXPECT_LT(frames, static_cast<std::size_t>(3.75 * kRate) + 15 * kRate);
    std::size_t lastAudible = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        if (std::abs(recorded[2 * i]) > 3 || std::abs(recorded[2 * i + 1]) > 3) {
            lastAudible = i;
        }
    }
    EXPECT_GE(frames - lastAudible - 1, static_cast<std::size_t>(kRate / 10));
    EXPECT_LE(frames - lastAudible - 1, static_cast<std::size_t>(kRate / 5));
    // And sample for sample what the virtual card records of the same song.
    ASSERT_EQ(recorded.size(), reference.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        differing += recorded[i] != reference[i] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0U);
}

INSTANTIATE_TEST_SUITE_P(Cold, SongOnEveryCard,
                         ::testing::Values(PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PrivatePulseServer::Kind>& info) {
                             return std::string(PrivatePulseServer::name(info.param));
                         });

}  // namespace
}  // namespace sonabar::mci
