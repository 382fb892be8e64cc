#include "platform/sound/Mixer.h"

#include <algorithm>
#include <thread>

#include "platform/sound/Samples.h"

namespace sonabar::sound {

namespace {

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Mixer::Mixer(bool hasMonitor) : hasMonitor_(hasMonitor) {
    mix_.assign(kMaxBlock * kChannels, 0.0f);
    silence_.assign(kMaxBlock * kChannels, 0);
    sources_.reserve(16);
    captures_.reserve(16);
}

std::int64_t Mixer::nowUs() { return steadyMicros(); }

void Mixer::setHoldGrace(std::chrono::steady_clock::duration grace) {
    auto lock = commandLock();
    holdGrace_ = grace;
}

std::unique_lock<std::mutex> Mixer::commandLock() const {
    commandsWaiting_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock lock(mutex_);
    commandsWaiting_.fetch_sub(1, std::memory_order_acq_rel);
    return lock;
}

void Mixer::addSource(std::shared_ptr<SoundSource> source) {
    auto lock = commandLock();
    if (!shutDown_) {
        sources_.push_back({std::move(source), false, {}});
    }
}

void Mixer::removeSource(const std::shared_ptr<SoundSource>& source) {
    std::shared_ptr<SoundSource> leaving;  // let go of outside the lock: its destructor may take time
    auto lock = commandLock();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (it->source == source) {
            leaving = std::move(it->source);
            sources_.erase(it);
            break;
        }
    }
    for (CaptureEntry& capture : captures_) {
        std::erase(capture.joined, source.get());
    }
}

void Mixer::startWithNextCapture(const std::shared_ptr<SoundSource>& source) {
    auto lock = commandLock();
    if (shutDown_) {
        return;
    }
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SourceEntry& e) { return e.source == source; });
    if (it == sources_.end()) {
        sources_.push_back({source, false, {}});
        it = sources_.end() - 1;
    }
    it->held = true;
    it->heldSince = Clock::now();
}

void Mixer::addCapture(std::shared_ptr<CaptureSink> sink) {
    auto lock = commandLock();
    if (shutDown_) {
        lock.unlock();
        sink->captureEnded();
        return;
    }
    addCaptureLocked(std::move(sink), nowUs());
}

void Mixer::addCaptureLocked(std::shared_ptr<CaptureSink> sink, std::int64_t startUs) {
    CaptureEntry capture;
    capture.sink = std::move(sink);
    for (SourceEntry& source : sources_) {
        if (source.held) {
            source.held = false;
            capture.joined.push_back(source.source.get());
        }
    }
    capture.song = !capture.joined.empty();
    capture.mix = !hasMonitor_ || capture.song;
    capture.timing = MonitorTiming(startUs);
    capture.firstFrame = clock_;
    captures_.push_back(std::move(capture));
}

void Mixer::removeCapture(const std::shared_ptr<CaptureSink>& sink) {
    auto lock = commandLock();
    std::erase_if(captures_, [&](const CaptureEntry& capture) { return capture.sink == sink; });
}

void Mixer::addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) {
    auto lock = commandLock();
    if (shutDown_) {
        lock.unlock();
        sink->captureEnded();
        return;
    }
    sources_.push_back({std::move(source), true, Clock::now()});
    addCaptureLocked(std::move(sink), nowUs());
}

void Mixer::shutDown() {
    std::vector<CaptureEntry> ended;
    std::vector<SourceEntry> leaving;
    {
        auto lock = commandLock();
        shutDown_ = true;
        ended.swap(captures_);
        leaving.swap(sources_);
    }
    for (CaptureEntry& capture : ended) {
        if (!capture.ended) {
            capture.sink->captureEnded();
        }
    }
}

std::uint64_t Mixer::clock() const {
    auto lock = commandLock();
    return clock_;
}

bool Mixer::wantsBlocks() const {
    auto lock = commandLock();
    return !sources_.empty() || !captures_.empty();
}

bool Mixer::hasWork() const {
    auto lock = commandLock();
    return std::any_of(sources_.begin(), sources_.end(), [](const SourceEntry& s) { return s.source->playing(); }) ||
           std::any_of(captures_.begin(), captures_.end(), [](const CaptureEntry& c) { return !c.ended; });
}

bool Mixer::wantsMonitor() const {
    auto lock = commandLock();
    return std::any_of(captures_.begin(), captures_.end(),
                       [](const CaptureEntry& capture) { return !capture.mix && !capture.ended; });
}

std::uint64_t Mixer::silenceFilled() const {
    auto lock = commandLock();
    return filled_;
}

void Mixer::give(CaptureEntry& capture, const std::int16_t* frames, std::size_t count) {
    if (count > 0) {
        capture.sink->capture(frames, count, capture.firstFrame + capture.delivered);
        capture.delivered += count;
    }
}

void Mixer::giveMix(CaptureEntry& capture, const float* frames, std::size_t count) {
    if (count > 0) {
        capture.sink->captureMix(frames, count, capture.firstFrame + capture.delivered);
        capture.delivered += count;
    }
}

void Mixer::pad(CaptureEntry& capture, std::size_t count) {
    filled_ += count;
    while (count > 0) {
        const std::size_t n = std::min(count, kMaxBlock);
        give(capture, silence_.data(), n);
        count -= n;
    }
}

bool Mixer::renderIfRoom(std::int16_t* out, std::size_t frames) {
    // This card has no deadline and comes back for the lock at once: a waiting command goes first.
    while (commandsWaiting_.load(std::memory_order_acquire) > 0) {
        std::this_thread::yield();
    }
    std::lock_guard lock(mutex_);
    const bool room = std::all_of(captures_.begin(), captures_.end(), [&](const CaptureEntry& capture) {
        return !capture.mix || capture.ended || capture.sink->room() >= frames;
    });
    if (room) {
        renderLocked(out, frames);
    }
    return room;
}

void Mixer::render(std::int16_t* out, std::size_t frames) {
    std::lock_guard lock(mutex_);
    renderLocked(out, frames);
}

void Mixer::renderLocked(std::int16_t* out, std::size_t frames) {
    while (frames > 0) {
        const std::size_t n = std::min(frames, kMaxBlock);
        renderBlock(out, n);
        out += n * kChannels;
        frames -= n;
    }
}

void Mixer::renderBlock(std::int16_t* out, std::size_t frames) {
    const std::size_t values = frames * kChannels;
    std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(values), 0.0f);
    for (SourceEntry& entry : sources_) {
        // The clock is read only for a source that waits for its capture.
        if (entry.held && Clock::now() - entry.heldSince >= holdGrace_) {
            entry.held = false;  // no capture came for it
        }
        if (!entry.held) {
            entry.source->render(mix_.data(), frames, clock_);
        }
    }
    toSamples(mix_.data(), out, values);
    for (CaptureEntry& capture : captures_) {
        if (!capture.mix || capture.ended) {
            continue;
        }
        std::size_t take = frames;
        if (!capture.joined.empty()) {
            // The capture ends where the sound of the last of its sources has ended.
            std::uint64_t end = 0;
            bool sounding = false;
            for (const SoundSource* source : capture.joined) {
                const std::uint64_t ended = source->soundEndedAt();
                sounding = sounding || ended == SoundSource::kSounding;
                end = std::max(end, ended);
            }
            if (!sounding) {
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
    clock_ += frames;
}

void Mixer::monitorArriving(std::int64_t nowUs, std::size_t frames) {
    std::lock_guard lock(mutex_);
    for (CaptureEntry& capture : captures_) {
        if (!capture.mix && !capture.ended) {
            capture.timing.arriving(nowUs, frames);
        }
    }
}

void Mixer::monitorChunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) {
    std::lock_guard lock(mutex_);
    for (CaptureEntry& capture : captures_) {
        if (capture.mix || capture.ended) {
            continue;
        }
        const MonitorTiming::Plan plan = capture.timing.chunk(chunkUs, count);
        pad(capture, plan.padBefore);
        if (frames == nullptr) {
            pad(capture, plan.take);
        } else {
            give(capture, frames + plan.skip * kChannels, plan.take);
        }
    }
}

void Mixer::monitorSilent(std::int64_t nowUs, std::int64_t lastDataUs) {
    std::lock_guard lock(mutex_);
    for (CaptureEntry& capture : captures_) {
        if (!capture.mix && !capture.ended) {
            pad(capture, capture.timing.silence(nowUs, lastDataUs));
        }
    }
}

}  // namespace sonabar::sound
