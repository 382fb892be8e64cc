// The sound core: one mix of every source, the clock in frames, and the captures of a card, started together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sound/MonitorTiming.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

// Every card has one mixer; the card's backend only moves blocks between it and the hardware or server.
// The backend's audio thread calls render() and the monitor functions; command threads add and remove sources and
// captures. Both sides take one short lock: command threads hold it only to change a list, never for I/O, so that
// after a removal returns the audio thread is not inside the object's callback and never calls it again.
class Mixer {
public:
    // How long a source started with startWithNextCapture() waits for its capture before it starts alone. Commands
    // come in wall time, whatever the card's speed.
    static constexpr std::chrono::milliseconds kHoldGrace{100};

    // `hasMonitor`: the backend records what the output plays (a sound server's monitor), and a capture that is not
    // started together with a source records that instead of the mix.
    explicit Mixer(bool hasMonitor);

    // How long a source started with startWithNextCapture() waits for its capture; a card that nobody hears (one
    // faster than real time) lets it wait as long as it takes.
    void setHoldGrace(std::chrono::steady_clock::duration grace);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // --- command side ------------------------------------------------------------------------------------
    void addSource(std::shared_ptr<SoundSource> source);
    void removeSource(const std::shared_ptr<SoundSource>& source);
    // The source joins the mix but renders nothing until a capture is added: both then start on the same block,
    // and the capture records the mix, sample for sample, until the source's sound has ended. Without a capture
    // within kHoldGrace, the source starts alone.
    void startWithNextCapture(const std::shared_ptr<SoundSource>& source);
    // Starts the capture, on the next block, with every source waiting for one (see startWithNextCapture).
    void addCapture(std::shared_ptr<CaptureSink> sink);
    void removeCapture(const std::shared_ptr<CaptureSink>& sink);
    // Adds the source and the capture so that both start with the same block, as startWithNextCapture() does.
    void addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink);

    // The backend can play and record nothing more: every capture ends keeping what it has, sources leave the mix,
    // and captures added later end at once.
    void shutDown();

    // Frames rendered since the mixer was made.
    std::uint64_t clock() const;
    // Whether the backend needs to ask for blocks (anything plays or records) and to read its monitor.
    bool wantsBlocks() const;
    // Whether a block would hold anything: a source plays or a capture records. A card faster than real time
    // rests while none does (a stopped song left open, a capture that has ended).
    bool hasWork() const;
    bool wantsMonitor() const;
    // Frames of silence put into monitor captures where the monitor delivered nothing.
    std::uint64_t silenceFilled() const;
    // The wall clock that monitor times are counted on (the steady clock, in microseconds).
    static std::int64_t nowUs();

    // --- audio side ----------------------------------------------------------------------------------------
    // As render(), but only when every capture of the mix can take `frames` more frames now; false when one
    // cannot, and nothing was rendered.
    bool renderIfRoom(std::int16_t* out, std::size_t frames);
    // Mixes the next `frames` frames into `out` (16-bit interleaved stereo) and gives them to the captures of the mix.
    void render(std::int16_t* out, std::size_t frames);
    // Before a read of `frames` monitor frames at wall time `nowUs` (see MonitorTiming::arriving).
    void monitorArriving(std::int64_t nowUs, std::size_t frames);
    // A chunk of the monitor, first frame audible at `chunkUs`; `frames` is null for a hole, recorded as silence.
    void monitorChunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs);
    // The monitor has sent nothing since `lastDataUs`.
    void monitorSilent(std::int64_t nowUs, std::int64_t lastDataUs);

private:
    using Clock = std::chrono::steady_clock;
    struct SourceEntry {
        std::shared_ptr<SoundSource> source;
        bool held = false;
        Clock::time_point heldSince;
    };
    struct CaptureEntry {
        std::shared_ptr<CaptureSink> sink;
        // Sources started together with the capture: it records the mix and ends where all their sound has ended.
        std::vector<SoundSource*> joined;
        bool mix = true;  // records the mix, else the monitor
        bool song = false;  // started together with sources: gets the mix as floats
        MonitorTiming timing{0};
        std::uint64_t firstFrame = 0;  // the mixer's clock at the capture's first frame
        std::uint64_t delivered = 0;
        bool ended = false;  // its sources' sound has ended; it waits to be removed
    };

    static constexpr std::size_t kMaxBlock = 4096;

    // The lock for a command: the audio thread of a card faster than real time lets commands have it first.
    std::unique_lock<std::mutex> commandLock() const;
    void addCaptureLocked(std::shared_ptr<CaptureSink> sink, std::int64_t nowUs);
    void give(CaptureEntry& capture, const std::int16_t* frames, std::size_t count);
    void giveMix(CaptureEntry& capture, const float* frames, std::size_t count);
    void pad(CaptureEntry& capture, std::size_t count);
    // With the lock held: renders `frames` frames in blocks of at most kMaxBlock.
    void renderLocked(std::int16_t* out, std::size_t frames);
    void renderBlock(std::int16_t* out, std::size_t frames);

    const bool hasMonitor_;
    mutable std::mutex mutex_;
    mutable std::atomic<int> commandsWaiting_{0};
    Clock::duration holdGrace_ = kHoldGrace;
    bool shutDown_ = false;
    std::uint64_t clock_ = 0;
    std::uint64_t filled_ = 0;
    std::vector<SourceEntry> sources_;
    std::vector<CaptureEntry> captures_;
    std::vector<float> mix_;
    std::vector<std::int16_t> silence_;
};

}  // namespace sonabar::sound
