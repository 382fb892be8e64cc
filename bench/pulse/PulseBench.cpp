// Measures the PulseAudio card on a private server: how late a source's first sample lands in the capture, and
// the CPU the card uses while recording, against parec recording the same monitor.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"

using namespace std::chrono_literals;
using sonabar::sound::CaptureSink;
using sonabar::sound::kChannels;
using sonabar::sound::kSampleRate;
using sonabar::sound::PulseCard;
using sonabar::sound::SoundSource;
using sonabar::test::PrivatePulseServer;

namespace {

// Adds a 440 Hz sine of amplitude 0.5 to both channels of the interleaved mix. Its phase comes
// from the card frame, so consecutive blocks join without a jump.
class Tone : public SoundSource {
public:
    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override {
        for (std::size_t i = 0; i < frames; ++i) {
            auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * (cardFrame + i) / kSampleRate));
            mix[2 * i] += v;
            mix[2 * i + 1] += v;
        }
    }
};

// Counts captured frames and keeps the capture-time frame of the first sample louder than 1000 in
// magnitude, or -1 while none has come. capture() and both readers lock the same mutex, so they
// may run on different threads.
class Counter : public CaptureSink {
public:
    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t) override {
        std::lock_guard<std::mutex> hold(mutex_);
        for (std::size_t i = 0; i < count * kChannels && firstLoud_ < 0; ++i) {
            if (std::abs(frames[i]) > 1000) {
                // frames_ still counts only the earlier blocks, so sample i lies in frame frames_
                // + i / kChannels. For example, with two channels, 882 frames counted and i = 5,
                // that is frame 884.
                firstLoud_ = static_cast<long>(frames_ + i / kChannels);
            }
        }
        frames_ += count;
    }
    long firstLoud() {
        std::lock_guard<std::mutex> hold(mutex_);
        return firstLoud_;
    }
    std::size_t frames() {
        std::lock_guard<std::mutex> hold(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::size_t frames_ = 0;
    long firstLoud_ = -1;
};

// User plus system CPU in seconds, either of this process (RUSAGE_SELF) or of its ended and
// waited-for children (RUSAGE_CHILDREN).
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy and needs at least one value. The median is the element at size/2, which is
// index 10 for the 20 rounds here.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.1f ms, min %.1f ms, max %.1f ms (n=%zu)\n", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
}

}  // namespace

int main() {
    PrivatePulseServer server;
    if (!server.running()) {
        std::fprintf(stderr, "no private server: %s\n", server.why().c_str());
        return 1;
    }
    std::string error;
    auto card = PulseCard::open(2000ms, &error);
    if (!card) {
        std::fprintf(stderr, "no card: %s\n", error.c_str());
        return 1;
    }
    constexpr int kRounds = 20;

    // 1. Source and capture started together: where is the source's first sample in the capture?
    std::vector<double> together;
    for (int i = 0; i < kRounds; ++i) {
        auto tone = std::make_shared<Tone>();
        auto counter = std::make_shared<Counter>();
        card->addTogether(tone, counter);
        std::this_thread::sleep_for(300ms);
        card->removeSource(tone);
        card->removeCapture(counter);
        // Frames become milliseconds: at a kSampleRate of 44100, frame 2205 is 50 ms. A round
        // where no loud sample arrived records -1 frame, a small negative value.
        together.push_back(counter->firstLoud() * 1000.0 / kSampleRate);
        std::this_thread::sleep_for(100ms);
    }
    report("addTogether: first sample of the source at capture time", together);

    // 2. Capture already running, source added: its first sample against the wall time of addSource().
    std::vector<double> late;
    for (int i = 0; i < kRounds; ++i) {
        auto tone = std::make_shared<Tone>();
        auto counter = std::make_shared<Counter>();
        // start is taken before addCapture, so capture frame 0 is treated as that moment.
        // Subtracting addedMs, about 200 ms, leaves the delay from addSource to the tone's first
        // sample in the capture.
        auto start = std::chrono::steady_clock::now();
        card->addCapture(counter);
        std::this_thread::sleep_for(200ms);
        auto added = std::chrono::steady_clock::now();
        card->addSource(tone);
        std::this_thread::sleep_for(300ms);
        card->removeSource(tone);
        card->removeCapture(counter);
        double addedMs = std::chrono::duration<double, std::milli>(added - start).count();
        late.push_back(counter->firstLoud() * 1000.0 / kSampleRate - addedMs);
        std::this_thread::sleep_for(100ms);
    }
    report("addSource during a capture: source start to its first sample in the capture", late);

    // 3. CPU while recording 10 s of a playing sink: the card, then parec on the same monitor.
    constexpr double kSeconds = 10.0;
    {
        auto tone = std::make_shared<Tone>();
        auto counter = std::make_shared<Counter>();
        // Only a capture runs here. The CPU counted is the whole process's, card included, over
        // the wall time actually elapsed.
        double before = cpuSeconds(RUSAGE_SELF);
        auto start = std::chrono::steady_clock::now();
        card->addCapture(counter);
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        card->removeCapture(counter);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - before;
        std::printf("card recording %.1f s: CPU %.3f s = %.2f %% of one core, captured %.2f s\n", wall, cpu,
                    100.0 * cpu / wall, counter->frames() / double(kSampleRate));
    }
    // Drops this reference to the card before parec records the same monitor.
    card.reset();
    for (const char* latency : {"--latency-msec=20", ""}) {
        // The difference counts the shell, timeout and parec only as far as they have ended and
        // been waited for when server.run returns.
        double before = cpuSeconds(RUSAGE_CHILDREN);
        // An empty latency option leaves parec on the server's default buffer.
        // std::to_string(10.0) yields 10.000000, which timeout takes as seconds.
        std::string command = "timeout " + std::to_string(kSeconds) + " parec -d " + PrivatePulseServer::kSink +
                              ".monitor --raw " + latency + " > /dev/null";
        server.run(command);
        double cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
        std::printf("parec %s recording %.1f s: CPU %.3f s = %.2f %% of one core (with timeout and shell)\n",
                    *latency ? latency : "(server's default buffer)", kSeconds, cpu, 100.0 * cpu / kSeconds);
    }
    return 0;
}
