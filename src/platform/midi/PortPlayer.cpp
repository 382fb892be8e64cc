#include "platform/midi/PortPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sonabar::midi {

namespace {

// Messages go to the port this far ahead of their time: the port sends each one at its time, so the feeding
// thread may wake late by nearly this much (a busy machine) without a message going out late. Stop and pause drop
// what is queued, so nothing of it is heard.
constexpr std::int64_t kAheadUs = 1000000;
// The first message (the reset) goes this far beyond the port's own lead, for the same reason.
constexpr std::int64_t kStartUs = 100000;
constexpr auto kFeedInterval = std::chrono::milliseconds(5);
// How long the silence after a song may take to go out before the port is left alone.
constexpr auto kSilenceWait = std::chrono::milliseconds(500);

enum class Request { None, Stop, Pause };

}  // namespace

struct PortPlayer::Impl {
    MidiSong song;
    std::uint32_t lengthMs = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    PlayerMode mode = PlayerMode::Stopped;
    double positionUs = 0.0;
    Request request = Request::None;
    std::string error;
    std::string portName;
    std::uint32_t ringOutMs = 0;
    std::thread worker;
    // Set up by play(), for resume().
    std::shared_ptr<MidiPort> port;
    PortSettings settings;
    double endUs = 0.0;
    std::shared_ptr<sound::ExternalSong> external;

    std::vector<std::uint8_t> bytesOf(const SongEvent& e) const {
        const std::uint8_t kind = e.status & 0xF0;
        if (e.status == 0xF0) {
            std::vector<std::uint8_t> bytes{0xF0};
            bytes.insert(bytes.end(), song.sysexData.begin() + e.sysexOffset,
                         song.sysexData.begin() + e.sysexOffset + e.sysexLength);
            bytes.push_back(0xF7);
            return bytes;
        }
        if (kind == 0xC0 || kind == 0xD0) {
            return {e.status, e.data1};
        }
        return {e.status, e.data1, e.data2};
    }

    // Stops the feeding thread, if one runs, with `why`; returns with the lock held again.
    void halt(std::unique_lock<std::mutex>& lock, Request why) {
        if (!worker.joinable()) {
            return;
        }
        request = why;
        wake.notify_all();
        std::thread running = std::move(worker);
        lock.unlock();
        running.join();
        lock.lock();
    }

    void start(std::unique_lock<std::mutex>& /*held*/, bool withReset) {
        request = Request::None;
        mode = PlayerMode::Playing;
        error.clear();
        portName = port->name();
        worker = std::thread(&Impl::run, this, port, settings, withReset, positionUs, endUs, external);
    }

    // Sends `message` at `atUs`, waiting while the port's queue is full; false when the port is gone or a command
    // came meanwhile.
    bool put(MidiPort& out, std::span<const std::uint8_t> message, std::int64_t atUs) {
        while (!out.send(message, atUs)) {
            if (!out.connected()) {
                return false;
            }
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, kFeedInterval, [this] { return request != Request::None; })) {
                return false;
            }
        }
        return true;
    }

    // Waits until everything queued has gone out; false when the port went away or a command came meanwhile.
    bool awaitDrained(MidiPort& out) {
        while (!out.drained()) {
            if (!out.connected()) {
                return false;
            }
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, std::chrono::milliseconds(1), [this] { return request != Request::None; })) {
                return false;
            }
        }
        return true;
    }

    void run(std::shared_ptr<MidiPort> out, PortSettings chosen, bool withReset, double fromUs, double toUs,
             std::shared_ptr<sound::ExternalSong> watch) {
        out->startClock();
        std::int64_t t = out->leadUs() + kStartUs;
        bool ok = true;
        if (withReset && chosen.reset != SynthReset::None) {
            ok = put(*out, resetMessage(chosen.reset), t);
            // The synth settles from the moment the reset reached it, which a busy machine or a late server cycle
            // can put after the reset's own time: the song waits the whole settle time after that moment.
            ok = ok && awaitDrained(*out);
            t = std::max(t, out->lastSentUs()) + std::int64_t(chosen.clamped().settleMs) * 1000;
            // Not before the port can still take it on time.
            t = std::max(t, out->nowUs() + out->leadUs());
        }
        // Port time of the song's time 0.
        const double origin = double(t) - fromUs;
        auto first = std::size_t(std::lower_bound(song.events.begin(), song.events.end(), fromUs,
                                                  [](const SongEvent& e, double us) { return e.micros < us; }) -
                                 song.events.begin());
        // Starting inside the song: programs, controllers, bends and exclusive messages as they stand there.
        for (std::size_t i = 0; ok && i < first; ++i) {
            if (catchesUp(song.events[i])) {
                ok = put(*out, bytesOf(song.events[i]), t);
            }
        }
        std::size_t next = first;
        double lastSentUs = fromUs;  // song time of the last event sent
        bool toldLast = false;
        bool ended = false;  // ran to its end and rang out
        Request why = Request::None;
        bool lost = !ok && !out->connected();
        while (ok) {
            {
                std::lock_guard lock(mutex);
                why = request;
            }
            if (why != Request::None) {
                break;
            }
            if (!out->connected()) {
                lost = true;
                break;
            }
            const std::int64_t now = out->nowUs();
            const double songNow = std::clamp(double(now) - origin, fromUs, toUs);
            {
                std::lock_guard lock(mutex);
                positionUs = songNow;
            }
            while (next < song.events.size() && song.events[next].micros <= toUs &&
                   origin + song.events[next].micros <= double(now + kAheadUs)) {
                const auto at = std::int64_t(std::llround(origin + song.events[next].micros));
                if (!out->send(bytesOf(song.events[next]), at)) {
                    break;  // the queue is full (or the port gone, seen above next time)
                }
                lastSentUs = song.events[next].micros;
                ++next;
            }
            const bool allSent = next >= song.events.size() || song.events[next].micros > toUs;
            if (allSent && watch && !toldLast) {
                // The steady clock's time of the last event: a capture counts the synth's sound end from there.
                watch->lastEventUs.store(sound::steadyNowUs() + std::llround(origin + lastSentUs - double(now)),
                                         std::memory_order_release);
                toldLast = true;
            }
            double ringOut = double(ringOutMsNow()) * 1000.0;
            if (watch && watch->recorded.load(std::memory_order_acquire)) {
                // Recorded: the synth rings out until its sound has ended in the recording.
                ringOut = watch->ended.load(std::memory_order_acquire) ? 0.0 : 16e6;
            }
            if (allSent && double(now) >= origin + std::max(toUs, lastSentUs) + ringOut) {
                ended = true;
                break;
            }
            std::unique_lock lock(mutex);
            wake.wait_for(lock, kFeedInterval, [this] { return request != Request::None; });
        }
        // Whatever ended the song, the synth goes quiet with nothing left hanging.
        if (!ended) {
            out->dropQueued();
        }
        if (out->connected()) {
            for (const std::vector<std::uint8_t>& m : silenceMessages()) {
                out->send(m, 0);
            }
            const auto deadline = std::chrono::steady_clock::now() + kSilenceWait;
            while (!out->drained() && out->connected() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (watch && why != Request::Pause) {
            // A song that stopped before its end (a stop, its port or synth gone) sends nothing more: its
            // recording counts the synth's sound end from now, as after a last event, so that it ends by the
            // noise floor or the 15 s instead of recording the silence of a synth that is not there.
            const std::int64_t now = sound::steadyNowUs();
            if (watch->lastEventUs.load(std::memory_order_acquire) > now) {
                watch->lastEventUs.store(now, std::memory_order_release);
            }
        }
        std::lock_guard lock(mutex);
        if (ended) {
            positionUs = toUs;
        }
        if (lost) {
            error = "The MIDI output \"" + out->name() + "\" went away during the song; the song stopped.";
        }
        mode = why == Request::Pause ? PlayerMode::Paused : PlayerMode::Stopped;
    }

    std::uint32_t ringOutMsNow() const {
        std::lock_guard lock(mutex);
        return ringOutMs;
    }
};

std::shared_ptr<PortPlayer> PortPlayer::open(const std::string& path, OpenFailure& failure) {
    MidiSong song;
    if (!readSong(path, song, failure)) {
        return nullptr;
    }
    return std::make_shared<PortPlayer>(std::move(song));
}

PortPlayer::PortPlayer(MidiSong song) : d_(std::make_unique<Impl>()) {
    d_->lengthMs = std::uint32_t(std::llround(song.lengthMicros / 1000.0));
    d_->endUs = song.lengthMicros;
    d_->song = std::move(song);
}

PortPlayer::~PortPlayer() {
    std::unique_lock lock(d_->mutex);
    d_->halt(lock, Request::Stop);
}

void PortPlayer::play(std::shared_ptr<MidiPort> port, const PortSettings& settings,
                      std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs,
                      std::shared_ptr<sound::ExternalSong> external) {
    std::unique_lock lock(d_->mutex);
    d_->halt(lock, Request::Stop);
    const double length = d_->song.lengthMicros;
    if (fromMs) {
        d_->positionUs = std::min(length, double(*fromMs) * 1000.0);
    }
    if (d_->positionUs >= length) {
        d_->positionUs = 0.0;  // a song at its end plays again from its start
    }
    d_->endUs = toMs ? std::min(length, double(*toMs) * 1000.0) : length;
    d_->port = std::move(port);
    d_->settings = settings;
    if (external) {
        // The song's silent start before its first note is part of its recording; the synth's latency is not.
        const double from = d_->positionUs;
        const auto firstNote = std::find_if(d_->song.events.begin(), d_->song.events.end(), [from](const SongEvent& e) {
            return e.micros >= from && (e.status & 0xF0) == 0x90 && e.data2 > 0;
        });
        if (firstNote != d_->song.events.end()) {
            external->leadInUs.store(std::llround(firstNote->micros - from));
        }
    }
    d_->external = std::move(external);
    d_->start(lock, true);
}

void PortPlayer::stop() {
    std::unique_lock lock(d_->mutex);
    d_->halt(lock, Request::Stop);
    d_->mode = PlayerMode::Stopped;
}

void PortPlayer::pause() {
    std::unique_lock lock(d_->mutex);
    if (d_->mode == PlayerMode::Playing) {
        d_->halt(lock, Request::Pause);
    }
}

void PortPlayer::resume() {
    std::unique_lock lock(d_->mutex);
    if (d_->mode == PlayerMode::Paused && d_->port) {
        d_->halt(lock, Request::Stop);
        d_->start(lock, false);
    }
}

void PortPlayer::seek(std::uint32_t ms) {
    std::unique_lock lock(d_->mutex);
    d_->halt(lock, Request::Stop);
    d_->mode = PlayerMode::Stopped;
    d_->positionUs = std::min(d_->song.lengthMicros, double(ms) * 1000.0);
}

void PortPlayer::setRingOut(std::uint32_t ms) {
    std::lock_guard lock(d_->mutex);
    d_->ringOutMs = ms;
}

PlayerMode PortPlayer::mode() const {
    std::lock_guard lock(d_->mutex);
    return d_->mode;
}

std::uint32_t PortPlayer::positionMs() const {
    std::lock_guard lock(d_->mutex);
    if (d_->positionUs >= d_->song.lengthMicros) {
        return d_->lengthMs;
    }
    return std::min(d_->lengthMs, std::uint32_t(d_->positionUs / 1000.0));
}

std::uint32_t PortPlayer::lengthMs() const { return d_->lengthMs; }

int PortPlayer::trackCount() const { return d_->song.trackCount; }

const MidiSong& PortPlayer::song() const { return d_->song; }

int PortPlayer::tempo() const {
    std::lock_guard lock(d_->mutex);
    return d_->song.tempoAt(d_->positionUs);
}

std::string PortPlayer::error() const {
    std::lock_guard lock(d_->mutex);
    return d_->error;
}

std::string PortPlayer::portName() const {
    std::lock_guard lock(d_->mutex);
    return d_->portName;
}

}  // namespace sonabar::midi
