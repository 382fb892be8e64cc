// A song recorded on each private sound server while another process writes 2 GB to the same disk with synchronous
// writes, against the same song recorded on the virtual card: every click must be where it is there (no lost or
// repeated block), the recording whole, and the card must report no underflow.
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"
#include "platform/sound/VirtualCard.h"

// dd is started with this process's own environment, passed unchanged to posix_spawnp.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using sonabar::midi::testing::smf;
using sonabar::midi::testing::TempFolder;
using sonabar::midi::testing::TrackBody;
using sonabar::test::PrivatePulseServer;

// Onsets fall 480 ticks apart, so 60 notes give the 30 s the note states; onsets() also searches
// exactly one 22050-frame window per note, so kNotes bounds how much of a recording is examined.
constexpr int kNotes = 60;  // one click every half second: 30 s

// Plays the song through a fresh MediaService on the given card while a waveaudio capture records
// its mix, polls once a second until the song's position reaches its length, then saves the
// capture to wave and reads it back as interleaved shorts. A failed command is only reported on
// stderr. If the saved file cannot be opened the result is empty, and onsets() then places every
// click at frame 0.
std::vector<short> record(std::shared_ptr<sonabar::sound::SoundCard> card, const std::string& song,
                          const std::string& wave) {
    sonabar::mci::MediaService service(std::move(card));
    auto send = [&](const std::string& command) {
        std::string reply;
        if (service.send(command, reply) != 0) {
            std::fprintf(stderr, "failed: %s\n", command.c_str());
        }
        return reply;
    };
    send("open " + song + " type sequencer alias midi");
    send("open new type waveaudio alias capture");
    send("play midi");
    send("record capture");
    const long length = std::stol(send("status midi length"));
    while (std::stol(send("status midi position")) < length) {
        std::this_thread::sleep_for(1s);
    }
    send("stop capture");
    send("stop midi");
    send("save capture " + wave);
    send("close all");
    SF_INFO info{};
    SNDFILE* file = sf_open(wave.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return {};
    }
    // Two shorts per frame, so the file is read as stereo.
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// For note n, returns the first frame in [n*22050, n*22050+22050) whose left sample exceeds 64 in
// magnitude. For example, note 3 is searched over frames 66150 to 88199. A window with no such
// sample, or lying past the end, yields the recording's frame count, so a lost click shows up as a
// large shift.
std::vector<std::size_t> onsets(const std::vector<short>& samples) {
    std::vector<std::size_t> found;
    for (int n = 0; n < kNotes; ++n) {
        const std::size_t from = static_cast<std::size_t>(n) * 22050;
        std::size_t at = samples.size() / 2;
        for (std::size_t i = from; i < samples.size() / 2 && i < from + 22050; ++i) {
            if (std::abs(samples[2 * i]) > 64) {
                at = i;
                break;
            }
        }
        found.push_back(at);
    }
    return found;
}

}  // namespace

int main() {
    TempFolder folder;
    TrackBody body;
    body.event(0, {0xc0, 115});
    for (int i = 0; i < kNotes; ++i) {
        // Each note-on comes 384 ticks after the previous note-off, which came 96 ticks after its
        // own note-on, so onsets are 480 ticks apart. The first note-on has delta 0, so it sounds
        // together with the program change.
        body.event(i == 0 ? 0 : 384, {0x90, 76, 110}).event(96, {0x80, 76, 0});
    }
    // The song ends 240 ticks after the last onset.
    body.end(144);
    const std::string song = folder.file("clicks.mid", smf(0, 480, {body}));
    // The virtual card's recording is the reference: every click's frame there is what each Pulse
    // server must hit exactly.
    const std::vector<short> reference =
        record(std::make_shared<sonabar::sound::VirtualCard>(20.0), song, (folder.path() / "virtual.wav").string());
    const std::vector<std::size_t> expected = onsets(reference);
    std::printf("virtual card: %zu frames\n", reference.size() / 2);

    for (auto kind : {PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire}) {
        if (!PrivatePulseServer::installed(kind)) {
            std::printf("%s: not installed\n", PrivatePulseServer::name(kind));
            continue;
        }
        PrivatePulseServer server(kind);
        if (!server.running()) {
            std::printf("%s: %s\n", PrivatePulseServer::name(kind), server.why().c_str());
            continue;
        }
        std::string error;
        std::shared_ptr<sonabar::sound::PulseCard> card = sonabar::sound::PulseCard::open(2000ms, &error);
        if (!card) {
            std::printf("%s: %s\n", PrivatePulseServer::name(kind), error.c_str());
            continue;
        }
        // The load: 2 GB of synchronous writes to the disk that holds the spool (the state folder).
        const char* state = std::getenv("XDG_STATE_HOME");
        const std::string target = std::string(state != nullptr ? state : "/tmp") + "/disk-load";
        const std::string of = "of=" + target;
        // 2048 blocks of 1 MiB with oflag=sync, so each block waits for the disk before the next
        // is written.
        const char* argv[] = {"dd", "if=/dev/zero", of.c_str(), "bs=1M", "count=2048", "oflag=sync", "status=none",
                              nullptr};
        pid_t dd = 0;
        posix_spawnp(&dd, "dd", nullptr, nullptr, const_cast<char**>(argv), environ);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<short> recorded = record(card, song, (folder.path() / "pulse.wav").string());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int ddDone = 0;
        // WNOHANG returns 0 only while dd still runs, which tells whether the load lasted through
        // the whole recording. dd is then killed and reaped before its file is removed.
        const bool ddRunning = waitpid(dd, &ddDone, WNOHANG) == 0;
        kill(dd, SIGKILL);
        waitpid(dd, &ddDone, 0);
        std::filesystem::remove(target);

        const std::vector<std::size_t> heard = onsets(recorded);
        int moved = 0;
        long worst = 0;
        for (int n = 0; n < kNotes; ++n) {
            // A positive shift means the click came later than on the virtual card. moved counts
            // clicks off by any frame, and worst keeps the largest shift in either direction; for
            // example, shifts -3, 0 and 5 give moved 2 and worst 5.
            const long shift = static_cast<long>(heard[n]) - static_cast<long>(expected[n]);
            moved += shift != 0 ? 1 : 0;
            worst = std::max(worst, std::labs(shift));
        }
        std::printf("%s under disk load: %zu frames (virtual %zu), %d of %d clicks off their frame (worst %ld), "
                    "%llu underflows, recorded in %.1f s, dd %s\n",
                    PrivatePulseServer::name(kind), recorded.size() / 2, reference.size() / 2, moved, kNotes, worst,
                    static_cast<unsigned long long>(card->underflows()), seconds,
                    ddRunning ? "still writing at the end" : "finished before the end");
    }
    return 0;
}
