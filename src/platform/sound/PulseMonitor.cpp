#include "platform/sound/PulseMonitor.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/sound/Mixer.h"
#include "platform/sound/MonitorTiming.h"
#include "platform/sound/PulseLoop.h"
#include "platform/sound/PulsePlayback.h"

namespace sonabar::sound {

namespace {

constexpr pa_usec_t kWatchdogUs = 50 * PA_USEC_PER_MSEC;
// The loop's thread, which looks at its streams every kWatchdogUs while it records, was held up when it saw nothing
// for this long: it has not seen what it missed and judges no stream quiet for that time.
constexpr std::int64_t kHeldUpUs = 200'000;
constexpr std::size_t kBytesPerFrame = kBlockAlign;

}  // namespace

PulseMonitor::PulseMonitor(PulseLoop& loop, std::int64_t epochUs, Events events)
    : api_(loop.api()),
      context_(loop.context(0)),
      programContext_(loop.context(1)),
      events_(std::move(events)),
      timeline_(epochUs) {
    toMixer_.monitor = this;
    watchdog_ = pa_context_rttime_new(context_, PA_USEC_INVALID, &PulseMonitor::onWatchdog, this);
}

PulseMonitor::~PulseMonitor() { close(); }

void PulseMonitor::ToMixer::chunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) {
    monitor->mixer_->monitorChunk(frames, count, chunkUs);
}

// A stream of the program's goes to its own Tap's callbacks, the source's record stream to the monitor's.
pa_stream* PulseMonitor::newRecord(pa_context* context, const std::string& source, std::uint32_t stream, void* data) {
    const bool tap = data != this;
    return PulseLoop::openRecord(context, source, stream, !running_,
                                 tap ? &PulseMonitor::onTapState : &PulseMonitor::onRecordState,
                                 tap ? &PulseMonitor::onTapRead : &PulseMonitor::onRead, data);
}

bool PulseMonitor::open(const std::string& source) {
    openRecord(source, ServerFacts::kNone);
    return record_ != nullptr;
}

bool PulseMonitor::settled() const {
    const pa_stream_state_t state = pa_stream_get_state(record_);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

bool PulseMonitor::ready(std::string& error) {
    if (pa_stream_get_state(record_) != PA_STREAM_READY) {
        error = "the sound server refused the streams";
        return false;
    }
    return grantedFormat(record_, "recording", error);
}

void PulseMonitor::openRecord(const std::string& source, std::uint32_t stream) {
    closeRecord();
    record_ = newRecord(context_, source, stream, this);
    if (record_ != nullptr) {
        source_ = source;
        stream_ = stream;
        recordFresh_ = true;
        recordIdleAtServer_ = false;
    }
}

void PulseMonitor::closeRecord() {
    PulseLoop::release(record_);
    record_ = nullptr;
    source_.clear();
    stream_ = ServerFacts::kNone;
}

void PulseMonitor::close() {
    closeRecord();
    closeTaps();
    if (watchdog_ != nullptr) {
        api_->time_free(watchdog_);
        watchdog_ = nullptr;
    }
}

void PulseMonitor::follow(const RecordTarget& target) {
    paused_ = target.paused;
    if (!target.streams.empty()) {
        // A program: its streams each alone, mixed on the timeline.
        closeRecord();
        setTaps(target.streams);
        source_ = target.source;
        stream_ = target.stream;
        return;
    }
    closeTaps();
    if (target.source.empty()) {
        closeRecord();
    } else if (record_ == nullptr || target.source != source_ || target.stream != stream_) {
        openRecord(target.source, target.stream);
    }
}

// Recording runs only while a capture wants the monitor, so an idle program keeps nothing awake.
void PulseMonitor::run(bool on) {
    if (on != running_) {
        running_ = on;
        if (on) {
            lastLookUs_ = Mixer::nowUs();
            recordFresh_ = true;
            recordIdleAtServer_ = false;
            timeline_.restart(lastLookUs_);
            for (const std::unique_ptr<Tap>& tap : taps_) {
                tap->idleAtServer = false;
            }
        } else {
            PulseLoop::flush(record_);
        }
        PulseLoop::cork(record_, !on);
        for (const std::unique_ptr<Tap>& tap : taps_) {
            if (!on) {
                PulseLoop::flush(tap->record);
            }
            PulseLoop::cork(tap->record, !on);
        }
    }
    restartWatchdog();
}

void PulseMonitor::restartWatchdog() {
    if (watchdog_ != nullptr) {
        pa_context_rttime_restart(context_, watchdog_, running_ ? pa_rtclock_now() + kWatchdogUs : PA_USEC_INVALID);
    }
}

void PulseMonitor::onRecordState(pa_stream* stream, void* self) {
    auto* monitor = static_cast<PulseMonitor*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        // It may have been asked to run or pause while it was being connected.
        PulseLoop::cork(stream, !monitor->running_);
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The source went away (unplugged, removed, the program's stream closed): the capture goes on with silence,
        // and the next look at the server connects again once the source is back.
        const std::string source = monitor->source_;
        monitor->closeRecord();
        monitor->events_.sourceGone(source);
    }
    monitor->events_.changed();
}

void PulseMonitor::onRead(pa_stream* stream, std::size_t /*bytes*/, void* self) {
    static_cast<PulseMonitor*>(self)->readRecord(stream);
}

// How long ago the oldest unread frame of a record stream was audible; kept as the monitor's latency.
std::int64_t PulseMonitor::unreadAge(pa_stream* stream) {
    pa_usec_t latency = 0;
    int negative = 0;
    std::int64_t age = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
        age = negative != 0 ? -static_cast<std::int64_t>(latency) : static_cast<std::int64_t>(latency);
    }
    latencyUs_.store(age, std::memory_order_relaxed);
    return age;
}

void PulseMonitor::readRecord(pa_stream* stream) {
    const std::int64_t now = Mixer::nowUs();
    std::int64_t chunkUs = now - unreadAge(stream);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        const std::size_t frames = bytes / kBytesPerFrame;
        if (taking()) {
            mixer_->monitorChunk(static_cast<const std::int16_t*>(data), frames, chunkUs);
            recordFresh_ = false;
        }
        pa_stream_drop(stream);
        chunkUs += static_cast<std::int64_t>(frames) * 1'000'000 / kSampleRate;
    }
    pauseIfAsked();
}

void PulseMonitor::pauseIfAsked() {
    if (const std::int64_t pause = readPauseUs_.exchange(0); pause > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
}

void PulseMonitor::onWatchdog(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                              void* self) {
    static_cast<PulseMonitor*>(self)->checkStall();
}

// Data that comes late is kept (see MonitorTiming): a stalled server sends the data for the stall in one burst
// afterwards, PipeWire's PulseAudio server at times holds a capture's data back for seconds, and a busy machine may
// not run this thread for as long. So the capture is padded with silence only where the server has nothing to send
// at all: no stream to record (the source is not there, the program plays nothing), or one whose source the server
// says is suspended, or a program whose every stream it says is paused.
void PulseMonitor::checkStall() {
    if (!taking()) {
        return;
    }
    const std::int64_t now = Mixer::nowUs();
    // After a hold-up, what came meanwhile is read first: no silence goes in for it.
    const bool heldUp = lookedAt(now);
    // A program's stream that lags too far is waited for no longer.
    timeline_.flush(now, toMixer_);
    if (!heldUp && nothingToSend()) {
        mixer_->monitorSilent(now);
    }
    // Whether the server goes on recording: its timing report, asked for anew at every look.
    auto askTiming = [this](pa_stream* stream) {
        if (stream != nullptr && pa_stream_get_state(stream) == PA_STREAM_READY) {
            if (pa_operation* op = pa_stream_update_timing_info(stream, &PulseMonitor::onTiming, this)) {
                pa_operation_unref(op);
            }
        }
    };
    askTiming(record_);
    for (const std::unique_ptr<Tap>& tap : taps_) {
        askTiming(tap->record);
    }
    restartWatchdog();
}

namespace {
bool suspended(pa_stream* stream) {
    return stream != nullptr && pa_stream_get_state(stream) == PA_STREAM_READY && pa_stream_is_suspended(stream) == 1;
}
}  // namespace

// A stream that has sent nothing yet (a monitor waking up, a program's new stream) counts as sending nothing once
// the server, asked since, had nothing for it: its first data is for the time it comes.
bool PulseMonitor::nothingToSend() const {
    if (taps_.empty()) {
        return record_ == nullptr || suspended(record_) || (recordFresh_ && recordIdleAtServer_);
    }
    if (timeline_.keptBack()) {
        return false;  // sound kept back while a lagging stream is waited for is on its way
    }
    return std::all_of(taps_.begin(), taps_.end(), [&](const std::unique_ptr<Tap>& tap) {
        return suspended(tap->record) || (!timeline_.started(tap->stream) && tap->idleAtServer) ||
               std::find(paused_.begin(), paused_.end(), tap->stream) != paused_.end();
    });
}

// After this thread was held up, what it missed is still to come: every stream of the program counts as sending
// from now on, as if its data had just come. Returns whether it was held up.
bool PulseMonitor::lookedAt(std::int64_t nowUs) {
    const bool heldUp = nowUs - lastLookUs_ > kHeldUpUs;
    if (heldUp) {
        timeline_.heldUp(nowUs);
    }
    lastLookUs_ = nowUs;
    return heldUp;
}

void PulseMonitor::onTiming(pa_stream* stream, int success, void* self) {
    auto* monitor = static_cast<PulseMonitor*>(self);
    const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt != 0) {
        return;
    }
    const bool idle = timing->read_index_corrupt == 0 && timing->write_index <= timing->read_index;
    if (stream == monitor->record_) {
        monitor->recordIdleAtServer_ = idle;
        return;
    }
    for (const std::unique_ptr<Tap>& tap : monitor->taps_) {
        if (tap->record != stream) {
            continue;
        }
        tap->idleAtServer = idle;
        if (timing->write_index != tap->writeIndex) {
            tap->writeIndex = timing->write_index;
            monitor->timeline_.serverWrote(tap->stream, Mixer::nowUs());
        }
    }
}

// --- a program's streams, each alone --------------------------------------------------------------------------

void PulseMonitor::onTapRead(pa_stream* stream, std::size_t /*bytes*/, void* data) {
    auto* tap = static_cast<Tap*>(data);
    tap->monitor->readTap(*tap, stream);
}

void PulseMonitor::readTap(Tap& tap, pa_stream* stream) {
    const std::int64_t now = Mixer::nowUs();
    lookedAt(now);
    std::int64_t chunkUs = now - unreadAge(stream);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        const std::size_t frames = bytes / kBytesPerFrame;
        if (taking()) {
            timeline_.data(tap.stream, static_cast<const std::int16_t*>(data), frames, chunkUs, toMixer_);
        }
        pa_stream_drop(stream);
        chunkUs += static_cast<std::int64_t>(frames) * 1'000'000 / kSampleRate;
    }
    timeline_.heard(tap.stream, now);
    if (taking()) {
        timeline_.flush(now, toMixer_);
    }
    pauseIfAsked();
}

void PulseMonitor::onTapState(pa_stream* stream, void* data) {
    auto* tap = static_cast<Tap*>(data);
    PulseMonitor* monitor = tap->monitor;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        PulseLoop::cork(stream, !monitor->running_);
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The stream closed: the others go on, and the next look finds what the program plays now.
        monitor->closeTap(tap);
        monitor->events_.streamClosed();
    }
    monitor->events_.changed();
}

// Records exactly `wanted` (stream, its sink's monitor) of the program, keeping those already recorded.
void PulseMonitor::setTaps(const std::vector<std::pair<std::uint32_t, std::string>>& wanted) {
    for (std::size_t i = 0; i < taps_.size();) {
        const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
            return w.first == taps_[i]->stream && w.second == taps_[i]->source;
        });
        if (kept) {
            ++i;
        } else {
            closeTap(taps_[i].get());
        }
    }
    if (pa_context_get_state(programContext_) != PA_CONTEXT_READY) {
        return;
    }
    for (const auto& [stream, source] : wanted) {
        // A copy for the lambda: clang before 16 cannot capture a structured binding.
        const std::uint32_t wantedStream = stream;
        if (std::any_of(taps_.begin(), taps_.end(),
                        [&](const std::unique_ptr<Tap>& t) { return t->stream == wantedStream; })) {
            continue;
        }
        auto tap = std::make_unique<Tap>();
        tap->monitor = this;
        tap->stream = stream;
        tap->source = source;
        tap->record = newRecord(programContext_, source, stream, tap.get());
        if (tap->record != nullptr) {
            timeline_.add(stream);
            taps_.push_back(std::move(tap));
        }
    }
}

void PulseMonitor::closeTap(Tap* tap) {
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](const std::unique_ptr<Tap>& t) { return t.get() == tap; });
    if (it == taps_.end()) {
        return;
    }
    PulseLoop::release((*it)->record);
    // What it sent while others lagged is waited for no longer.
    timeline_.remove((*it)->stream, Mixer::nowUs(), taking() ? &toMixer_ : nullptr);
    taps_.erase(it);
}

void PulseMonitor::closeTaps() {
    while (!taps_.empty()) {
        closeTap(taps_.back().get());
    }
}

}  // namespace sonabar::sound
