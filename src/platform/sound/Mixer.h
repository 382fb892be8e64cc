// The sound core: one mix of every source, the clock in frames, and the captures of a card, started together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sound/AudioThread.h"
#include "platform/sound/MonitorTiming.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

// Every card has one mixer; the card's backend only moves blocks between it and the hardware or server.
//
// Two sides share it without a lock. The command side (any thread that adds or removes sources and captures) posts
// messages to a queue; the audio side (the backend's audio thread, or whoever holds the backend's own loop lock in
// its place) takes them at the start of each block, so that a block never waits for a command. What the audio side
// lets go of goes back to the command side, which frees it. The clock comes back as an atomic; a removal is done
// once the audio side has acknowledged its message (waitFor()).
//
// A song and its capture are paired by the order of commands: startWithNextCapture() starts the song on the next
// block and opens a pairing that the next addCapture() closes; the capture then holds the mix from the song's first
// frame. Until then the mix since the song's first frame is kept aside (the pre-roll). Any other pairing request,
// endPairing(), or the song's removal close it unpaired. A card that somebody hears cannot wait: if its pre-roll
// fills before the capture comes, the pairing closes. A card faster than real time (nobody hears it) waits instead.
class Mixer {
public:
    // Sources and captures a mix holds at most; further ones are refused.
    static constexpr std::size_t kMaxSources = 64;
    static constexpr std::size_t kMaxCaptures = 32;
    // The mix kept from a song's first frame while its capture has not come: about 5.9 s of card time (2 MiB).
    static constexpr std::size_t kPreRollFrames = std::size_t{1} << 18;

    // `hasMonitor`: the backend records what the output plays (a sound server's monitor), and a capture that is not
    // paired with a song records that instead of the mix.
    explicit Mixer(bool hasMonitor);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // A card that nobody hears (one faster than real time) lets a song wait for its capture rather than lose the
    // pairing: set before the audio side starts.
    void setWaitsForPairing(bool waits) { waitsForPairing_ = waits; }

    // --- command side --------------------------------------------------------------------------------------
    // Each returns the message's ticket for waitFor(); an add is refused (false ticket 0) when the mix is full or
    // the card has shut down.
    using Ticket = std::uint32_t;
    Ticket addSource(std::shared_ptr<SoundSource> source);
    Ticket removeSource(const std::shared_ptr<SoundSource>& source);
    // The source (added now if it is not in the mix) plays from the next block, and the next capture added records
    // the mix from that block on, ending where the source's sound has ended.
    Ticket startWithNextCapture(std::shared_ptr<SoundSource> source);
    // A capture added while a pairing is open closes it and records as said above; else it records the mix (a card
    // without a monitor) or the monitor, from the next block.
    Ticket addCapture(std::shared_ptr<CaptureSink> sink);
    Ticket removeCapture(const std::shared_ptr<CaptureSink>& sink);
    // Closes an open pairing: the song plays on alone, and the next capture is a plain one.
    Ticket endPairing();
    // Adds the source and the capture so that the capture holds the source from its first frame.
    Ticket addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink);

    // Returns once the audio side has taken every message up to `ticket`: after a removal, the audio side is not
    // inside the object's callback and never calls it again. The backend must be taking messages (see takeMessages()).
    void waitFor(Ticket ticket);
    // Frees what the audio side has let go of.
    void releaseReturned();

    // Frames rendered since the mixer was made.
    std::uint64_t clock() const { return published_.load(std::memory_order_acquire); }
    // Frames of silence put into monitor captures where the monitor delivered nothing.
    std::uint64_t silenceFilled() const { return filledOut_.load(std::memory_order_relaxed); }
    // The wall clock that monitor times are counted on (the steady clock, in microseconds).
    static std::int64_t nowUs();

    // --- audio side ----------------------------------------------------------------------------------------
    // Takes the waiting messages without rendering (a backend that is not asked for blocks right now).
    void takeMessages();
    // The backend can play and record nothing more: every capture ends keeping what it has, sources leave the mix,
    // and captures added later end at once.
    void shutDown();
    // Whether the backend needs to ask for blocks (anything plays or records) and to read its monitor.
    bool wantsBlocks() const;
    bool wantsMonitor() const;
    // Whether a block would hold anything: a source plays or a capture records. A card faster than real time
    // rests while none does (a stopped song left open, a capture that has ended).
    bool hasWork() const;
    // As render(), but only when every capture of the mix (and a pairing's pre-roll on a card that waits for it)
    // can take `frames` more frames now; false when one cannot, and nothing was rendered.
    bool renderIfRoom(std::int16_t* out, std::size_t frames);
    // Takes the waiting messages, mixes the next `frames` frames into `out` (16-bit interleaved stereo) and gives
    // them to the captures of the mix. `out` may be null for a card that nobody hears.
    void render(std::int16_t* out, std::size_t frames);
    // A chunk of the monitor, first frame audible at `chunkUs`; `frames` is null for a hole, recorded as silence.
    // Every chunk is kept, however late (see MonitorTiming).
    void monitorChunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs);
    // Nothing can come from the monitor for the time up to `nowUs` (no source, a suspended one): silence up to then.
    void monitorSilent(std::int64_t nowUs);

private:
    struct Message {
        enum class Kind : std::uint8_t { AddSource, RemoveSource, Pair, AddCapture, RemoveCapture, EndPairing };
        Kind kind = Kind::AddSource;
        std::shared_ptr<SoundSource> source;
        std::shared_ptr<CaptureSink> sink;
        const void* target = nullptr;  // what a removal removes
        std::int64_t nowUs = 0;        // when a capture was asked for
    };
    // What the audio side lets go of, for the command side to free.
    struct Returned {
        std::shared_ptr<SoundSource> source;
        std::shared_ptr<CaptureSink> sink;
    };

    // A queue between exactly one producer and one consumer, of fixed size; pop() moves a slot's content out, so
    // that the consumer never frees what it holds.
    template <typename T, std::size_t N>
    class Queue {
    public:
        bool push(T&& value) {
            const std::size_t tail = tail_.load(std::memory_order_relaxed);
            if (tail - head_.load(std::memory_order_acquire) == N) {
                return false;
            }
            slots_[tail % N] = std::move(value);
            tail_.store(tail + 1, std::memory_order_release);
            return true;
        }
        bool pop(T& out) {
            const std::size_t head = head_.load(std::memory_order_relaxed);
            if (head == tail_.load(std::memory_order_acquire)) {
                return false;
            }
            out = std::move(slots_[head % N]);
            head_.store(head + 1, std::memory_order_release);
            return true;
        }

    private:
        std::array<T, N> slots_{};
        std::atomic<std::size_t> head_{0};
        std::atomic<std::size_t> tail_{0};
    };

    struct SourceEntry {
        std::shared_ptr<SoundSource> source;
    };
    struct CaptureEntry {
        std::shared_ptr<CaptureSink> sink;
        // The song started with the capture: it records the mix and ends where the song's sound has ended.
        SoundSource* joined = nullptr;
        bool mix = true;    // records the mix, else the monitor
        bool song = false;  // paired with a song: gets the mix as floats, unclipped
        MonitorTiming timing{0};
        std::uint64_t firstFrame = 0;  // the mixer's clock at the capture's first frame
        std::uint64_t delivered = 0;
        bool ended = false;  // its song's sound has ended; it waits to be removed
    };

    static constexpr std::size_t kMaxBlock = 4096;
    static constexpr std::size_t kQueueSize = 256;
    static constexpr std::size_t kReturnSize = 1024;

    Ticket post(Message message);
    void giveBack(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink);
    void apply(Message& message);
    void addCaptureNow(std::shared_ptr<CaptureSink> sink, std::int64_t startUs);
    void closePairing();
    void give(CaptureEntry& capture, const std::int16_t* frames, std::size_t count);
    // A song's capture gets the mix itself, in pieces of at most kMaxBlock frames.
    void giveMix(CaptureEntry& capture, const float* frames, std::size_t count);
    void pad(CaptureEntry& capture, std::size_t count);
    bool roomFor(std::size_t frames) const;
    void renderFrames(std::int16_t* out, std::size_t frames);
    void renderBlock(std::int16_t* out, std::size_t frames);
    void keepPreRoll(const float* frames, std::size_t count);

    const bool hasMonitor_;
    bool waitsForPairing_ = false;

    // Command side, under its own lock (the audio side never takes it).
    std::mutex commandMutex_;
    Ticket posted_ = 0;
    std::size_t sourcesAdded_ = 0;
    std::size_t capturesAdded_ = 0;
    std::vector<const void*> liveSources_;
    std::vector<const void*> liveCaptures_;

    // Between the sides.
    Queue<Message, kQueueSize> messages_;
    Queue<Returned, kReturnSize> returned_;
    std::atomic<Ticket> applied_{0};
    std::atomic<bool> shutDown_{false};
    std::atomic<std::uint64_t> published_{0};
    std::atomic<std::uint64_t> filledOut_{0};

    // Audio side only.
    Ticket taken_ = 0;
    std::uint64_t clock_ = 0;
    std::uint64_t filled_ = 0;
    std::vector<SourceEntry> sources_;
    std::vector<CaptureEntry> captures_;
    std::vector<float> mix_;
    std::vector<std::int16_t> silence_;
    std::vector<std::int16_t> block_;  // the 16-bit block of a card that nobody hears, when a capture wants it
    // The open pairing: its song, the frame where it started, and the mix kept since then.
    SoundSource* pairing_ = nullptr;
    std::uint64_t pairingStart_ = 0;
    std::unique_ptr<float[]> preRoll_;
    std::size_t preRollFrames_ = 0;
};

}  // namespace sonabar::sound
