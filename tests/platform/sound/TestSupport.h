// Test helpers for sound and service tests: a known signal source, a collecting capture, a temporary folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sound/SoundCard.h"

namespace sonabar::testing {

// A signal that names its card frame: the left sample counts frames, the right one is never zero. Every value is
// a multiple of 1/32768, so it reaches 16 bits exactly.
inline std::int16_t patternLeft(std::uint64_t frame) {
    return static_cast<std::int16_t>(static_cast<int>(frame % 65536) - 32768);
}
inline std::int16_t patternRight(std::uint64_t frame) {
    return static_cast<std::int16_t>(1 + static_cast<int>(frame % 1000));
}

class PatternSource : public sound::SoundSource {
public:
    explicit PatternSource(float gain = 1.0f) : gain_(gain) {}
    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override {
        for (std::size_t i = 0; i < frames; ++i) {
            mix[2 * i] += gain_ * patternLeft(cardFrame + i) / 32768.0f;
            mix[2 * i + 1] += gain_ * patternRight(cardFrame + i) / 32768.0f;
        }
        rendered += frames;
    }
    std::atomic<std::uint64_t> rendered{0};

private:
    float gain_;
};

// Keeps every captured frame with the card frame it came at; notes any gap between blocks.
class CollectingSink : public sound::CaptureSink {
public:
    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) override {
        std::lock_guard lock(mutex);
        if (samples.empty()) {
            firstFrame = cardFrame;
        } else if (cardFrame != firstFrame + samples.size() / 2) {
            gaps = true;
        }
        samples.insert(samples.end(), frames, frames + count * 2);
    }
    void captureEnded() override { ended = true; }
    std::size_t frameCount() {
        std::lock_guard lock(mutex);
        return samples.size() / 2;
    }
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::uint64_t firstFrame = 0;
    bool gaps = false;
};

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sonabar-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::size_t entryCount() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
    }

private:
    std::filesystem::path path_;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A source and a sink that take a millisecond in every callback and say while one is under way: a removal that
// returned while the card was still inside a callback, or still held the object, is seen.
class SlowSource : public sound::SoundSource {
public:
    void render(float* /*mix*/, std::size_t /*frames*/, std::uint64_t /*cardFrame*/) override {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++calls;
        inside = false;
    }
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
};

class SlowSink : public sound::CaptureSink {
public:
    void capture(const std::int16_t* /*frames*/, std::size_t /*count*/, std::uint64_t /*cardFrame*/) override {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++calls;
        inside = false;
    }
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
};

// Removes a source and a capture while the card calls them, round after round: each removal returns only once the
// card is out of the object's callback, holds it no more (the caller's is the last reference) and never calls it
// again.
inline void expectRemovalLetsGo(sound::SoundCard& card) {
    using namespace std::chrono_literals;
    const auto called = [](const std::atomic<int>& calls, int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return calls >= count;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto source = std::make_shared<SlowSource>();
        auto sink = std::make_shared<SlowSink>();
        card.addSource(source);
        card.addCapture(sink);
        ASSERT_TRUE(called(source->calls, 3));
        card.removeSource(source);
        EXPECT_FALSE(source->inside);
        EXPECT_EQ(source.use_count(), 1);
        const int rendered = source->calls;

        auto keepsCardBusy = std::make_shared<PatternSource>(0.0f);
        card.addSource(keepsCardBusy);  // so that a card with a monitor asks for blocks all the same
        const int before = sink->calls;
        if (called(sink->calls, before + 3)) {  // a monitor capture is called as the server delivers
            card.removeCapture(sink);
            EXPECT_FALSE(sink->inside);
            EXPECT_EQ(sink.use_count(), 1);
        } else {
            card.removeCapture(sink);
        }
        const int captured = sink->calls;
        std::this_thread::sleep_for(30ms);
        card.removeSource(keepsCardBusy);
        EXPECT_EQ(source->calls, rendered);
        EXPECT_EQ(sink->calls, captured);
    }
}

}  // namespace sonabar::testing
