// The settle time after a synth's reset counts from when the reset went out, also when it went out late: a port of
// the test's own whose reset leaves 85 ms after its time, as a busy machine's late server cycle makes it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/MidiOutput.h"
#include "platform/midi/PortPlayer.h"
#include "platform/midi/SmfBuilder.h"

namespace sonabar::midi {
namespace {

using testing::TrackBody;

// Queues what it is sent with its time; a message goes out `lateUs` after its time, on the steady clock.
class LatePort final : public MidiPort {
public:
    explicit LatePort(std::int64_t lateUs) : lateUs_(lateUs) {}

    struct Sent {
        std::vector<std::uint8_t> bytes;
        std::int64_t atUs;
    };

    const std::string& name() const override { return name_; }
    void startClock() override { start_ = std::chrono::steady_clock::now(); }
    std::int64_t nowUs() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    std::int64_t leadUs() const override { return 10000; }
    bool send(std::span<const std::uint8_t> message, std::int64_t atUs) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({{message.begin(), message.end()}, atUs});
        lastUs_ = std::max(lastUs_, atUs + lateUs_);
        return true;
    }
    void dropQueued() override {}
    bool drained() const override {
        std::lock_guard lock(mutex_);
        return nowUs() >= lastUs_;
    }
    std::int64_t lastSentUs() const override {
        std::lock_guard lock(mutex_);
        return lastUs_;
    }
    bool connected() const override { return true; }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::string name_ = "late:port";
    std::int64_t lateUs_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::int64_t lastUs_ = 0;
};

TEST(SettleTime, CountsFromWhenTheResetWentOutEvenWhenThatWasLate) {
    testing::TempFolder folder;
    TrackBody track;
    track.event(0, {0x90, 60, 100}).event(480, {0x80, 60, 0}).end(0);  // 500 ms at 120 beats a minute
    const std::string path = folder.file("one.mid", testing::smf(0, 480, {track}));
    for (const std::int64_t lateUs : {std::int64_t{0}, std::int64_t{85000}}) {
        SCOPED_TRACE(lateUs);
        auto port = std::make_shared<LatePort>(lateUs);
        OpenFailure failure;
        std::shared_ptr<PortPlayer> player = PortPlayer::open(path, failure);
        ASSERT_TRUE(player) << failure.text;
        PortSettings settings;
        settings.reset = SynthReset::GeneralMidi;
        settings.settleMs = 200;
        player->play(port, settings, std::nullopt, std::nullopt);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (player->mode() == PlayerMode::Playing && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(player->mode(), PlayerMode::Playing);
        const std::vector<LatePort::Sent> sent = port->sent();
        ASSERT_GE(sent.size(), 2u);
        ASSERT_EQ(sent[0].bytes, resetMessage(SynthReset::GeneralMidi));
        ASSERT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{0x90, 60, 100}));
        // The reset reached the synth at its time plus the lateness; the first note comes 200 ms after that.
        EXPECT_EQ(sent[1].atUs - (sent[0].atUs + lateUs), 200000);
    }
}

}  // namespace
}  // namespace sonabar::midi
