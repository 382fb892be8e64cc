// Test helpers for sound and service tests: a known signal source, a collecting capture, a temporary folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace sonabar::testing
