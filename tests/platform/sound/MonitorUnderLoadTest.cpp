// A recording without a song on a busy machine keeps every frame the server sends: compared with a reference
// recorder of the same source (parecord) on cold private servers, while busy loops load every core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"

namespace sonabar::sound {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using Samples = std::vector<std::int16_t>;

// Two loops that never wait on each core, in this process, beside the card's threads and the server's.
class BusyLoops {
public:
    BusyLoops() {
        const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < 2 * cores; ++i) {
            threads_.emplace_back([this] {
                volatile std::uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    n = n + 1;
                }
            });
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A program of the user's on the test's server (pacat playing, parecord recording), ended by an interrupt as a user
// ends it with Ctrl+C.
class Program {
public:
    Program(const PrivatePulseServer& server, std::vector<std::string> args) {
        pid_ = server.start(std::move(args));
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Interrupts the program and waits for it (killed after 5 s).
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class Recording : public CaptureSink {
public:
    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!samples_.empty() && cardFrame != first_ + samples_.size() / kChannels) {
            contiguous_ = false;
        }
        if (samples_.empty()) {
            first_ = cardFrame;
        }
        samples_.insert(samples_.end(), frames, frames + count * kChannels);
    }
    Samples samples() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return samples_;
    }
    bool contiguous() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return contiguous_;
    }

private:
    mutable std::mutex mutex_;
    Samples samples_;
    std::uint64_t first_ = 0;
    bool contiguous_ = true;
};

// A -6 dBFS sine: never more than a few samples in a row below -40 dBFS.
constexpr double kPeak = 16422.0;
constexpr int kQuiet = 328;  // -40 dBFS

std::filesystem::path writeTone(const std::filesystem::path& folder, double hertz, double seconds) {
    const std::filesystem::path file = folder / "steady.raw";
    std::ofstream out(file, std::ios::binary);
    const auto frames = static_cast<std::size_t>(seconds * kSampleRate);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v =
            static_cast<std::int16_t>(std::lrint(kPeak * std::sin(2.0 * std::numbers::pi * hertz * i / kSampleRate)));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return file;
}

Samples readRaw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Samples samples(bytes.size() / sizeof(std::int16_t) / kChannels * kChannels);
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
    return samples;
}

// The silent stretches (10 ms or more below -40 dBFS) between the first and the last frame with sound, in seconds.
std::vector<double> gapsIn(const Samples& samples) {
    const std::size_t frames = samples.size() / kChannels;
    auto loud = [&](std::size_t i) { return std::abs(samples[i * kChannels]) > kQuiet; };
    std::size_t first = 0;
    while (first < frames && !loud(first)) {
        ++first;
    }
    std::vector<double> gaps;
    std::size_t quiet = 0;
    for (std::size_t i = first; i < frames; ++i) {
        if (loud(i)) {
            if (quiet >= static_cast<std::size_t>(kSampleRate / 100)) {
                gaps.push_back(static_cast<double>(quiet) / kSampleRate);
            }
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return gaps;
}

double total(const std::vector<double>& gaps) {
    double sum = 0.0;
    for (double gap : gaps) {
        sum += gap;
    }
    return sum;
}

double longest(const std::vector<double>& gaps) {
    return gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
}

class MonitorWithServerUnderLoad : public ::testing::TestWithParam<std::tuple<PrivatePulseServer::Kind, const char*>> {
protected:
    void SetUp() override {
        if (!PrivatePulseServer::installed(std::get<0>(GetParam()))) {
            GTEST_SKIP() << PrivatePulseServer::name(std::get<0>(GetParam())) << " is not installed on this machine";
        }
        server = std::make_unique<PrivatePulseServer>(std::get<0>(GetParam()));
        ASSERT_TRUE(server->running()) << server->why();
        std::string error;
        card = PulseCard::open(2000ms, &error);
        ASSERT_NE(card, nullptr) << error;
    }
    void TearDown() override {
        card.reset();
        server.reset();
    }

    std::unique_ptr<PrivatePulseServer> server;
    std::unique_ptr<PulseCard> card;
};

// A steady tone that a program starts on a cold server, recorded for 10 s by the card and by parecord from the same
// monitor, while two busy loops run on each core; 3 s in, the card's thread stops for a second, as a thread of a
// busy machine may. The server goes on sending meanwhile, and the card must keep all of it: every silent stretch
// in the card's recording is one parecord has too (a server starved by the load plays holes into the tone; both
// recorders then hold them), and the recording is never longer than the time it ran.
TEST_P(MonitorWithServerUnderLoad, ASteadyToneKeepsEveryFrameTheServerSent) {
    const char* input = std::get<1>(GetParam());
    ASSERT_TRUE(card->setCaptureInput(input));
    const std::filesystem::path reference = server->folder() / "reference.raw";
    const std::filesystem::path tone = writeTone(server->folder(), 1000.0, 13.0);
    auto recording = std::make_shared<Recording>();
    double elapsed = 0.0;
    {
        BusyLoops load;
        Program parecord(
            *server,
            {"/usr/bin/parecord", "--raw", "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=20",
             std::string("--device=") + PrivatePulseServer::kSink + ".monitor", reference.string()});
        Program player(*server, {"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--property=application.name=Radio One", tone.string()});
        const auto start = std::chrono::steady_clock::now();
        card->addCapture(recording);
        std::this_thread::sleep_for(3s);
        card->pauseNextRead(1s);
        std::this_thread::sleep_until(start + 10s);
        card->removeCapture(recording);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The reference goes on a little longer: it must hold all the tone the card's recording holds.
        std::this_thread::sleep_for(2s);
        parecord.stop();
    }
    const Samples ours = recording->samples();
    const Samples theirs = readRaw(reference);
    const std::vector<double> ourGaps = gapsIn(ours);
    const std::vector<double> theirGaps = gapsIn(theirs);
    const double seconds = static_cast<double>(ours.size() / kChannels) / kSampleRate;
    std::printf(
        "[ figures  ] %s, %s: the card's recording holds %.3f s of %.3f s with %zu gap(s), %.3f s in all, "
        "the longest %.3f s; parecord's %.3f s with %zu gap(s), %.3f s in all, the longest %.3f s\n",
        PrivatePulseServer::name(std::get<0>(GetParam())), input, seconds, elapsed, ourGaps.size(), total(ourGaps),
        longest(ourGaps), static_cast<double>(theirs.size() / kChannels) / kSampleRate, theirGaps.size(),
        total(theirGaps), longest(theirGaps));
    ASSERT_GT(seconds, 5.0) << "the tone never came";
    ASSERT_GT(theirs.size(), ours.size()) << "the reference recorded less than the card";
    // 10 ms of slack: a gap's edges fall on different frames in the two recordings' blocks.
    EXPECT_LE(longest(ourGaps), longest(theirGaps) + 0.01);
    EXPECT_LE(total(ourGaps), total(theirGaps) + 0.01 * static_cast<double>(theirGaps.size() + 1));
    // Silence put in for late data and the data kept as well would make it longer than the time recorded.
    EXPECT_LE(seconds, elapsed + 0.05);
    EXPECT_TRUE(recording->contiguous());
}

INSTANTIATE_TEST_SUITE_P(Cold, MonitorWithServerUnderLoad,
                         ::testing::Combine(::testing::Values(PrivatePulseServer::Kind::PulseAudio,
                                                              PrivatePulseServer::Kind::PipeWire),
                                            ::testing::Values("default", "program:Radio One")),
                         [](const ::testing::TestParamInfo<std::tuple<PrivatePulseServer::Kind, const char*>>& info) {
                             return std::string(PrivatePulseServer::name(std::get<0>(info.param))) +
                                    (std::string(std::get<1>(info.param)) == "default" ? "Default" : "Program");
                         });

}  // namespace
}  // namespace sonabar::sound
