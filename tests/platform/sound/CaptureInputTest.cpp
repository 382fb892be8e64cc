// What a recording without a song takes in on a real sound server: the default output, another output, an input,
// or one program alone, followed across its streams and through its absence; and the level meter on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"
#include "platform/sound/Take.h"

namespace sonabar::sound {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;

// A -6 dBFS sine: 32768 * 10^(-6/20).
constexpr double kMinus6dB = 16422.0;
// -12 dBFS: two of them played at once stay clear of full scale.
constexpr double kMinus12dB = 8230.0;

// Writes `seconds` of a sine of amplitude `peak` as raw 16-bit stereo at `rate`, for pacat.
std::filesystem::path writeTone(const std::filesystem::path& folder, double hertz, double seconds, int rate = 44100,
                                double peak = kMinus6dB) {
    std::filesystem::path file = folder / ("tone-" + std::to_string(static_cast<int>(hertz)) + "-" +
                                           std::to_string(rate) + "-" + std::to_string(std::lrint(peak)) + ".raw");
    std::ofstream out(file, std::ios::binary);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v = static_cast<std::int16_t>(std::lrint(peak * std::sin(2.0 * std::numbers::pi * hertz * i / rate)));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return file;
}

// A program of the user's: pacat playing a file under an application name of its own, until the file has played
// or the test ends.
class Program {
public:
    Program(const PrivatePulseServer& server, const std::string& name, const std::filesystem::path& file,
            int rate = 44100, const std::string& sink = "") {
        std::vector<std::string> args = {"/usr/bin/pacat",
                                         "--playback",
                                         "--raw",
                                         "--format=s16le",
                                         "--rate=" + std::to_string(rate),
                                         "--channels=2",
                                         "--property=application.name=" + name};
        if (!sink.empty()) {
            args.push_back("--device=" + sink);
        }
        args.push_back(file.string());
        pid_ = server.start(std::move(args));
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the program has played its file and ended; false after `limit`.
    bool waitEnded(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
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
    std::vector<std::int16_t> samples() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return samples_;
    }
    bool contiguous() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return contiguous_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::uint64_t first_ = 0;
    bool contiguous_ = true;
};

using Samples = std::vector<std::int16_t>;

// Frames that carry sound (left channel louder than -40 dBFS).
std::size_t loudFrames(const Samples& samples) {
    std::size_t loud = 0;
    for (std::size_t i = 0; i < samples.size(); i += kChannels) {
        loud += std::abs(samples[i]) > 328 ? 1 : 0;
    }
    return loud;
}

// The part from the first to the last frame with sound.
Samples soundingPart(const Samples& samples) {
    std::size_t first = samples.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); i += kChannels) {
        if (std::abs(samples[i]) > 328) {
            first = std::min(first, i);
            last = i + kChannels;
        }
    }
    return first < last ? Samples(samples.begin() + static_cast<std::ptrdiff_t>(first),
                                  samples.begin() + static_cast<std::ptrdiff_t>(last))
                        : Samples{};
}

// Amplitude of one frequency in the left channel relative to full scale, through a Hann window, so that a strong
// tone's leakage does not hide how far down a weak one is.
double strengthOf(const Samples& samples, double hertz) {
    const std::size_t frames = samples.size() / kChannels;
    if (frames < 2) {
        return 0.0;
    }
    const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hertz / kSampleRate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (frames - 1));
        const double s0 = window * samples[i * kChannels] / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 4.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

double decibels(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// The median over tenths of a second of `measure` on each. A server starved of the processor by a busy machine
// drops a moment of sound now and then (PipeWire's resampler then rings over full scale for a few milliseconds);
// such a click is broadband and would mask a tone 60 dB down in a measure of the whole, whatever is recorded. The
// median looks past a few clicks, and a tone that leaks in is in every tenth.
double median(const Samples& samples, const std::function<double(const Samples&)>& measure) {
    const std::size_t window = kSampleRate / 10 * kChannels;
    std::vector<double> values;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        values.push_back(measure(Samples(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                         samples.begin() + static_cast<std::ptrdiff_t>(at + window))));
    }
    if (values.empty()) {
        return 0.0;
    }
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The level of the tone at `hertz`, in dBFS.
double toneDb(const Samples& samples, double hertz) {
    return decibels(median(samples, [&](const Samples& part) { return strengthOf(part, hertz); }));
}

// How far the tone at `other` stands below the one at `main`, in dB.
double belowDb(const Samples& samples, double other, double main) {
    return decibels(median(samples, [&](const Samples& part) { return strengthOf(part, other) / strengthOf(part, main); }));
}

// The weakest tenth of a second of the tone at `hertz` in `samples`, in dBFS.
double weakestTenthDb(const Samples& samples, double hertz) {
    const std::size_t tenth = kSampleRate / 10 * kChannels;
    double weakest = 0.0;
    for (std::size_t at = 0; at + tenth <= samples.size(); at += tenth) {
        const Samples piece(samples.begin() + static_cast<std::ptrdiff_t>(at),
                            samples.begin() + static_cast<std::ptrdiff_t>(at + tenth));
        weakest = std::min(weakest, decibels(strengthOf(piece, hertz)));
    }
    return weakest;
}

class CaptureInputs : public ::testing::TestWithParam<PrivatePulseServer::Kind> {
protected:
    void SetUp() override {
        if (!PrivatePulseServer::installed(GetParam())) {
            GTEST_SKIP() << PrivatePulseServer::name(GetParam()) << " is not installed on this machine";
        }
        server = std::make_unique<PrivatePulseServer>(GetParam());
        ASSERT_TRUE(server->running()) << server->why();
        std::string error;
        card = PulseCard::open(2000ms, &error);
        ASSERT_NE(card, nullptr) << error;
    }
    void TearDown() override {
        card.reset();
        server.reset();
    }

    // Waits until the card offers `input`; false after 5 s.
    bool offered(const std::string& input) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> inputs = card->captureInputs();
            if (std::find(inputs.begin(), inputs.end(), input) != inputs.end()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Records until the capture holds `seconds` of sound; a cold sink may take a second or two to send anything.
    std::shared_ptr<Recording> recordSound(double seconds) {
        auto recording = std::make_shared<Recording>();
        card->addCapture(recording);
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (loudFrames(recording->samples()) < static_cast<std::size_t>(seconds * kSampleRate) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        card->removeCapture(recording);
        return recording;
    }

    // Ends a recording started at `start`, which must hold as long as it ran (within 0.25 s) without a hole. Returns
    // its samples and how long it ran, in seconds.
    std::pair<Samples, double> endRecording(const std::shared_ptr<Recording>& recording,
                                            std::chrono::steady_clock::time_point start) {
        card->removeCapture(recording);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Samples samples = recording->samples();
        EXPECT_TRUE(recording->contiguous());
        EXPECT_NEAR(static_cast<double>(samples.size() / kChannels) / kSampleRate, elapsed, 0.25);
        return {std::move(samples), elapsed};
    }

    // Loads a null sink as a device that can be plugged in and out; returns its module number.
    std::string plugIn(const std::string& sink) {
        const std::filesystem::path answer = server->folder() / "module";
        if (server->run("pactl load-module module-null-sink sink_name=" + sink + " rate=44100 channels=2 >'" +
                        answer.string() + "'") != 0) {
            return "";
        }
        std::string module;
        std::ifstream(answer) >> module;
        return module;
    }

    std::unique_ptr<PrivatePulseServer> server;
    std::unique_ptr<PulseCard> card;
};

TEST_P(CaptureInputs, OneProgramAloneHoldsItsToneAndAnotherProgramsIsAtLeast60dBDown) {
    Program one(*server, "Radio One", writeTone(server->folder(), 1000.0, 12.0));
    Program two(*server, "Radio Two", writeTone(server->folder(), 2000.0, 12.0));
    ASSERT_TRUE(offered("program:Radio One"));
    ASSERT_TRUE(offered("program:Radio Two"));
    struct Case {
        const char* input;
        double present;
        double absent;  // 0: both tones are there
    } cases[] = {{"program:Radio One", 1000.0, 2000.0},
                 {"program:Radio Two", 2000.0, 1000.0},
                 {"default", 1000.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(card->setCaptureInput(c.input));
        EXPECT_EQ(card->captureInput(), c.input);
        std::shared_ptr<Recording> recording = recordSound(1.0);
        const Samples sound = soundingPart(recording->samples());
        ASSERT_GE(sound.size() / kChannels, static_cast<std::size_t>(kSampleRate)) << "no sound recorded";
        EXPECT_TRUE(recording->contiguous());
        EXPECT_NEAR(toneDb(sound, c.present), -6.0, 1.0);
        if (c.absent > 0.0) {
            EXPECT_LT(belowDb(sound, c.absent, c.present), -60.0);
        } else {
            // Everything the output plays: the other program too, which shows the measure can see it.
            EXPECT_NEAR(toneDb(sound, 2000.0), -6.0, 1.0);
        }
    }
}

// A stream of the program's that starts while it is recorded joins the recording; when it ends, the one that goes
// on is recorded on, without a hole where the other came or went.
TEST_P(CaptureInputs, AProgramsStreamThatStartsJoinsAndOneThatEndsLeavesTheOtherWhole) {
    Program radio(*server, "Radio One", writeTone(server->folder(), 1000.0, 12.0, 44100, kMinus12dB));
    ASSERT_TRUE(offered("program:Radio One"));
    ASSERT_TRUE(card->setCaptureInput("program:Radio One"));
    auto recording = std::make_shared<Recording>();
    const auto start = std::chrono::steady_clock::now();
    card->addCapture(recording);
    const auto deadline = start + 8s;
    while (loudFrames(recording->samples()) < kSampleRate / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(loudFrames(recording->samples()), static_cast<std::size_t>(kSampleRate / 2)) << "no sound came in";
    {
        Program jingle(*server, "Radio One", writeTone(server->folder(), 2000.0, 1.5, 44100, kMinus12dB));
        ASSERT_TRUE(jingle.waitEnded(10s));
    }
    std::this_thread::sleep_for(1s);
    const auto [samples, elapsed] = endRecording(recording, start);
    const Samples sound = soundingPart(samples);
    ASSERT_GE(sound.size() / kChannels, static_cast<std::size_t>(2 * kSampleRate)) << "no sound recorded";
    // The stream that plays all along is in every tenth of a second. (A starved server's dropped moment of sound
    // takes a few dB off a tenth, not 8.)
    EXPECT_GT(weakestTenthDb(sound, 1000.0), -20.0);
    // The jingle is heard for most of its 1.5 s (a new stream's first moments may come before the card attaches
    // to it), and nothing of it after it ended.
    const std::size_t tenth = kSampleRate / 10 * kChannels;
    int heard = 0;
    for (std::size_t at = 0; at + tenth <= sound.size(); at += tenth) {
        const Samples piece(sound.begin() + static_cast<std::ptrdiff_t>(at),
                            sound.begin() + static_cast<std::ptrdiff_t>(at + tenth));
        heard += decibels(strengthOf(piece, 2000.0)) > -20.0 ? 1 : 0;
    }
    EXPECT_GE(heard, 10);
    EXPECT_LE(heard, 16);
    const Samples after(sound.end() - static_cast<std::ptrdiff_t>(5 * tenth), sound.end());
    EXPECT_LT(belowDb(after, 2000.0, 1000.0), -60.0);
    std::printf("[ figures  ] %s: the jingle's 2 kHz in %d tenths of a second; 1 kHz at %.2f dBFS in its weakest "
                "tenth; the capture holds %.3f s of %.3f s\n",
                PrivatePulseServer::name(GetParam()), heard, weakestTenthDb(sound, 1000.0),
                static_cast<double>(samples.size() / kChannels) / kSampleRate, elapsed);
}

TEST_P(CaptureInputs, AnOutputOrAnInputSourceIsRecordedWithoutWhatTheDefaultOutputPlays) {
    // A null sink's monitor offered as a source stands in for a line input.
    Program onOther(*server, "Tape Deck", writeTone(server->folder(), 1000.0, 12.0, 48000), 48000,
                    PrivatePulseServer::kOtherSink);
    Program onDefault(*server, "Chimes", writeTone(server->folder(), 2000.0, 12.0));
    ASSERT_TRUE(offered(std::string("output:") + PrivatePulseServer::kOtherSink));
    for (const std::string& input : {std::string("source:") + PrivatePulseServer::kOtherSink + ".monitor",
                                    std::string("output:") + PrivatePulseServer::kOtherSink}) {
        SCOPED_TRACE(input);
        ASSERT_TRUE(card->setCaptureInput(input));
        EXPECT_EQ(card->captureSource(), std::string(PrivatePulseServer::kOtherSink) + ".monitor");
        std::shared_ptr<Recording> recording = recordSound(1.0);
        const Samples sound = soundingPart(recording->samples());
        ASSERT_GE(sound.size() / kChannels, static_cast<std::size_t>(kSampleRate)) << "no sound recorded";
        EXPECT_NEAR(toneDb(sound, 1000.0), -6.0, 1.0);
        EXPECT_LT(belowDb(sound, 2000.0, 1000.0), -60.0);
    }
}

TEST_P(CaptureInputs, AnOutputThatGoesAwayIsSilenceAndComesBackIntoTheSameRecording) {
    const std::string usb = "sonabar_usb";
    std::string module = plugIn(usb);
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(card->setCaptureInput("output:" + usb));
    auto recording = std::make_shared<Recording>();
    const auto start = std::chrono::steady_clock::now();
    card->addCapture(recording);
    {
        Program before(*server, "Player", writeTone(server->folder(), 1000.0, 10.0), 44100, usb);
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (loudFrames(recording->samples()) < kSampleRate / 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GE(loudFrames(recording->samples()), static_cast<std::size_t>(kSampleRate / 2));
        // Unplugged while it plays.
        ASSERT_EQ(server->run("pactl unload-module " + module), 0);
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_NE(card->note().find(usb), std::string::npos) << card->note();
    const std::size_t whileAway = recording->samples().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(recording->samples().size(), whileAway) << "the recording goes on while the output is away";
    module = plugIn(usb);
    ASSERT_FALSE(module.empty());
    {
        Program after(*server, "Player", writeTone(server->folder(), 1500.0, 10.0), 44100, usb);
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Samples samples = recording->samples();
            const std::size_t frames = samples.size() / kChannels;
            if (frames > kSampleRate && decibels(strengthOf(Samples(samples.end() - kSampleRate / 2 * kChannels,
                                                                        samples.end()),
                                                            1500.0)) > -10.0) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        card->removeCapture(recording);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(card->note(), "");
    const Samples samples = recording->samples();
    EXPECT_TRUE(recording->contiguous());
    EXPECT_NEAR(static_cast<double>(samples.size() / kChannels) / kSampleRate, elapsed, 0.25);
    const Samples sound = soundingPart(samples);
    // The first and the last half second of sound: five tenths each for the median.
    const auto half = static_cast<std::ptrdiff_t>(kSampleRate / 2 * kChannels);
    ASSERT_GT(sound.size(), static_cast<std::size_t>(2 * half));
    EXPECT_NEAR(toneDb(Samples(sound.begin(), sound.begin() + half), 1000.0), -6.0, 1.0);
    EXPECT_NEAR(toneDb(Samples(sound.end() - half, sound.end()), 1500.0), -6.0, 1.0);
    // The time away is silence in the middle: at least the 0.9 s the test waited.
    std::size_t longestQuiet = 0;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < sound.size(); i += kChannels) {
        quiet = sound[i] == 0 ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    EXPECT_GT(static_cast<double>(longestQuiet) / kSampleRate, 0.8);
}

TEST_P(CaptureInputs, TheMeterOfATakeReadsMinus6dBFSForAMinus6dBFSSine) {
    Program one(*server, "Radio One", writeTone(server->folder(), 1000.0, 12.0));
    ASSERT_TRUE(card->setCaptureInput("program:Radio One"));
    auto spool = CaptureSpool::create();
    ASSERT_NE(spool, nullptr);
    auto take = std::make_shared<TakeRecorder>(*spool, 0);
    card->addCapture(take);
    take->start();
    // Readings a little more than a tenth of a second apart while sound comes in. A server starved by a busy
    // machine now and then drops a moment of the program's sound, and PipeWire's resampler then rings over full
    // scale for a few milliseconds: the meter rightly shows that click as a higher peak for the 0.3 s it covers.
    // So the peak is judged on the readings of the plain sine, the lowest (a click only raises a reading), and the
    // RMS, which a click hardly moves, on their median.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<LevelMeter::Levels> readings;
    while (readings.size() < 15 && std::chrono::steady_clock::now() < deadline) {
        const LevelMeter::Levels levels = take->meter()->read();
        if (levels.rmsDb[0] > -12.0 && levels.rmsDb[1] > -12.0) {
            readings.push_back(levels);
            std::this_thread::sleep_for(110ms);
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    card->removeCapture(take);
    take->finish();
    take->drain();
    ASSERT_EQ(readings.size(), 15U) << "no sound came in";
    for (std::size_t c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        std::vector<float> peaks;
        std::vector<float> rms;
        for (const LevelMeter::Levels& levels : readings) {
            peaks.push_back(levels.peakDb[c]);
            rms.push_back(levels.rmsDb[c]);
        }
        std::sort(peaks.begin(), peaks.end());
        std::sort(rms.begin(), rms.end());
        EXPECT_NEAR(peaks.front(), -6.0, 0.2);
        // A sine's RMS is 3 dB below its peak.
        EXPECT_NEAR(rms[rms.size() / 2], -9.0, 0.2);
        std::printf("[ figures  ] %s, channel %zu: peak %.2f to %.2f dBFS, RMS median %.2f dBFS over %zu readings\n",
                    PrivatePulseServer::name(GetParam()), c, static_cast<double>(peaks.front()),
                    static_cast<double>(peaks.back()), static_cast<double>(rms[rms.size() / 2]), readings.size());
    }
}

TEST_P(CaptureInputs, AProgramThatStartsWithARecordingOnAColdServerKeepsItsFirstSecond) {
    // Nothing has played on the server: its output is as cold as a desktop's after a while of quiet, and the
    // program starts playing the moment the recording starts.
    for (const char* input : {"default", "program:Radio One"}) {
        SCOPED_TRACE(input);
        ASSERT_TRUE(card->setCaptureInput(input));
        auto recording = std::make_shared<Recording>();
        const auto start = std::chrono::steady_clock::now();
        card->addCapture(recording);
        double played = 0.0;
        {
            Program one(*server, "Radio One", writeTone(server->folder(), 1000.0, 2.0));
            ASSERT_TRUE(one.waitEnded(10s));
            played = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        std::this_thread::sleep_for(500ms);
        card->removeCapture(recording);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Samples samples = recording->samples();
        const double loud = static_cast<double>(loudFrames(samples)) / kSampleRate;
        const Samples sound = soundingPart(samples);
        std::size_t first = 0;
        while (first < samples.size() && std::abs(samples[first]) <= 328) {
            first += kChannels;
        }
        const double span = static_cast<double>(sound.size() / kChannels) / kSampleRate;
        std::printf("[ figures  ] %s, %s: the 2 s tone spans %.3f s of the capture (%.3f s above -40 dBFS), from "
                    "%.3f s on; the program took %.3f s to play it; the capture holds %.3f s of %.3f s\n",
                    PrivatePulseServer::name(GetParam()), input, span, loud,
                    static_cast<double>(first / kChannels) / kSampleRate, played,
                    static_cast<double>(samples.size() / kChannels) / kSampleRate, elapsed);
        // No lost second: a lost first second leaves at most 1 s of the tone. (Whole, a -6 dBFS sine is above
        // -40 dBFS for 1.975 s of 2 s. On a quiet machine we measured up to 64 ms gone before the card attaches
        // to a new stream of a program on PipeWire, 37 ms of a cold PulseAudio monitor; a server starved by a
        // busy machine drops more of the program's own sound, up to 0.35 s in our runs, which is not what this
        // judges.)
        EXPECT_GT(span, 1.5);
        EXPECT_GT(loud, 1.5);
        EXPECT_TRUE(recording->contiguous());
    }
}

TEST_P(CaptureInputs, TheChoicesAreTheDefaultTheOutputsTheInputsAndThePrograms) {
    Program one(*server, "Radio One", writeTone(server->folder(), 1000.0, 12.0));
    ASSERT_TRUE(offered("program:Radio One"));
    const std::vector<std::string> inputs = card->captureInputs();
    auto has = [&](const std::string& input) { return std::find(inputs.begin(), inputs.end(), input) != inputs.end(); };
    EXPECT_EQ(inputs.front(), "default");
    EXPECT_TRUE(has(std::string("output:") + PrivatePulseServer::kSink));
    EXPECT_TRUE(has(std::string("output:") + PrivatePulseServer::kOtherSink));
    // A monitor is offered as its output, not again as a source; the card's own playback is no program.
    EXPECT_FALSE(has(std::string("source:") + PrivatePulseServer::kSink + ".monitor"));
    EXPECT_FALSE(has("program:Sonabar"));
    // A choice that is none (see ServerSurveyTest for the rule) is refused and changes nothing.
    EXPECT_FALSE(card->setCaptureInput("program:Radio One\nsecond line"));
    EXPECT_EQ(card->captureInput(), "default");
    EXPECT_EQ(card->product().find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cold, CaptureInputs,
                         ::testing::Values(PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PrivatePulseServer::Kind>& info) {
                             return std::string(PrivatePulseServer::name(info.param));
                         });

}  // namespace
}  // namespace sonabar::sound
