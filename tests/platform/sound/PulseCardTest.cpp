#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"
#include "platform/sound/SoundCards.h"
#include "platform/sound/TestSupport.h"

namespace sonabar::sound {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;

class Tone : public SoundSource {
public:
    explicit Tone(double hertz) : hertz_(hertz) {}
    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override {
        for (std::size_t i = 0; i < frames; ++i) {
            double t = static_cast<double>(cardFrame + i) / kSampleRate;
            auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hertz_ * t));
            mix[2 * i] += v;
            mix[2 * i + 1] += v;
        }
    }

private:
    double hertz_;
};

class Recording : public CaptureSink {
public:
    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (samples_.empty()) {
            firstCardFrame_ = cardFrame;
        }
        contiguous_ = contiguous_ && cardFrame == firstCardFrame_ + samples_.size() / kChannels;
        samples_.insert(samples_.end(), frames, frames + count * kChannels);
        lastDelivery_ = std::chrono::steady_clock::now();
        framesAtLastDelivery_ = samples_.size() / kChannels;
        latencyAtLastDelivery_ = card_ != nullptr ? card_->monitorLatency() : std::chrono::microseconds(0);
    }
    // The card whose monitor latency each delivery notes.
    void watch(const PulseCard* card) { card_ = card; }
    void captureEnded() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ended_ = true;
        endedChanged_.notify_all();
    }
    bool waitEnded(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        return endedChanged_.wait_for(hold, limit, [&] { return ended_; });
    }
    std::vector<std::int16_t> samples() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return samples_;
    }
    double seconds() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<double>(samples_.size() / kChannels) / kSampleRate;
    }
    bool contiguous() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return contiguous_;
    }
    std::uint64_t firstCardFrame() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return firstCardFrame_;
    }
    // How far the capture trailed the wall clock (from `start`) when the card last gave it frames, less the monitor
    // latency the server reported for that delivery: in seconds. Taken at a delivery, it leaves out how long the
    // card's thread then waited for its next turn on a busy machine.
    double trailBeyondLatency(std::chrono::steady_clock::time_point start) const {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::chrono::duration<double>(lastDelivery_ - start).count() -
               static_cast<double>(framesAtLastDelivery_) / kSampleRate -
               std::chrono::duration<double>(std::max(latencyAtLastDelivery_, std::chrono::microseconds(0))).count();
    }
    // Waits until the capture holds `seconds`; false after `limit`.
    bool waitFor(double seconds, std::chrono::milliseconds limit) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (this->seconds() < seconds) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable endedChanged_;
    std::vector<std::int16_t> samples_;
    std::uint64_t firstCardFrame_ = 0;
    std::chrono::steady_clock::time_point lastDelivery_;
    std::size_t framesAtLastDelivery_ = 0;
    std::chrono::microseconds latencyAtLastDelivery_{0};
    const PulseCard* card_ = nullptr;
    bool contiguous_ = true;
    bool ended_ = false;
};

// Strength of one frequency in the left channel (Goertzel), relative to full scale.
double strengthOf(const std::vector<std::int16_t>& samples, double hertz) {
    std::size_t frames = samples.size() / kChannels;
    if (frames == 0) {
        return 0.0;
    }
    double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hertz / kSampleRate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        double s0 = samples[i * kChannels] / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
}

// The strength of one frequency in the quarter second of the recording where it is strongest: how long the
// recording ran before the tone came does not thin it out.
double strongestQuarterSecondOf(const std::vector<std::int16_t>& samples, double hertz) {
    const std::size_t window = kSampleRate / 4 * kChannels;
    const std::size_t hop = kSampleRate / 20 * kChannels;
    double strongest = 0.0;
    for (std::size_t start = 0; start + window <= samples.size(); start += hop) {
        std::vector<std::int16_t> part(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                       samples.begin() + static_cast<std::ptrdiff_t>(start + window));
        strongest = std::max(strongest, strengthOf(part, hertz));
    }
    return strongest;
}

std::size_t firstLoudFrame(const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 1000) {
            return i / kChannels;
        }
    }
    return samples.size() / kChannels;
}

// What a monitor capture promises about its length, whatever the load on the machine: it never holds more than the
// time recorded (plus 30 ms: its first chunk is placed by the server's timing, which is that close); and whenever it
// receives frames it holds the time recorded up to then, less what the monitor has not sent yet, which the server
// reports as its latency, and less at most 200 ms (the server sends in chunks of its own size, and silence where
// the source sends nothing stays a chunk behind the wall clock). Measured against the wall clock from before the
// capture began to after it was removed. Late data kept on top of silence put in for it breaks the first; dropped,
// or silence missing where nothing came, the second.
void expectLengthOfTheTimeRecorded(const Recording& recording, std::chrono::steady_clock::time_point start,
                                   double elapsed) {
    EXPECT_LE(recording.seconds(), elapsed + 0.03);
    EXPECT_LT(recording.trailBeyondLatency(start), 0.2);
}

// Writes `seconds` of a sine tone as raw 16-bit stereo at `rate`, for pacat.
std::filesystem::path writeTone(const std::filesystem::path& folder, double hertz, double seconds, int rate = 44100) {
    std::filesystem::path file = folder / "tone.raw";
    std::ofstream out(file, std::ios::binary);
    auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
        auto v = static_cast<std::int16_t>(16000 * std::sin(2.0 * std::numbers::pi * hertz * i / rate));
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
        out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return file;
}

// Sets SONABAR_SOUND_CARD for one scope.
class ScopedCardChoice {
public:
    explicit ScopedCardChoice(const char* choice) {
        if (const char* old = std::getenv("SONABAR_SOUND_CARD")) {
            old_ = old;
            hadOld_ = true;
        }
        setenv("SONABAR_SOUND_CARD", choice, 1);
    }
    ~ScopedCardChoice() {
        if (hadOld_) {
            setenv("SONABAR_SOUND_CARD", old_.c_str(), 1);
        } else {
            unsetenv("SONABAR_SOUND_CARD");
        }
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

bool isPulseCard(const std::shared_ptr<SoundCard>& card) { return dynamic_cast<PulseCard*>(card.get()) != nullptr; }

// The card's tests with a server run on a private server of each kind, started cold for each test: no stream has
// played on it, as on a desktop whose output has been idle.
class PulseCardWithServer : public ::testing::TestWithParam<PrivatePulseServer::Kind> {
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

    // A busy test machine can starve the server: the sink then runs dry and plays silence, and the capture rightly
    // holds that silence. Such a run says nothing about the card, so `attempt` runs again, up to three times, until
    // one run goes by without the sink running dry. False when every run had the sink run dry.
    bool runWithoutUnderflow(const std::function<void()>& attempt) {
        for (int run = 0; run < 3; ++run) {
            std::uint64_t before = card->underflows();
            attempt();
            if (card->underflows() == before) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<PrivatePulseServer> server;
    std::unique_ptr<PulseCard> card;
};

TEST_P(PulseCardWithServer, RecordsTheMonitorOfTheDefaultSinkByItsName) {
    std::string monitor = std::string(PrivatePulseServer::kSink) + ".monitor";
    EXPECT_EQ(card->captureSource(), monitor);
    EXPECT_NE(card->product().find("PulseAudio"), std::string::npos);
    EXPECT_NE(card->product().find(monitor), std::string::npos);
    EXPECT_TRUE(card->connected());
}

TEST_P(PulseCardWithServer, CapturesAToneThatAnotherProgramPlays) {
    auto recording = std::make_shared<Recording>();
    std::filesystem::path tone = writeTone(server->folder(), 880.0, 0.6);
    card->addCapture(recording);
    ASSERT_EQ(server->run("pacat --playback --raw --format=s16le --rate=44100 --channels=2 '" + tone.string() + "'"), 0);
    // The tone has been played; the monitor hands it on in its own time, which a busy machine stretches. It is
    // judged where it is strongest, so the time the player took to start does not thin it out.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (strongestQuarterSecondOf(recording->samples(), 880.0) <= 0.2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    card->removeCapture(recording);

    std::vector<std::int16_t> samples = recording->samples();
    // The tone's amplitude is 16000 of 32768: a quarter second of it reads about 0.49.
    EXPECT_GT(strongestQuarterSecondOf(samples, 880.0), 0.2);
    EXPECT_LT(strongestQuarterSecondOf(samples, 440.0), 0.02);
    EXPECT_TRUE(recording->contiguous());
}

TEST_P(PulseCardWithServer, ARemovalReturnsOnlyOnceTheAudioThreadHasLetGo) { sonabar::testing::expectRemovalLetsGo(*card); }

TEST_P(PulseCardWithServer, CapturesWhatTheCardPlaysFromTheFirstBlock) {
    std::shared_ptr<Recording> recording;
    ASSERT_TRUE(runWithoutUnderflow([&] {
        recording = std::make_shared<Recording>();
        auto tone = std::make_shared<Tone>(440.0);
        card->addTogether(tone, recording);
        std::this_thread::sleep_for(800ms);
        card->removeSource(tone);
        card->removeCapture(recording);
    }));
    std::vector<std::int16_t> samples = recording->samples();
    EXPECT_GT(strengthOf(samples, 440.0), 0.3);
    // The song and its capture start together: no buffer's worth of silence ahead of the first note.
    EXPECT_LT(firstLoudFrame(samples), static_cast<std::size_t>(kSampleRate / 20));
    EXPECT_TRUE(recording->contiguous());
}

TEST_P(PulseCardWithServer, AStalledServerNeitherLengthensAMonitorCaptureNorShiftsWhatFollows) {
    auto recording = std::make_shared<Recording>();
    auto tone = std::make_shared<Tone>(440.0);
    // A recording without a song records the output's monitor, where the card's tone plays like any program's.
    card->addSource(tone);
    // Warm-up, because this test is about a stall in the middle of a recording, not about a cold start: a cold
    // PulseAudio null sink renders its first second or two ahead at its largest latency, so the card's own tone
    // reaches the monitor only then. Song recordings do not depend on it (they record the mix).
    auto probe = std::make_shared<Recording>();
    card->addCapture(probe);
    auto warmDeadline = std::chrono::steady_clock::now() + 5s;
    while (firstLoudFrame(probe->samples()) == probe->samples().size() / kChannels &&
           std::chrono::steady_clock::now() < warmDeadline) {
        std::this_thread::sleep_for(20ms);
    }
    card->removeCapture(probe);
    recording->watch(card.get());
    auto start = std::chrono::steady_clock::now();
    card->addCapture(recording);
    std::this_thread::sleep_for(300ms);
    // Longer than a chunk: the card must neither put silence in for it nor lose what the server sends late.
    server->stall(400ms);
    std::this_thread::sleep_for(500ms);
    // The server's word that the stream ran dry comes on its own time, which a busy machine may put off: the tone
    // plays on until it came (at most 5 s).
    if (GetParam() == PrivatePulseServer::Kind::PulseAudio) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (card->underflows() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    const std::uint64_t underflowsSeen = card->underflows();
    card->removeSource(tone);
    card->removeCapture(recording);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The 400 ms of the stall come back from the server late, in one burst: kept on top of silence put in for them,
    // they would lengthen the capture by far more than the margin; dropped, they would leave it trailing by more
    // than a chunk.
    expectLengthOfTheTimeRecorded(*recording, start, elapsed);
    EXPECT_TRUE(recording->contiguous());
    // PulseAudio tells a stalled stream that it ran dry when the card's next write comes after the sink's resumed
    // clock needed it; on a busy machine the write may still be in time, so the word is reported, not required.
    std::printf("[ stall ] the server reported %llu underflow(s)\n", static_cast<unsigned long long>(underflowsSeen));
    // The tone is back at the end, where it was played, and the stall is one stretch of silence, not two. A server
    // starved by a busy machine plays holes into the tone (PipeWire does not always report them), so the tone
    // need only fill a good part of the last third, where capture data dropped with its padding would leave none.
    std::vector<std::int16_t> samples = recording->samples();
    std::size_t lastThird = samples.size() / kChannels * 2 / 3;
    EXPECT_GT(strengthOf({samples.begin() + static_cast<std::ptrdiff_t>(lastThird * kChannels), samples.end()}, 440.0),
              0.1);
}

TEST_P(PulseCardWithServer, CaptureLengthFollowsTheTimeRecordedEvenWhileTheSinkSendsNothing) {
    struct Case {
        const char* name;
        bool suspend;
    } cases[] = {{"running sink", false}, {"suspended sink", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.suspend) {
            // The case itself, not a preparation: the user's output was suspended before the recording started.
            ASSERT_EQ(server->run(std::string("pactl suspend-sink ") + PrivatePulseServer::kSink + " 1"), 0);
        }
        auto recording = std::make_shared<Recording>();
        recording->watch(card.get());
        auto start = std::chrono::steady_clock::now();
        card->addCapture(recording);
        std::this_thread::sleep_for(1200ms);
        card->removeCapture(recording);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        expectLengthOfTheTimeRecorded(*recording, start, elapsed);
        EXPECT_TRUE(recording->contiguous());
        if (c.suspend) {
            // PulseAudio's monitor of a suspended sink sends nothing, so the capture was padded; PipeWire's keeps
            // sending (the capture wakes the sink), and there the length alone tells.
            if (GetParam() == PrivatePulseServer::Kind::PulseAudio) {
                EXPECT_GT(card->silenceFilled(), static_cast<std::uint64_t>(kSampleRate / 2));
            }
            // Back as it was, for the next case of the table.
            ASSERT_EQ(server->run(std::string("pactl suspend-sink ") + PrivatePulseServer::kSink + " 0"), 0);
        }
    }
}

TEST_P(PulseCardWithServer, ASongCaptureHoldsExactlyWhatTheCardPlayedUpToItsStop) {
    auto recording = std::make_shared<Recording>();
    auto tone = std::make_shared<Tone>(440.0);
    card->addTogether(tone, recording);
    // A cold sink may take a second or two before it asks for more than its first blocks; the capture follows the
    // card's blocks, not the wall clock.
    ASSERT_TRUE(recording->waitFor(0.6, 5s));
    card->removeSource(tone);
    const double withTone = recording->seconds();
    ASSERT_TRUE(recording->waitFor(withTone + 0.3, 5s));
    card->removeCapture(recording);

    // Sample for sample the tone as the card rendered it, from the capture's first frame to where the tone left,
    // then silence: nothing lost at the start, nothing cut before the stop.
    std::vector<std::int16_t> samples = recording->samples();
    const std::uint64_t first = recording->firstCardFrame();
    const auto toneFrames = static_cast<std::size_t>(withTone * kSampleRate);
    std::size_t mismatches = 0;
    std::size_t toneEnd = 0;
    for (std::size_t i = 0; i < samples.size() / kChannels; ++i) {
        double t = static_cast<double>(first + i) / kSampleRate;
        long expected = std::lrint(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t) * 32768.0);
        if (samples[i * kChannels] != 0) {
            toneEnd = i + 1;
        }
        if (i < toneFrames && std::abs(samples[i * kChannels] - expected) > 1) {
            ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0U);
    EXPECT_GE(toneEnd, toneFrames);
    EXPECT_LT(toneEnd, samples.size() / kChannels);
    EXPECT_TRUE(recording->contiguous());
}

TEST_P(PulseCardWithServer, FollowsTheDefaultSinkWhenItChanges) {
    auto recording = std::make_shared<Recording>();
    card->addCapture(recording);
    ASSERT_EQ(server->run(std::string("pactl set-default-sink ") + PrivatePulseServer::kOtherSink), 0);
    std::string moved = std::string(PrivatePulseServer::kOtherSink) + ".monitor";
    // Up to 5 s: in a full test run, with two test programs sharing two cores, the change once took PipeWire's
    // server and the card past 2 s to carry out; a card that never follows still fails here within seconds.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (card->captureSource() != moved && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(card->captureSource(), moved);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(card->note(), "");

    std::filesystem::path tone = writeTone(server->folder(), 660.0, 0.5, 48000);
    ASSERT_EQ(server->run(std::string("pacat --playback --raw --format=s16le --rate=48000 --channels=2 -d ") +
                         PrivatePulseServer::kOtherSink + " '" + tone.string() + "'"),
              0);
    // The tone has been played; the monitor hands it on in its own time, which a busy machine stretches.
    deadline = std::chrono::steady_clock::now() + 5s;
    while (strongestQuarterSecondOf(recording->samples(), 660.0) <= 0.2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    card->removeCapture(recording);
    // The tone's amplitude is 16000 of 32768: a quarter second of it reads about 0.49.
    EXPECT_GT(strongestQuarterSecondOf(recording->samples(), 660.0), 0.2);
}

TEST_P(PulseCardWithServer, KeepsTheCaptureAndEndsItWhenTheServerDies) {
    auto recording = std::make_shared<Recording>();
    auto tone = std::make_shared<Tone>(440.0);
    card->addTogether(tone, recording);
    ASSERT_TRUE(recording->waitFor(0.4, 5s));
    server->kill();

    ASSERT_TRUE(recording->waitEnded(2s));
    EXPECT_FALSE(card->connected());
    EXPECT_GT(recording->seconds(), 0.3);
    // What was played before the server died is kept: the first half of it holds the tone.
    std::vector<std::int16_t> samples = recording->samples();
    samples.resize(samples.size() / kChannels / 2 * kChannels);
    EXPECT_GT(strengthOf(samples, 440.0), 0.3);

    // A dead card neither hangs nor records: a new capture ends at once.
    auto before = std::chrono::steady_clock::now();
    card->removeSource(tone);
    card->removeCapture(recording);
    auto late = std::make_shared<Recording>();
    card->addCapture(late);
    EXPECT_TRUE(late->waitEnded(0ms));
    // Waiting on a dead server would take at least the time the card ever gives a server to answer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, PulseCard::kConnectTimeout);
}

TEST_P(PulseCardWithServer, AutoAndPulseChooseThePulseCardWhenTheServerAnswers) {
    card.reset();
    for (const char* choice : {"auto", "", "pulse"}) {
        SCOPED_TRACE(choice);
        ScopedCardChoice scoped(choice);
        std::string error;
        std::shared_ptr<SoundCard> chosen = openDefaultCard(&error);
        ASSERT_NE(chosen, nullptr) << error;
        EXPECT_TRUE(isPulseCard(chosen));
        EXPECT_NE(chosen->product().find("PulseAudio"), std::string::npos);
    }
    ScopedCardChoice scoped("virtual");
    EXPECT_FALSE(isPulseCard(openDefaultCard()));
}

INSTANTIATE_TEST_SUITE_P(Cold, PulseCardWithServer,
                         ::testing::Values(PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PrivatePulseServer::Kind>& info) {
                             return std::string(PrivatePulseServer::name(info.param));
                         });

// --- without a server ---------------------------------------------------------------------------------------

// Points this process's PulseAudio client at `address`, with its cookie and settings in `folder`, not the home.
class ScopedServerAddress {
public:
    ScopedServerAddress(const std::string& address, const std::filesystem::path& folder) {
        if (const char* old = std::getenv("PULSE_SERVER")) {
            old_ = old;
            hadOld_ = true;
        }
        setenv("PULSE_SERVER", address.c_str(), 1);
        setenv("PULSE_COOKIE", (folder / "cookie").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (folder / "client.conf").c_str(), 1);
    }
    ~ScopedServerAddress() {
        if (hadOld_) {
            setenv("PULSE_SERVER", old_.c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        unsetenv("PULSE_COOKIE");
        unsetenv("PULSE_CLIENTCONFIG");
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

TEST(PulseCard, OpenGivesUpInTimeWhenNoServerAnswers) {
    char pattern[] = "/tmp/sonabar-mute-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path folder = pattern;
    std::filesystem::path socketPath = folder / "native";

    // A socket that accepts connections and never answers, as a hung server would.
    int mute = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(mute, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(mute, 4), 0);

    struct Case {
        const char* name;
        std::string server;
    } cases[] = {{"nothing listens", "unix:" + (folder / "absent").string()},
                 {"server hangs", "unix:" + socketPath.string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedServerAddress scoped(c.server, folder);
        std::string error;
        auto before = std::chrono::steady_clock::now();
        std::unique_ptr<PulseCard> card = PulseCard::open(300ms, &error);
        auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(card, nullptr);
        EXPECT_FALSE(error.empty());
        // Without its own timeout the card would wait for a hung server without end. The bound is twice the
        // card's default wait, which leaves a busy machine room to schedule the giving up.
        EXPECT_LT(took, 2 * PulseCard::kConnectTimeout);
    }
    {
        // Without an answer within half a second, auto falls back to the virtual card and pulse fails.
        ScopedServerAddress scoped("unix:" + socketPath.string(), folder);
        ScopedCardChoice autoChoice("auto");
        auto before = std::chrono::steady_clock::now();
        std::shared_ptr<SoundCard> fallback = openDefaultCard();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2 * PulseCard::kConnectTimeout);
        ASSERT_NE(fallback, nullptr);
        EXPECT_FALSE(isPulseCard(fallback));
        ScopedCardChoice pulseChoice("pulse");
        std::string error;
        EXPECT_EQ(openDefaultCard(&error), nullptr);
        EXPECT_NE(error.find("PulseAudio"), std::string::npos);
    }
    close(mute);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace sonabar::sound
