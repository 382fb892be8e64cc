// Where a song's first sound lands in its recording, on the virtual card and on cold private PulseAudio and PipeWire
// servers: the song is recorded through the service as the window records it (play, record, until the song no
// longer plays, save), round after round, and the saved file is read back with libsndfile.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"
#include "platform/sound/VirtualCard.h"

using namespace std::chrono_literals;
using sonabar::test::PrivatePulseServer;

namespace {

// A woodblock click at 0 s and one at 0.5 s; the song ends at 0.75 s.
std::vector<std::uint8_t> clickSong() {
    sonabar::midi::testing::TrackBody body;
    body.event(0, {0xc0, 115});
    body.event(0, {0x90, 76, 110}).event(96, {0x80, 76, 0});
    body.event(384, {0x90, 76, 110}).event(96, {0x80, 76, 0});
    body.end(144);
    return sonabar::midi::testing::smf(0, 480, {body});
}

// The frame of the first sample louder than -60 dBFS in the saved file; -1 when it cannot be read.
long firstSound(const std::string& path, long& frames) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return -1;
    }
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    frames = static_cast<long>(info.frames);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 32) {
            return static_cast<long>(i / 2);
        }
    }
    return frames;
}

void measure(const char* name, const std::function<std::shared_ptr<sonabar::sound::SoundCard>()>& open,
             const std::string& song, const std::string& folder) {
    std::vector<long> onsets;
    std::vector<long> lengths;
    for (int round = 0; round < 10; ++round) {
        sonabar::mci::MediaService service(open());
        std::string reply;
        service.send("open \"" + song + "\" type sequencer alias midi", reply);
        service.send("open new type waveaudio alias capture", reply);
        service.send("play midi", reply);
        service.send("record capture", reply);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (service.send("status midi mode", reply) == 0 && reply == "playing" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        service.send("stop capture", reply);
        const std::string wave = folder + "/take.wav";
        service.send("save capture \"" + wave + "\"", reply);
        service.send("close all", reply);
        long frames = 0;
        onsets.push_back(firstSound(wave, frames));
        lengths.push_back(frames);
    }
    std::sort(onsets.begin(), onsets.end());
    std::sort(lengths.begin(), lengths.end());
    std::printf("%-10s first sound at frame: min %ld, median %ld, max %ld; recording %ld..%ld frames (n=%zu)\n",
                name, onsets.front(), onsets[onsets.size() / 2], onsets.back(), lengths.front(), lengths.back(),
                onsets.size());
}

}  // namespace

int main() {
    const std::string folder = std::filesystem::temp_directory_path() / ("sonabar-song-start-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string song = folder + "/clicks.mid";
    const std::vector<std::uint8_t> bytes = clickSong();
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    measure("virtual", [] { return std::make_shared<sonabar::sound::VirtualCard>(); }, song, folder);
    for (PrivatePulseServer::Kind kind : {PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire}) {
        if (!PrivatePulseServer::installed(kind)) {
            std::printf("%s is not installed\n", PrivatePulseServer::name(kind));
            continue;
        }
        // A new server each round would measure its start; the card is new each round, the server stays (cold at
        // its first round only).
        PrivatePulseServer server(kind);
        if (!server.running()) {
            std::printf("%s: %s\n", PrivatePulseServer::name(kind), server.why().c_str());
            continue;
        }
        measure(PrivatePulseServer::name(kind),
                [] { return std::shared_ptr<sonabar::sound::SoundCard>(sonabar::sound::PulseCard::open(2000ms)); },
                song, folder);
    }
    std::filesystem::remove_all(folder);
}
