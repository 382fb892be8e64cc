#include "platform/sound/VirtualCard.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sound/Mixer.h"

namespace sonabar::sound {

struct VirtualCard::Impl {
    double speed = 1.0;
    std::mutex mutex;
    std::condition_variable wake;  // ends the pause between blocks early (shutdown)
    bool stopping = false;
    bool changed = false;  // sources or captures came or went
    std::thread thread;

    void run(Mixer& mixer) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        std::uint64_t frames = 0;
        for (;;) {
            // No deadline here: a take whose disk is behind (or a song that waits for its capture) is waited for
            // rather than losing frames. The mixer takes its messages on every try.
            // Nobody hears this card: the mixer makes a 16-bit block only for a capture that records one.
            while (!mixer.renderIfRoom(nullptr, kBlockFrames)) {
                std::unique_lock lock(mutex);
                if (wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping; })) {
                    return;
                }
            }
            frames += kBlockFrames;
            std::unique_lock lock(mutex);
            if (std::isinf(speed)) {
                // Unpaced: it renders only while something plays or records, and rests until that changes.
                if (wake.wait_for(lock, std::chrono::milliseconds(20),
                                  [&] { return stopping || changed || mixer.hasWork(); }) &&
                    stopping) {
                    break;
                }
                changed = false;
                continue;
            }
            // Pace by the total count, not block by block, so that late wake-ups never add up to drift. A command
            // that waits for the mixer (a removal) wakes the card, which takes the messages and waits on.
            // A card behind its time (a fast one, or one held up) goes on at once, without a system call.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         static_cast<double>(frames) / (kSampleRate * speed)));
            for (;;) {
                if (stopping) {
                    return;
                }
                if (changed) {
                    changed = false;
                    lock.unlock();
                    mixer.takeMessages();
                    lock.lock();
                    continue;
                }
                if (Clock::now() >= due) {
                    break;
                }
                wake.wait_until(lock, due);
            }
        }
    }
};

VirtualCard::VirtualCard(double speed) : SoundCard(false), d(std::make_unique<Impl>()) {
    d->speed = (speed > 0.0 && !std::isnan(speed)) ? speed : 1.0;
    // Nobody hears a card faster than real time: a song waits for its capture rather than lose its start.
    mixer().setWaitsForPairing(d->speed > 1.0);
    d->thread = std::thread([impl = d.get(), &mixer = mixer()] { impl->run(mixer); });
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

double VirtualCard::speed() const { return d->speed; }

void VirtualCard::mixerChanged() {
    {
        std::lock_guard lock(d->mutex);
        d->changed = true;
    }
    d->wake.notify_all();
}

}  // namespace sonabar::sound
