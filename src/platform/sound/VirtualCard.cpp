#include "platform/sound/VirtualCard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sonabar::sound {

namespace {

struct Change {
    enum class Kind { AddSource, RemoveSource, AddCapture, RemoveCapture } kind;
    std::shared_ptr<SoundSource> source;
    std::shared_ptr<CaptureSink> sink;
};

std::int16_t toSample(float value) {
    const long scaled = std::lrintf(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp<long>(scaled, -32768, 32767));
}

}  // namespace

struct VirtualCard::Impl {
    double speed = 1.0;
    std::atomic<std::uint64_t> clock{0};

    // Guards only the hand-over lists and counters below; the audio thread holds it for a moment per block.
    std::mutex mutex;
    std::condition_variable applied;  // the audio thread has taken over the changes up to `appliedUpTo`
    std::condition_variable wake;     // ends the audio thread's pause between blocks early (shutdown)
    std::vector<Change> pending;
    std::uint64_t requestedUpTo = 0;
    std::uint64_t appliedUpTo = 0;
    bool stopping = false;
    bool running = true;

    // Owned by the audio thread.
    std::vector<std::shared_ptr<SoundSource>> sources;
    std::vector<std::shared_ptr<CaptureSink>> captures;

    std::thread thread;

    void request(std::vector<Change> changes, bool waitUntilApplied) {
        std::unique_lock lock(mutex);
        for (auto& change : changes) {
            pending.push_back(std::move(change));
        }
        const std::uint64_t ticket = ++requestedUpTo;
        if (waitUntilApplied) {
            // Removal must not return while the audio thread may still be inside the object's callback.
            applied.wait(lock, [&] { return appliedUpTo >= ticket || !running; });
        }
    }

    void applyPending() {
        for (auto& change : pending) {
            switch (change.kind) {
                case Change::Kind::AddSource:
                    sources.push_back(std::move(change.source));
                    break;
                case Change::Kind::RemoveSource:
                    std::erase(sources, change.source);
                    break;
                case Change::Kind::AddCapture:
                    captures.push_back(std::move(change.sink));
                    break;
                case Change::Kind::RemoveCapture:
                    std::erase(captures, change.sink);
                    break;
            }
        }
        pending.clear();
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        std::vector<float> mix(kBlockFrames * kChannels);
        std::vector<std::int16_t> pcm(kBlockFrames * kChannels);
        std::uint64_t frames = 0;
        for (;;) {
            bool notify = false;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    break;
                }
                if (appliedUpTo != requestedUpTo) {
                    applyPending();
                    appliedUpTo = requestedUpTo;
                    notify = true;
                }
            }
            if (notify) {
                applied.notify_all();
            }

            if (!sources.empty() || !captures.empty()) {
                std::fill(mix.begin(), mix.end(), 0.0f);
                for (const auto& source : sources) {
                    source->render(mix.data(), kBlockFrames, frames);
                }
                if (!captures.empty()) {
                    std::transform(mix.begin(), mix.end(), pcm.begin(), toSample);
                    for (const auto& sink : captures) {
                        sink->capture(pcm.data(), kBlockFrames, frames);
                    }
                }
            }
            frames += kBlockFrames;
            clock.store(frames, std::memory_order_release);

            // Pace by the total count, not block by block, so that late wake-ups never add up to drift.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         static_cast<double>(frames) / (kSampleRate * speed)));
            std::unique_lock lock(mutex);
            wake.wait_until(lock, due, [&] { return stopping; });
        }
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        applied.notify_all();
        sources.clear();
        captures.clear();
    }
};

VirtualCard::VirtualCard(double speed) : d(std::make_unique<Impl>()) {
    d->speed = (speed > 0.0 && std::isfinite(speed)) ? speed : 1.0;
    d->thread = std::thread([impl = d.get()] { impl->run(); });
}

VirtualCard::~VirtualCard() {
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

std::string VirtualCard::product() const { return "Sonabar virtual sound card"; }

std::uint64_t VirtualCard::clock() const { return d->clock.load(std::memory_order_acquire); }

double VirtualCard::speed() const { return d->speed; }

void VirtualCard::addSource(std::shared_ptr<SoundSource> source) {
    std::vector<Change> changes;
    changes.push_back({Change::Kind::AddSource, std::move(source), nullptr});
    d->request(std::move(changes), false);
}

void VirtualCard::removeSource(const std::shared_ptr<SoundSource>& source) {
    std::vector<Change> changes;
    changes.push_back({Change::Kind::RemoveSource, source, nullptr});
    d->request(std::move(changes), true);
}

void VirtualCard::addCapture(std::shared_ptr<CaptureSink> sink) {
    std::vector<Change> changes;
    changes.push_back({Change::Kind::AddCapture, nullptr, std::move(sink)});
    d->request(std::move(changes), false);
}

void VirtualCard::removeCapture(const std::shared_ptr<CaptureSink>& sink) {
    std::vector<Change> changes;
    changes.push_back({Change::Kind::RemoveCapture, nullptr, sink});
    d->request(std::move(changes), true);
}

void VirtualCard::addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) {
    std::vector<Change> changes;
    changes.push_back({Change::Kind::AddSource, std::move(source), nullptr});
    changes.push_back({Change::Kind::AddCapture, nullptr, std::move(sink)});
    d->request(std::move(changes), false);
}

}  // namespace sonabar::sound
