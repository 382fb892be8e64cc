// A lock-free ring of stereo 16-bit frames between exactly one producer thread and one consumer thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

class FrameRing {
public:
    // Holds up to `frames` frames, rounded up to a power of two.
    explicit FrameRing(std::size_t frames) {
        std::size_t size = 1;
        while (size < frames) {
            size <<= 1;
        }
        mask_ = size - 1;
        // Left uninitialised: zeroing megabytes of fresh pages would hold up the command that starts a take by
        // milliseconds. Nothing is read before it was written.
        buffer_ = std::make_unique_for_overwrite<std::int16_t[]>(size * kChannels);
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

    // Producer: copies in up to `count` frames; returns how many fitted.
    std::size_t push(const std::int16_t* frames, std::size_t count) {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        count = std::min(count, space());
        eachPart(head, count, [&](std::int16_t* ring, std::size_t offset, std::size_t n) {
            std::memcpy(ring, frames + offset, n * kBlockAlign);
        });
        head_.store(head + count, std::memory_order_release);
        return count;
    }

    // Consumer: copies out up to `count` frames; returns how many it took.
    std::size_t pop(std::int16_t* frames, std::size_t count) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        count = std::min(count, available());
        eachPart(tail, count, [&](std::int16_t* ring, std::size_t offset, std::size_t n) {
            std::memcpy(frames + offset, ring, n * kBlockAlign);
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

    std::unique_ptr<std::int16_t[]> buffer_;
    std::size_t mask_ = 0;
    std::atomic<std::uint64_t> head_{0};  // frames ever pushed
    std::atomic<std::uint64_t> tail_{0};  // frames ever popped
};

}  // namespace sonabar::sound
