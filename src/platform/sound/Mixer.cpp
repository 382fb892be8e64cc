/*
 * Implements the mixer's two sides. Command calls take commandMutex_, check and update
 * liveSources_ and liveCaptures_, and post a message whose ticket rises by one each time. The
 * audio side drains those messages at the start of every render or monitor call, applies them to
 * its own sources_ and captures_, and pushes what it lets go of onto returned_ for
 * releaseReturned() to destroy. Each block sums the sources into a float mix, makes 16-bit samples
 * when an output or a plain mix capture needs them, keeps an open pairing's pre-roll, and hands
 * frames to captures stamped with the clock.
 */
#include "platform/sound/Mixer.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/sound/Samples.h"

namespace sonabar::sound {

// Every buffer and vector is sized or reserved here, so the audio side never allocates. apply()
// only pushes an entry while the size is under the reserved capacity, and a block never exceeds
// kMaxBlock frames.
Mixer::Mixer(bool hasMonitor) : hasMonitor_(hasMonitor) {
    mix_.assign(kMaxBlock * kChannels, 0.0f);
    // This buffer stays all zeros; pad() feeds monitor captures from it in kMaxBlock pieces.
    silence_.assign(kMaxBlock * kChannels, 0);
    block_.assign(kMaxBlock * kChannels, 0);
    sources_.reserve(kMaxSources);
    captures_.reserve(kMaxCaptures);
    // Left uninitialised: only frames written into it are read, and zeroing 2 MiB of fresh pages for each card
    // would cost a render a good part of a millisecond per song.
    preRoll_ = std::make_unique_for_overwrite<float[]>(kPreRollFrames * kChannels);
    liveSources_.reserve(kMaxSources);
    liveCaptures_.reserve(kMaxCaptures);
}

Mixer::~Mixer() = default;

// This is the clock stamped into AddCapture messages and compared with monitor chunk times.
std::int64_t Mixer::nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- command side ----------------------------------------------------------------------------------------------

Mixer::Ticket Mixer::post(Message message) {
    // The audio side takes messages at every block; a full queue means it is far behind, so waiting here is the
    // command's part, never the block's.
    while (!messages_.push(std::move(message))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // post() is only called under commandMutex_, which keeps messages_ to one producer. Because
    // the audio side counts each message it takes in taken_, that count equals the ticket of the
    // last message applied.
    return ++posted_;
}

Mixer::Ticket Mixer::addSource(std::shared_ptr<SoundSource> source) {
    std::lock_guard lock(commandMutex_);
    // An add is refused with ticket 0 when the card has shut down, the source is already live, or
    // liveSources_ is full. A refused add is visible at once, before the audio side has applied
    // anything, and waitFor(0) returns immediately.
    if (shutDown_.load(std::memory_order_acquire) ||
        std::find(liveSources_.begin(), liveSources_.end(), source.get()) != liveSources_.end() ||
        liveSources_.size() >= kMaxSources) {
        return 0;
    }
    liveSources_.push_back(source.get());
    return post({Message::Kind::AddSource, std::move(source), nullptr, nullptr, 0});
}

Mixer::Ticket Mixer::removeSource(const std::shared_ptr<SoundSource>& source) {
    std::lock_guard lock(commandMutex_);
    // Erasing here frees the slot for a new add at once, before the audio side has applied the
    // removal.
    std::erase(liveSources_, source.get());
    return post({Message::Kind::RemoveSource, nullptr, nullptr, source.get(), 0});
}

Mixer::Ticket Mixer::startWithNextCapture(std::shared_ptr<SoundSource> source) {
    std::lock_guard lock(commandMutex_);
    if (shutDown_.load(std::memory_order_acquire)) {
        return 0;
    }
    // A source that is already live is only re-paired. apply() finds it present and does not add a
    // second entry.
    if (std::find(liveSources_.begin(), liveSources_.end(), source.get()) == liveSources_.end()) {
        if (liveSources_.size() >= kMaxSources) {
            return 0;
        }
        liveSources_.push_back(source.get());
    }
    return post({Message::Kind::Pair, std::move(source), nullptr, nullptr, 0});
}

Mixer::Ticket Mixer::addCapture(std::shared_ptr<CaptureSink> sink) {
    std::unique_lock lock(commandMutex_);
    if (shutDown_.load(std::memory_order_acquire) || liveCaptures_.size() >= kMaxCaptures) {
        // The lock is released before captureEnded(), so the sink's callback never runs under the
        // command lock.
        lock.unlock();
        sink->captureEnded();
        return 0;
    }
    liveCaptures_.push_back(sink.get());
    return post({Message::Kind::AddCapture, nullptr, std::move(sink), nullptr, nowUs()});
}

Mixer::Ticket Mixer::removeCapture(const std::shared_ptr<CaptureSink>& sink) {
    std::lock_guard lock(commandMutex_);
    std::erase(liveCaptures_, sink.get());
    return post({Message::Kind::RemoveCapture, nullptr, nullptr, sink.get(), 0});
}

Mixer::Ticket Mixer::endPairing() {
    std::lock_guard lock(commandMutex_);
    return post({Message::Kind::EndPairing, nullptr, nullptr, nullptr, 0});
}

Mixer::Ticket Mixer::addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) {
    // If the pairing is refused, the sink is ended and never added. Otherwise its AddCapture
    // follows the Pair message in the queue.
    const Ticket paired = startWithNextCapture(std::move(source));
    if (paired == 0) {
        sink->captureEnded();
        return 0;
    }
    return addCapture(std::move(sink));
}

void Mixer::waitFor(Ticket ticket) {
    if (ticket == 0) {
        return;
    }
    for (;;) {
        const Ticket applied = applied_.load(std::memory_order_acquire);
        // The difference is taken modulo 2^32, so the check holds across wraparound. For example,
        // applied 1 and ticket 0xFFFFFFFF give 2, which is at least 0, so waitFor returns.
        if (static_cast<std::int32_t>(applied - ticket) >= 0) {
            return;
        }
        // This blocks until applied_ differs from the value just read; takeMessages() stores and
        // notifies after each batch.
        applied_.wait(applied, std::memory_order_acquire);
    }
}

void Mixer::releaseReturned() {
    std::vector<Returned> leaving;
    {
        // The lock makes this thread returned_'s only consumer among the command threads.
        std::lock_guard lock(commandMutex_);
        Returned returned;
        while (returned_.pop(returned)) {
            leaving.push_back(std::move(returned));
        }
    }
    // Destroyed here, on the command side: a song's synthesizer, a take's threads.
}

// --- audio side ------------------------------------------------------------------------------------------------

void Mixer::giveBack(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) {
    // The command side never has more in flight than the queue and the mix hold, which fit here.
    returned_.push({std::move(source), std::move(sink)});
}

void Mixer::takeMessages() {
    const audio::Scope audio;
    Message message;
    bool took = false;
    while (messages_.pop(message)) {
        apply(message);
        // A message still holds its pointer when apply() did not move it into the mix. That covers
        // a duplicate or refused add, a Pair for a source already present, and a refused capture.
        // The pointer goes back so that the command side frees it.
        if (message.source || message.sink) {
            giveBack(std::move(message.source), std::move(message.sink));
        }
        ++taken_;
        took = true;
    }
    // applied_ is published once per batch, with release, after every message in it has been
    // applied.
    if (took) {
        applied_.store(taken_, std::memory_order_release);
        applied_.notify_all();
    }
}

void Mixer::apply(Message& message) {
    const bool ended = shutDown_.load(std::memory_order_relaxed);
    switch (message.kind) {
        case Message::Kind::AddSource:
        case Message::Kind::Pair: {
            if (ended) {
                break;
            }
            SoundSource* source = message.source.get();
            const bool present = std::any_of(sources_.begin(), sources_.end(),
                                             [&](const SourceEntry& entry) { return entry.source.get() == source; });
            // When the mix is full, the source stays in the message and is given back unplayed.
            if (!present && sources_.size() < sources_.capacity()) {
                sources_.push_back({std::move(message.source)});
            }
            if (message.kind == Message::Kind::Pair) {
                // A new Pair first drops any open pairing and its pre-roll. The source's first
                // frame is then the current clock_, which the next rendered block starts at.
                closePairing();
                pairing_ = source;
                pairingStart_ = clock_;
                source->startWithCard();
            }
            break;
        }
        case Message::Kind::RemoveSource:
            for (auto it = sources_.begin(); it != sources_.end(); ++it) {
                if (it->source.get() == message.target) {
                    giveBack(std::move(it->source), nullptr);
                    sources_.erase(it);
                    break;
                }
            }
            for (CaptureEntry& capture : captures_) {
                if (capture.joined == message.target) {
                    capture.joined = nullptr;  // the capture goes on as a plain one
                }
            }
            if (pairing_ == message.target) {
                closePairing();
            }
            break;
        case Message::Kind::AddCapture:
            // When the card has shut down or captures_ is full, the sink is told it ended, and
            // takeMessages() gives it back.
            if (ended || captures_.size() == captures_.capacity()) {
                message.sink->captureEnded();
                break;
            }
            addCaptureNow(std::move(message.sink), message.nowUs);
            break;
        case Message::Kind::RemoveCapture:
            for (auto it = captures_.begin(); it != captures_.end(); ++it) {
                if (it->sink.get() == message.target) {
                    giveBack(nullptr, std::move(it->sink));
                    captures_.erase(it);
                    break;
                }
            }
            break;
        case Message::Kind::EndPairing:
            closePairing();
            break;
    }
}

void Mixer::addCaptureNow(std::shared_ptr<CaptureSink> sink, std::int64_t startUs) {
    CaptureEntry capture;
    capture.sink = std::move(sink);
    capture.timing = MonitorTiming(startUs);
    // Without an open pairing, the capture starts at the next block. It records the mix on a card
    // without a monitor and the monitor otherwise.
    if (pairing_ == nullptr) {
        capture.mix = !hasMonitor_;
        capture.firstFrame = clock_;
        captures_.push_back(std::move(capture));
        return;
    }
    // Paired with the song started last: the capture begins at the song's first frame, with what was kept of it.
    capture.joined = pairing_;
    capture.mix = true;
    capture.song = true;
    capture.firstFrame = pairingStart_;
    captures_.push_back(std::move(capture));
    CaptureEntry& added = captures_.back();
    // Example: preRollFrames_ 1000, pairingStart_ 500 and soundEnd 800 give kept = min(1000, 300)
    // = 300 frames. The capture is then marked ended.
    std::size_t kept = preRollFrames_;
    const std::uint64_t soundEnd = pairing_->soundEndedAt();
    if (soundEnd != SoundSource::kSounding && soundEnd >= pairingStart_) {  // an earlier play's end is not this one's
        kept = static_cast<std::size_t>(std::min<std::uint64_t>(kept, soundEnd - std::min(soundEnd, pairingStart_)));
        added.ended = true;
    }
    // The pre-roll is delivered stamped from pairingStart_, so delivered catches up with clock_
    // and the next block continues without a gap.
    giveMix(added, preRoll_.get(), kept);
    if (added.ended) {
        added.sink->captureEnded();
    }
    // A pairing serves one capture only; the next capture is a plain one.
    closePairing();
}

void Mixer::closePairing() {
    pairing_ = nullptr;
    preRollFrames_ = 0;
}

void Mixer::keepPreRoll(const float* frames, std::size_t count) {
    if (pairing_ == nullptr) {
        return;
    }
    // Example: with 262000 frames kept, a 512-frame block would pass kPreRollFrames (262144), so
    // the pairing closes and the block is not kept.
    if (preRollFrames_ + count > kPreRollFrames) {
        // No capture came while the card played this much of the song: it plays on alone.
        closePairing();
        return;
    }
    std::memcpy(preRoll_.get() + preRollFrames_ * kChannels, frames, count * kChannels * sizeof(float));
    preRollFrames_ += count;
}

void Mixer::shutDown() {
    const audio::Scope audio;
    takeMessages();
    shutDown_.store(true, std::memory_order_release);
    for (CaptureEntry& capture : captures_) {
        if (!capture.ended) {
            capture.sink->captureEnded();
        }
        giveBack(nullptr, std::move(capture.sink));
    }
    for (SourceEntry& source : sources_) {
        giveBack(std::move(source.source), nullptr);
    }
    captures_.clear();
    sources_.clear();
    closePairing();
}

bool Mixer::wantsBlocks() const { return !sources_.empty() || !captures_.empty(); }

bool Mixer::hasWork() const {
    return std::any_of(sources_.begin(), sources_.end(), [](const SourceEntry& s) { return s.source->playing(); }) ||
           std::any_of(captures_.begin(), captures_.end(), [](const CaptureEntry& c) { return !c.ended; });
}

bool Mixer::wantsMonitor() const {
    return std::any_of(captures_.begin(), captures_.end(),
                       [](const CaptureEntry& capture) { return !capture.mix && !capture.ended; });
}

void Mixer::give(CaptureEntry& capture, const std::int16_t* frames, std::size_t count) {
    if (count > 0) {
        // Each piece is stamped with the capture's first frame plus what it has had so far, so the
        // sink can place it on the mixer's clock.
        capture.sink->capture(frames, count, capture.firstFrame + capture.delivered);
        capture.delivered += count;
    }
}

void Mixer::giveMix(CaptureEntry& capture, const float* frames, std::size_t count) {
    while (count > 0) {
        const std::size_t n = std::min(count, kMaxBlock);
        capture.sink->captureMix(frames, n, capture.firstFrame + capture.delivered);
        capture.delivered += n;
        frames += n * kChannels;
        count -= n;
    }
}

void Mixer::pad(CaptureEntry& capture, std::size_t count) {
    // filled_ counts padded frames summed over all monitor captures; only the mixer writes it, and
    // the atomic copy is for readers on other threads.
    filled_ += count;
    filledOut_.store(filled_, std::memory_order_relaxed);
    while (count > 0) {
        const std::size_t n = std::min(count, kMaxBlock);
        give(capture, silence_.data(), n);
        count -= n;
    }
}

bool Mixer::roomFor(std::size_t frames) const {
    // This applies only on a card that waits. A song whose next block would overflow the pre-roll
    // holds back the whole render instead of losing its pairing.
    if (waitsForPairing_ && pairing_ != nullptr && preRollFrames_ + frames > kPreRollFrames) {
        return false;  // the song waits for its capture rather than lose its start
    }
    return std::all_of(captures_.begin(), captures_.end(), [&](const CaptureEntry& capture) {
        // Monitor captures and ended captures never hold back a render.
        return !capture.mix || capture.ended || capture.sink->room() >= frames;
    });
}

bool Mixer::renderIfRoom(std::int16_t* out, std::size_t frames) {
    const audio::Scope audio;
    takeMessages();
    if (!roomFor(frames)) {
        return false;
    }
    renderFrames(out, frames);
    return true;
}

void Mixer::render(std::int16_t* out, std::size_t frames) {
    const audio::Scope audio;
    takeMessages();
    renderFrames(out, frames);
}

void Mixer::renderFrames(std::int16_t* out, std::size_t frames) {
    while (frames > 0) {
        // Example: 10000 frames render as blocks of 4096, 4096 and 1808 frames, and `out` advances
        // past each block when it is present.
        const std::size_t n = std::min(frames, kMaxBlock);
        renderBlock(out, n);
        if (out != nullptr) {
            out += n * kChannels;
        }
        frames -= n;
    }
}

void Mixer::renderBlock(std::int16_t* out, std::size_t frames) {
    const std::size_t values = frames * kChannels;
    // The mix is cleared first, since every source renders into the same buffer in turn.
    std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(values), 0.0f);
    for (SourceEntry& entry : sources_) {
        entry.source->render(mix_.data(), frames, clock_);
    }
    // The 16-bit block is made for the card's output, or for a capture of the mix that is no song's; a card that
    // nobody hears with only a song's capture (a render) does without.
    const bool blockWanted = std::any_of(captures_.begin(), captures_.end(), [](const CaptureEntry& capture) {
        return capture.mix && !capture.song && !capture.ended;
    });
    // blockWanted guarantees that a plain mix capture on a card nobody hears still gets a non-null
    // `out` below.
    if (out == nullptr && blockWanted) {
        out = block_.data();
    }
    if (out != nullptr) {
        toSamples(mix_.data(), out, values);
    }
    // The pre-roll takes the finished float mix while a pairing is open, before any capture is
    // served.
    keepPreRoll(mix_.data(), frames);
    for (CaptureEntry& capture : captures_) {
        if (!capture.mix || capture.ended) {
            continue;
        }
        std::size_t take = frames;
        if (capture.joined != nullptr) {
            // The capture ends where the sound of its song has ended.
            const std::uint64_t end = capture.joined->soundEndedAt();
            if (end != SoundSource::kSounding) {
                // Example: with clock_ 1000, a 512-frame block and a sound end at 1200, take is
                // 200. A sound end at 900, before the block, clamps to 1000 and gives 0 frames,
                // and the capture ends.
                take = static_cast<std::size_t>(std::clamp<std::uint64_t>(end, clock_, clock_ + frames) - clock_);
                capture.ended = true;
            }
        }
        if (capture.song) {
            // Unclipped: the card plays the mix clipped to 16 bits, the recording keeps what lies beyond.
            giveMix(capture, mix_.data(), take);
        } else {
            give(capture, out, take);
        }
        if (capture.ended) {
            capture.sink->captureEnded();
        }
    }
    // The clock advances only after captures are served, so this block's stamps count from its
    // first frame.
    clock_ += frames;
    published_.store(clock_, std::memory_order_release);
}

void Mixer::monitorChunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) {
    const audio::Scope audio;
    takeMessages();
    for (CaptureEntry& capture : captures_) {
        if (capture.mix || capture.ended) {
            continue;
        }
        // The capture is padded first with the silence that capture.timing.chunk() reports before
        // this chunk, then given the chunk. A hole, with null frames, becomes `count` frames of
        // silence.
        pad(capture, capture.timing.chunk(chunkUs, count));
        if (frames == nullptr) {
            pad(capture, count);
        } else {
            give(capture, frames, count);
        }
    }
}

void Mixer::monitorSilent(std::int64_t nowUs) {
    const audio::Scope audio;
    takeMessages();
    for (CaptureEntry& capture : captures_) {
        if (!capture.mix && !capture.ended) {
            // Silence is added only as far as timing.silence() reports for the time up to nowUs.
            pad(capture, capture.timing.silence(nowUs));
        }
    }
}

}  // namespace sonabar::sound
