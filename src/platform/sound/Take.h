// A take: a recording of the card into a spool, or a playback of the spool into the card. The audio side only
// touches a lock-free ring; a thread of the take's own does the file I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "platform/sound/Doorbell.h"
#include "platform/sound/FrameRing.h"
#include "platform/sound/LevelMeter.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

class CaptureSpool;

// Records frames [from, end) of the spool. The card calls capture() on its audio thread; the take's writer thread
// writes what it took into the spool. A disk that cannot keep up for a long time ends the take, never a gap.
// A take started together with a song gets the mix as floats (captureMix) and spools them unclipped, so that a
// song beyond full scale can still be brought to a level without a clipped sample when it is saved.
class TakeRecorder : public CaptureSink {
public:
    static constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
    // About 24 s of frames: room for a disk that stalls under heavy load.
    static constexpr std::size_t kRingFrames = 1 << 20;
    // The writer sleeps until this much waits in the ring (about 0.19 s), the take ends, or a quarter of a second
    // has passed: a few writes a second, and the spool never far behind the recording.
    static constexpr std::size_t kWakeFrames = 8192;

    // `ring`, when given, is an empty ring of the caller's that the take borrows (one per device, so that starting
    // a take allocates nothing); after drain() it is empty again. Without one, the take makes its own.
    // `metered`: the take keeps a live level meter; a take on a card that runs as fast as the processor allows,
    // which nobody can watch, does without.
    TakeRecorder(CaptureSpool& spool, std::uint64_t from, std::uint64_t end = kNoEnd,
                 std::shared_ptr<FloatRing> ring = nullptr, bool metered = true);
    // Starts the writer thread; until then (and without it) the take keeps what it takes in its ring, and drain()
    // writes it. The card can take the capture first, so that starting a thread never delays a recording's start.
    void start();
    // Writes what is left in the ring, then stops the writer.
    ~TakeRecorder() override;
    TakeRecorder(const TakeRecorder&) = delete;
    TakeRecorder& operator=(const TakeRecorder&) = delete;

    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) override;
    void captureMix(const float* frames, std::size_t count, std::uint64_t cardFrame) override;
    void captureEnded() override;
    std::size_t room() const override;

    // Takes no more frames (stop); the card may still call capture() until it lets go.
    void finish();
    // After the card let go: waits until the writer has put everything taken into the spool.
    void drain();
    // Waits until the take has finished (its end, the card's, a failure or finish()), for at most `most`; returns
    // finished().
    bool waitFinished(std::chrono::nanoseconds most);
    void setPaused(bool paused) { paused_.store(paused, std::memory_order_release); }

    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // The spool refused a write (disk full, file too big) or the ring overflowed; the take ended there.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // The frame after the last one recorded; after a failure, after the last one in the spool.
    std::uint64_t position() const;
    // The levels of what the take has recorded lately; null when it keeps no meter.
    const LevelMeter* meter() const { return metered_ ? &meter_ : nullptr; }

private:
    void write();
    template <typename Sample>
    void take(const Sample* frames, std::size_t count);

    CaptureSpool& spool_;
    const std::uint64_t end_;
    std::shared_ptr<FloatRing> ringHeld_;
    FloatRing& ring_;
    std::atomic<bool> mix_{false};  // the take records a song's mix as floats
    std::atomic<std::uint64_t> taken_;     // audio side: frame after the last one pushed
    std::atomic<std::uint64_t> written_;   // writer: frame after the last one in the spool
    std::atomic<bool> finished_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopWriter_{false};
    Doorbell frames_;    // rung when the ring has filled up to kWakeFrames, the take has ended, or drain() asks
    Doorbell finishes_;  // rung when the take finishes
    std::thread writer_;
    const bool metered_;
    LevelMeter meter_;
};

// Plays frames [from, end) of the spool into the card's mix. The take's reader thread keeps a ring filled ahead;
// render() only takes from it.
class TakePlayer : public SoundSource {
public:
    static constexpr std::size_t kRingFrames = 1 << 16;  // about 1.5 s ahead

    TakePlayer(const CaptureSpool& spool, std::uint64_t from, std::uint64_t end);
    ~TakePlayer() override;
    TakePlayer(const TakePlayer&) = delete;
    TakePlayer& operator=(const TakePlayer&) = delete;

    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override;

    void finish();
    void setPaused(bool paused) { paused_.store(paused, std::memory_order_release); }
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    std::uint64_t position() const { return played_.load(std::memory_order_acquire); }
    // Waits until playing has finished, for at most `most`; returns finished().
    bool waitFinished(std::chrono::nanoseconds most);

private:
    bool readAhead();
    void end();

    const CaptureSpool& spool_;
    const std::uint64_t end_;
    FrameRing ring_{kRingFrames};
    std::uint64_t read_;  // reader: frame after the last one put into the ring
    std::atomic<std::uint64_t> played_;
    std::atomic<bool> finished_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopReader_{false};
    std::atomic<bool> readerDone_{false};
    Doorbell room_;      // rung when half the ring has been played, or the player goes
    Doorbell finishes_;  // rung when playing finishes
    static constexpr std::size_t kChunk = 1024;
    std::int16_t buffer_[kChunk * kChannels];      // audio side
    std::int16_t readBuffer_[kChunk * kChannels];  // reader side
    std::thread reader_;
};

}  // namespace sonabar::sound
