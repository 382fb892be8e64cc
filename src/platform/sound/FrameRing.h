// A lock-free ring of stereo frames between exactly one producer thread and one consumer thread: 16-bit frames for
// playback, floats for recordings (which hold 16-bit frames exactly as well as a mix beyond full scale).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

template <typename Sample>
class SampleRing {
public:
    // Holds up to `frames` frames, rounded up to a power of two.
    explicit SampleRing(std::size_t frames) {
        std::size_t size = 1;
        while (size < frames) {
            size <<= 1;
        }
        mask_ = size - 1;
        // Left uninitialised: zeroing megabytes of fresh pages would hold up the command that starts a take by
        // milliseconds. Nothing is read before it was written.
        buffer_ = std::make_unique_for_overwrite<Sample[]>(size * kChannels);
    }

    std::size_t capacity() const { return mask_ + 1; }

    // Producer: frames that fit now.
    std::size_t space() const {
        return capacity() - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
    }

    // Consumer: frames waiting.
    std::size_t available() const {
        return static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed));
    }

    // Producer: copies in up to `count` frames; returns how many fitted. 16-bit frames pushed into a float ring
    // become floats of full scale 1.0, exactly.
    template <typename From>
    std::size_t push(const From* frames, std::size_t count) {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        count = std::min(count, space());
        eachPart(head, count, [&](Sample* ring, std::size_t offset, std::size_t n) {
            if constexpr (std::is_same_v<From, Sample>) {
                std::memcpy(ring, frames + offset, n * kChannels * sizeof(Sample));
            } else {
                static_assert(std::is_same_v<From, std::int16_t> && std::is_same_v<Sample, float>);
                for (std::size_t i = 0; i < n * kChannels; ++i) {
                    ring[i] = static_cast<float>(frames[offset + i]) / 32768.0f;
                }
            }
        });
        head_.store(head + count, std::memory_order_release);
        return count;
    }

    // Consumer: copies out up to `count` frames; returns how many it took.
    std::size_t pop(Sample* frames, std::size_t count) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        count = std::min(count, available());
        eachPart(tail, count, [&](Sample* ring, std::size_t offset, std::size_t n) {
            std::memcpy(frames + offset, ring, n * kChannels * sizeof(Sample));
        });
        tail_.store(tail + count, std::memory_order_release);
        return count;
    }

private:
    // Calls `move(ringPart, outsideOffset, frames)` for the one or two contiguous parts of frames [at, at + count).
    template <typename Move>
    void eachPart(std::uint64_t at, std::size_t count, Move move) {
        std::size_t done = 0;
        while (done < count) {
            const auto index = static_cast<std::size_t>((at + done) & mask_);
            const std::size_t n = std::min(count - done, capacity() - index);
            move(buffer_.get() + index * kChannels, done * kChannels, n);
            done += n;
        }
    }

    std::unique_ptr<Sample[]> buffer_;
    std::size_t mask_ = 0;
    std::atomic<std::uint64_t> head_{0};  // frames ever pushed
    std::atomic<std::uint64_t> tail_{0};  // frames ever popped
};

using FrameRing = SampleRing<std::int16_t>;
using FloatRing = SampleRing<float>;

}  // namespace sonabar::sound
