#include "platform/sound/Take.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/Samples.h"

namespace sonabar::sound {

namespace {

// The longest the take's threads sleep without being woken: a ring that fills slowly (or not at all, paused) is still
// spooled a few times a second, so a crash loses little.
constexpr std::chrono::milliseconds kLongestSleep{250};
constexpr std::size_t kIoChunk = 8192;

}  // namespace

TakeRecorder::TakeRecorder(CaptureSpool& spool, std::uint64_t from, std::uint64_t end, std::shared_ptr<FloatRing> ring,
                           bool metered)
    : spool_(spool),
      end_(end),
      ringHeld_(ring ? std::move(ring) : std::make_shared<FloatRing>(kRingFrames)),
      ring_(*ringHeld_),
      taken_(from),
      written_(from),
      finished_(from >= end),
      metered_(metered) {}

void TakeRecorder::start() {
    if (!writer_.joinable()) {
        writer_ = std::thread([this] { write(); });
    }
}

TakeRecorder::~TakeRecorder() { drain(); }

void TakeRecorder::capture(const std::int16_t* frames, std::size_t count, std::uint64_t /*cardFrame*/) {
    take(frames, count);
}

void TakeRecorder::captureMix(const float* frames, std::size_t count, std::uint64_t /*cardFrame*/) {
    // Said before the first frame is pushed: the writer sees it with that frame.
    if (!mix_.load(std::memory_order_relaxed)) {
        mix_.store(true, std::memory_order_release);
    }
    take(frames, count);
}

template <typename Sample>
void TakeRecorder::take(const Sample* frames, std::size_t count) {
    if (finished_.load(std::memory_order_acquire) || paused_.load(std::memory_order_acquire)) {
        return;
    }
    const std::uint64_t at = taken_.load(std::memory_order_relaxed);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - at));
    const std::size_t pushed = ring_.push(frames, take);
    taken_.store(at + pushed, std::memory_order_release);
    if (metered_) {
        meter_.feed(frames, pushed);
    }
    if (pushed < take) {
        // The disk has not kept up for the whole ring: end here rather than leave a hole in the recording.
        failed_.store(true, std::memory_order_release);
        finish();
    } else if (at + take >= end_) {
        finish();
    } else if (const std::size_t waiting = ring_.capacity() - ring_.space();
               waiting >= kWakeFrames && waiting - pushed < kWakeFrames) {
        frames_.ring();  // once per kWakeFrames, and a system call only when the writer sleeps
    }
}

void TakeRecorder::captureEnded() { finish(); }

std::size_t TakeRecorder::room() const {
    // A finished take takes nothing more, so nothing needs to wait for it.
    return finished() ? static_cast<std::size_t>(-1) : ring_.space();
}

void TakeRecorder::finish() {
    finished_.store(true, std::memory_order_release);
    frames_.ring();
    finishes_.ring();
}

bool TakeRecorder::waitFinished(std::chrono::nanoseconds most) {
    return finishes_.wait([this] { return finished(); }, most);
}

void TakeRecorder::drain() {
    stopWriter_.store(true, std::memory_order_release);
    frames_.ring();
    if (writer_.joinable()) {
        writer_.join();
    } else {
        write();  // never started: what the ring holds is written here, once
    }
}

std::uint64_t TakeRecorder::position() const {
    if (failed()) {
        return written_.load(std::memory_order_acquire);
    }
    return taken_.load(std::memory_order_acquire);
}

void TakeRecorder::write() {
    // Left uninitialised, as the ring is: each is filled before it is read, and a take's start need not clear them.
    const auto chunk = std::make_unique_for_overwrite<float[]>(kIoChunk * kChannels);
    const auto samples = std::make_unique_for_overwrite<std::int16_t[]>(kIoChunk * kChannels);
    for (;;) {
        // Read the stop flag first: everything pushed before it was set is then in the ring.
        const bool stopping = stopWriter_.load(std::memory_order_acquire);
        while (ring_.available() > 0) {
            // The ring holds the frames as they came: a song's mix as floats (said before its first frame was
            // pushed, so it is seen here with that frame), else the server's 16-bit frames.
            const bool mix = mix_.load(std::memory_order_acquire);
            const std::size_t n = mix ? ring_.pop(chunk.get(), kIoChunk) : ring_.pop(samples.get(), kIoChunk);
            if (failed_.load(std::memory_order_acquire)) {
                continue;  // the take has ended at the last frame the spool holds
            }
            const std::uint64_t at = written_.load(std::memory_order_relaxed);
            const bool stored = mix ? spool_.write(at, chunk.get(), n) : spool_.write(at, samples.get(), n);
            if (!stored) {
                // The disk is full or the file too big: the recording ends with what the spool holds.
                failed_.store(true, std::memory_order_release);
                finished_.store(true, std::memory_order_release);
                continue;
            }
            written_.store(at + n, std::memory_order_release);
        }
        if (stopping) {
            return;
        }
        // Asleep until there is work: the audio side rings when the ring holds kWakeFrames or the take ends (and
        // never waits on anything itself), drain() when it wants the rest.
        frames_.wait(
            [&] {
                return stopWriter_.load(std::memory_order_acquire) || ring_.available() >= kWakeFrames ||
                       (finished() && ring_.available() > 0);
            },
            kLongestSleep);
    }
}

TakePlayer::TakePlayer(const CaptureSpool& spool, std::uint64_t from, std::uint64_t end)
    : spool_(spool), end_(end), read_(from), played_(from), finished_(from >= end) {
    // The first blocks are there before the card asks for them.
    if (readAhead()) {
        reader_ = std::thread([this] {
            // Tops the ring up whenever half of it has been played: a few reads a second.
            while (!stopReader_.load(std::memory_order_acquire) && readAhead()) {
                room_.wait(
                    [this] {
                        return stopReader_.load(std::memory_order_acquire) || ring_.space() >= kRingFrames / 2;
                    },
                    kLongestSleep);
            }
        });
    }
}

TakePlayer::~TakePlayer() {
    stopReader_.store(true, std::memory_order_release);
    room_.ring();
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Tops the ring up from the spool; false once everything up to the end is in the ring or the spool ended early.
bool TakePlayer::readAhead() {
    while (read_ < end_ && ring_.space() > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({kChunk, end_ - read_, ring_.space()}));
        const std::size_t got = spool_.read(read_, readBuffer_, want);
        ring_.push(readBuffer_, got);
        read_ += got;
        if (got < want) {
            readerDone_.store(true, std::memory_order_release);
            return false;
        }
    }
    if (read_ >= end_) {
        readerDone_.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

void TakePlayer::render(float* mix, std::size_t frames, std::uint64_t /*cardFrame*/) {
    if (finished_.load(std::memory_order_acquire) || paused_.load(std::memory_order_acquire)) {
        return;
    }
    std::uint64_t at = played_.load(std::memory_order_relaxed);
    std::size_t done = 0;
    bool dry = false;
    while (done < frames && at < end_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({frames - done, end_ - at, kChunk}));
        const std::size_t got = ring_.pop(buffer_, want);
        addSamples(buffer_, mix + done * kChannels, got * kChannels);
        at += got;
        done += got;
        if (got < want) {
            dry = true;  // the reader is behind, or the spool ended early: the rest of this block stays silent
            break;
        }
    }
    played_.store(at, std::memory_order_release);
    if (at >= end_ || (dry && readerDone_.load(std::memory_order_acquire) && ring_.available() == 0)) {
        end();
    } else if (const std::size_t room = ring_.space(); room >= kRingFrames / 2 && room - done < kRingFrames / 2) {
        room_.ring();  // once per half a ring, and a system call only when the reader sleeps
    }
}

void TakePlayer::finish() { end(); }

void TakePlayer::end() {
    finished_.store(true, std::memory_order_release);
    finishes_.ring();
}

bool TakePlayer::waitFinished(std::chrono::nanoseconds most) {
    return finishes_.wait([this] { return finished(); }, most);
}

}  // namespace sonabar::sound
