#include "platform/sound/PulseMonitor.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "platform/sound/Mixer.h"
#include "platform/sound/MonitorTiming.h"
#include "platform/sound/PulseLoop.h"
#include "platform/sound/PulsePlayback.h"

namespace sonabar::sound {

namespace {

constexpr pa_usec_t kCaptureFragmentUs = MonitorTiming::kFragmentUs;
constexpr pa_usec_t kWatchdogUs = 50 * PA_USEC_PER_MSEC;
constexpr std::size_t kBytesPerFrame = kBlockAlign;

pa_sample_spec captureSpec() {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_S16LE;
    format.rate = kSampleRate;
    format.channels = kChannels;
    return format;
}

// Small fragments: the server's default (about two seconds) would make "record" start late.
pa_buffer_attr recordBuffer() {
    pa_sample_spec format = captureSpec();
    pa_buffer_attr rec{};
    rec.maxlength = static_cast<std::uint32_t>(-1);
    rec.tlength = static_cast<std::uint32_t>(-1);
    rec.prebuf = static_cast<std::uint32_t>(-1);
    rec.minreq = static_cast<std::uint32_t>(-1);
    rec.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentUs, &format));
    return rec;
}

constexpr auto kTimingFlags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING |
                                                             PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);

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

void PulseMonitor::ToMixer::arriving(std::int64_t nowUs, std::size_t frames) {
    monitor->mixer_->monitorArriving(nowUs, frames);
    monitor->lastDataUs_ = nowUs;
}

void PulseMonitor::ToMixer::chunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) {
    monitor->mixer_->monitorChunk(frames, count, chunkUs);
}

// A record stream on `source`, of the one sink input `stream` only when that is given. It runs at once while a
// capture wants it; until its data comes, the capture is padded with silence as for any idle source.
pa_stream* PulseMonitor::newRecord(pa_context* context, const std::string& source, std::uint32_t stream, void* data) {
    pa_sample_spec format = captureSpec();
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* record = pa_stream_new(context, "Sonabar capture", &format, &map);
    if (record == nullptr) {
        return nullptr;
    }
    const bool tap = data != this;
    pa_stream_set_state_callback(record, tap ? &PulseMonitor::onTapState : &PulseMonitor::onRecordState, data);
    pa_stream_set_read_callback(record, tap ? &PulseMonitor::onTapRead : &PulseMonitor::onRead, data);
    if (stream != ServerFacts::kNone) {
        pa_stream_set_monitor_stream(record, stream);
    }
    // A chosen output, source or program is recorded or nothing: the server must not move the stream elsewhere
    // when it goes away. The default output is followed by connecting again.
    const auto flags =
        static_cast<pa_stream_flags_t>(kTimingFlags | PA_STREAM_DONT_MOVE | (running_ ? 0 : PA_STREAM_START_CORKED));
    pa_buffer_attr rec = recordBuffer();
    if (pa_stream_connect_record(record, source.c_str(), &rec, flags) < 0) {
        PulseLoop::release(record);
        return nullptr;
    }
    return record;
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
    }
}

void PulseMonitor::closeRecord() {
    PulseLoop::release(record_);
    record_ = nullptr;
    source_.clear();
    stream_ = ServerFacts::kNone;
    serverWriteIndex_ = -1;
    serverRecordedUs_ = 0;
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
            lastDataUs_ = Mixer::nowUs();
            timeline_.restart(lastDataUs_);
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
    if (taking()) {
        mixer_->monitorArriving(now, pa_stream_readable_size(stream) / kBytesPerFrame);
    }
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        const std::size_t frames = bytes / kBytesPerFrame;
        if (taking()) {
            mixer_->monitorChunk(static_cast<const std::int16_t*>(data), frames, chunkUs);
        }
        pa_stream_drop(stream);
        chunkUs += static_cast<std::int64_t>(frames) * 1'000'000 / kSampleRate;
    }
    lastDataUs_ = now;
}

void PulseMonitor::onWatchdog(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                              void* self) {
    static_cast<PulseMonitor*>(self)->checkStall();
}

// An idle or suspended sink's monitor sends nothing at all; the capture must still grow with the time recorded.
// A monitor whose server goes on recording is only late: PipeWire's PulseAudio server at times holds a capture's
// data back for seconds and then sends it at once (seen with 2048-frame cycles while a JACK client plays).
// Silence put in for that time would push the sound on its way out of the capture, so none is.
void PulseMonitor::checkStall() {
    if (!taking()) {
        return;
    }
    const std::int64_t now = Mixer::nowUs();
    // A program's stream that lags too far is waited for no longer.
    timeline_.flush(now, toMixer_);
    // Sound of the program's streams kept back while one of them is waited for is late, not missing.
    const bool serverRecording = now - serverRecordedUs_ <= MonitorTiming::kStallUs || timeline_.late(now);
    mixer_->monitorSilent(now, serverRecording ? now : lastDataUs_);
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

void PulseMonitor::onTiming(pa_stream* stream, int success, void* self) {
    auto* monitor = static_cast<PulseMonitor*>(self);
    const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt != 0) {
        return;
    }
    if (stream == monitor->record_) {
        if (timing->write_index != monitor->serverWriteIndex_) {
            monitor->serverWriteIndex_ = timing->write_index;
            monitor->serverRecordedUs_ = Mixer::nowUs();
        }
        return;
    }
    for (const std::unique_ptr<Tap>& tap : monitor->taps_) {
        if (tap->record == stream && timing->write_index != tap->writeIndex) {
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
    std::int64_t chunkUs = now - unreadAge(stream);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        const std::size_t frames = bytes / kBytesPerFrame;
        if (taking()) {
            timeline_.data(tap.stream, static_cast<const std::int16_t*>(data), frames, chunkUs, now, toMixer_);
        }
        pa_stream_drop(stream);
        chunkUs += static_cast<std::int64_t>(frames) * 1'000'000 / kSampleRate;
    }
    timeline_.heard(tap.stream, now);
    if (taking()) {
        timeline_.flush(now, toMixer_);
    }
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
