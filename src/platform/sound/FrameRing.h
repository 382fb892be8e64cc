// A lock-free ring of stereo frames between exactly one producer thread and one consumer thread: 16-bit frames for
// playback; for recordings, frames in the type they come in (16-bit from a server, floats from a song's mix), so that
// nothing is converted on the way to the spool.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

    // Producer: copies in up to `count` frames; returns how many fitted. A ring carries frames of its own sample
    // type or of a smaller one as they are (a float ring 16-bit frames, in half its room); the frames it holds at a
    // time are all of one type, which the consumer pops them as: the type changes only while the ring is empty.
    template <typename From>
    std::size_t push(const From* frames, std::size_t count) {
        static_assert(sizeof(From) <= sizeof(Sample));
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        count = std::min(count, space());
        eachPart<From>(head, count, [&](unsigned char* ring, std::size_t offset, std::size_t n) {
            std::memcpy(ring, frames + offset, n * kChannels * sizeof(From));
        });
        head_.store(head + count, std::memory_order_release);
        return count;
    }

    // Consumer: copies out up to `count` frames, of the type they were pushed as; returns how many it took.
    template <typename To>
    std::size_t pop(To* frames, std::size_t count) {
        static_assert(sizeof(To) <= sizeof(Sample));
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        count = std::min(count, available());
        eachPart<To>(tail, count, [&](unsigned char* ring, std::size_t offset, std::size_t n) {
            std::memcpy(frames + offset, ring, n * kChannels * sizeof(To));
        });
        tail_.store(tail + count, std::memory_order_release);
        return count;
    }

private:
    // Calls `move(ringPart, outsideOffset, frames)` for the one or two contiguous parts of frames [at, at + count),
    // frames of type `Frame` lying side by side from the start of the buffer.
    template <typename Frame, typename Move>
    void eachPart(std::uint64_t at, std::size_t count, Move move) {
        auto* bytes = reinterpret_cast<unsigned char*>(buffer_.get());
        std::size_t done = 0;
        while (done < count) {
            const auto index = static_cast<std::size_t>((at + done) & mask_);
            const std::size_t n = std::min(count - done, capacity() - index);
            move(bytes + index * kChannels * sizeof(Frame), done * kChannels, n);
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
