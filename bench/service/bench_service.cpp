// Measures the status tick's eight commands against a recording device, and the card's CPU use while recording.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci/MediaService.h"
#include "platform/sound/VirtualCard.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system CPU of the whole process, as whole seconds plus microseconds.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Any failure ends the benchmark with status 1, because the measurements after it need the device
// open and recording.
void must(sonabar::mci::MediaService& service, const char* command, std::string& reply) {
    if (service.send(command, reply) != 0) {
        std::fprintf(stderr, "command failed: %s\n", command);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Defaults are 20000 rounds and 10 s per CPU window. The percentile lookup below needs at
    // least one round.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 10.0;

    sonabar::mci::MediaService service(std::make_shared<sonabar::sound::VirtualCard>(1.0));
    std::string reply;

    // For comparison: the card running with nothing to play or record.
    {
        const double cpuStart = cpuSeconds();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        const double cpu = cpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        std::printf("idle card:         %.3f s CPU in %.3f s wall = %.2f %% of one core\n", cpu, wall,
                    100.0 * cpu / wall);
    }
    // The format is self-consistent: 2 channels of 16 bits make an alignment of 4 bytes per frame,
    // and 44100 frames of 4 bytes make 176400 bytes a second.
    for (const char* command : {"close all", "open new type waveaudio alias capture", "seek capture to start",
                                "set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec "
                                "176400",
                                "record capture"}) {
        must(service, command, reply);
    }

    // CPU of the whole process while the card records silence and nobody sends commands.
    const double cpuStart = cpuSeconds();
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    std::printf("recording silence: %.3f s CPU in %.3f s wall = %.2f %% of one core\n", cpu, wall, 100.0 * cpu / wall);

    // Eight commands, switching the time format between ms and bytes to read the length in each.
    const char* tick[] = {"set capture time format ms",   "status capture length",   "set capture time format bytes",
                          "status capture length",        "status capture channels", "status capture bitspersample",
                          "status capture samplespersec", "status capture mode"};
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    char buffer[255];
    for (int round = 0; round < rounds; ++round) {
        // One sample is the wall time of all eight commands together, in microseconds.
        const auto start = Clock::now();
        for (const char* command : tick) {
            // The window's way: the process-wide contract with a 255-character buffer.
            if (service.send(command, buffer, sizeof buffer) != 0) {
                std::fprintf(stderr, "command failed: %s\n", command);
                return 1;
            }
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // Nearest rank without interpolation: with 20000 rounds, q = 0.99 picks index floor(0.99 ×
    // 19999) = 19799.
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("status tick (8 commands) over %d rounds: median %.2f us, p90 %.2f us, p99 %.2f us, max %.2f us\n",
                rounds, at(0.5), at(0.9), at(0.99), micros.back());
    // A median tick of m µs at 5 ticks a second costs 5m µs per second, that is 5m/1e6 of a core
    // or 5m/1e4 percent; for example, 20 µs gives 0.01 %.
    std::printf("at 5 ticks a second that is %.4f %% of one core\n", at(0.5) * 5 / 1e4);
    must(service, "stop capture", reply);
    must(service, "close capture", reply);
    return 0;
}
