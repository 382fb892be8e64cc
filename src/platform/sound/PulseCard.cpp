#include "platform/sound/PulseCard.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace sonabar::sound {

namespace {

// Small buffers: the server's defaults (about two seconds) would make "stop" lose the tail and "record" start late.
constexpr pa_usec_t kPlaybackLatencyUs = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kCaptureFragmentUs = 20 * PA_USEC_PER_MSEC;
// A monitor that has sent nothing for this long is idle (or suspended): the capture is padded with silence.
constexpr pa_usec_t kStallUs = 200 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kWatchdogUs = 50 * PA_USEC_PER_MSEC;
// How far a capture may run ahead of the wall clock when data arrives after silence was put in for it.
constexpr pa_usec_t kBurstMarginUs = 30 * PA_USEC_PER_MSEC;
// A capture waiting for its partner source to reach the sink starts anyway after this long.
constexpr pa_usec_t kArmTimeoutUs = 1000 * PA_USEC_PER_MSEC;

constexpr std::size_t kBytesPerFrame = kBlockAlign;

std::int64_t framesIn(std::int64_t us) { return us * kSampleRate / static_cast<std::int64_t>(PA_USEC_PER_SEC); }

pa_sample_spec captureSpec() {
    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_S16LE;
    sampleFormat.rate = kSampleRate;
    sampleFormat.channels = kChannels;
    return sampleFormat;
}

struct SourceEntry {
    std::shared_ptr<SoundSource> source;
    // Set by addTogether(): the capture that starts when this source's first block reaches the sink.
    CaptureSink* partner = nullptr;
    bool started = false;
};

struct CaptureEntry {
    std::shared_ptr<CaptureSink> sink;
    bool armed = false;     // startUs is known
    bool started = false;   // the first frame has been delivered
    pa_usec_t addedUs = 0;  // when the capture was added
    pa_usec_t startUs = 0;  // the moment, in the sink's audible time, of the capture's first frame
    std::uint64_t cardFrame0 = 0;
    std::uint64_t delivered = 0;
    // Silence put in while the monitor sent nothing and not yet answered by data. A server that stalled (rather
    // than an idle sink) then sends the data for that time in one burst; up to this much of it is dropped.
    std::uint64_t unansweredPad = 0;
    std::uint64_t dropAhead = 0;    // frames still to drop from the front of what arrives
    pa_usec_t answeredSinceUs = 0;  // when data came again after the silence
};

}  // namespace

struct PulseCard::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* playback = nullptr;
    pa_stream* record = nullptr;
    pa_time_event* watchdog = nullptr;

    // Everything below that is not atomic is touched only with the loop's lock held.
    std::vector<SourceEntry> sources;
    std::vector<CaptureEntry> captures;
    std::vector<float> mix;
    std::vector<std::int16_t> silence;
    std::string sinkName;
    std::string monitorName;
    std::string pendingSink;  // default sink being looked up after a change
    std::string noteText;
    bool playbackRunning = false;
    bool recordRunning = false;
    pa_usec_t lastDataUs = 0;

    std::atomic<bool> alive{false};
    std::atomic<std::uint64_t> filled{0};
    std::atomic<std::uint64_t> underflows{0};

    // The clock: frames written to playback, plus wall time while playback is corked (nothing to play).
    mutable std::mutex clockMutex;
    std::uint64_t written = 0;
    pa_usec_t idleSinceUs = 0;
    bool idle = true;

    // Wakes the caller's bounded waits; the loop's own wait has no time limit, so it is never used.
    std::mutex wakeMutex;
    std::condition_variable wake;
    std::uint64_t wakeCount = 0;

    void signal() {
        {
            std::lock_guard<std::mutex> hold(wakeMutex);
            ++wakeCount;
        }
        wake.notify_all();
    }

    // Waits, without the loop's lock, until `done` (checked with the lock held) is true or the deadline passes.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
        while (true) {
            std::uint64_t seen;
            {
                std::lock_guard<std::mutex> hold(wakeMutex);
                seen = wakeCount;
            }
            pa_threaded_mainloop_lock(loop);
            bool ok = done();
            pa_threaded_mainloop_unlock(loop);
            if (ok) {
                return true;
            }
            std::unique_lock<std::mutex> hold(wakeMutex);
            if (!wake.wait_until(hold, deadline, [&] { return wakeCount != seen; })) {
                return false;
            }
        }
    }

    // --- clock ---------------------------------------------------------------------------------------------

    std::uint64_t clockNow() const {
        std::lock_guard<std::mutex> hold(clockMutex);
        if (idle) {
            return written +
                   static_cast<std::uint64_t>(framesIn(static_cast<std::int64_t>(pa_rtclock_now() - idleSinceUs)));
        }
        return written;
    }

    // --- running and pausing the streams ---------------------------------------------------------------------

    void cork(pa_stream* stream, bool pause) {
        if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) {
            return;
        }
        if (pa_operation* op = pa_stream_cork(stream, pause ? 1 : 0, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
    }

    void flush(pa_stream* stream) {
        if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) {
            return;
        }
        if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
    }

    // Playback runs while anything plays or records: it keeps the sink awake, so its monitor keeps delivering,
    // and it drives the clock. Recording runs only while a capture wants it, so an idle program keeps nothing awake.
    void updateRunning() {
        bool wantPlayback = alive && (!sources.empty() || !captures.empty());
        if (wantPlayback != playbackRunning) {
            playbackRunning = wantPlayback;
            {
                std::lock_guard<std::mutex> hold(clockMutex);
                pa_usec_t now = pa_rtclock_now();
                if (wantPlayback) {
                    written += static_cast<std::uint64_t>(framesIn(static_cast<std::int64_t>(now - idleSinceUs)));
                    idle = false;
                } else {
                    idleSinceUs = now;
                    idle = true;
                }
            }
            if (wantPlayback) {
                // Queued silence would only delay what is about to play.
                flush(playback);
            }
            cork(playback, !wantPlayback);
        }
        bool wantRecord = alive && !captures.empty();
        if (wantRecord != recordRunning) {
            recordRunning = wantRecord;
            if (wantRecord) {
                lastDataUs = pa_rtclock_now();
            } else {
                flush(record);
            }
            cork(record, !wantRecord);
        }
        if (watchdog != nullptr) {
            pa_context_rttime_restart(context, watchdog, wantRecord ? pa_rtclock_now() + kWatchdogUs : PA_USEC_INVALID);
        }
    }

    // --- playback: the card's audio thread -----------------------------------------------------------------

    static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
        static_cast<Impl*>(self)->render(stream, bytes);
    }

    void render(pa_stream* stream, std::size_t bytes) {
        pa_usec_t latency = kPlaybackLatencyUs;
        int negative = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative != 0) {
            latency = negative != 0 ? 0 : kPlaybackLatencyUs;
        }
        pa_usec_t audibleAt = pa_rtclock_now() + latency;
        while (bytes >= kBytesPerFrame) {
            void* buffer = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) {
                return;
            }
            std::size_t frames = std::min(bytes, size) / kBytesPerFrame;
            if (frames == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            std::uint64_t cardFrame;
            {
                std::lock_guard<std::mutex> hold(clockMutex);
                cardFrame = written;
            }
            mixBlock(frames, cardFrame, audibleAt);
            auto* out = static_cast<std::int16_t*>(buffer);
            for (std::size_t i = 0; i < frames * kChannels; ++i) {
                float v = std::clamp(mix[i], -1.0f, 1.0f);
                out[i] = static_cast<std::int16_t>(std::lrint(v * 32767.0f));
            }
            pa_stream_write(stream, buffer, frames * kBytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE);
            {
                std::lock_guard<std::mutex> hold(clockMutex);
                written += frames;
            }
            bytes -= frames * kBytesPerFrame;
            audibleAt += static_cast<pa_usec_t>(frames) * PA_USEC_PER_SEC / kSampleRate;
        }
    }

    static void onUnderflow(pa_stream* /*stream*/, void* self) { ++static_cast<Impl*>(self)->underflows; }

    void mixBlock(std::size_t frames, std::uint64_t cardFrame, pa_usec_t audibleAt) {
        if (mix.size() < frames * kChannels) {
            mix.resize(frames * kChannels);
        }
        std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(frames * kChannels), 0.0f);
        for (SourceEntry& entry : sources) {
            if (!entry.started) {
                entry.started = true;
                if (entry.partner != nullptr) {
                    armPartner(entry.partner, audibleAt, cardFrame);
                    entry.partner = nullptr;
                }
            }
            entry.source->render(mix.data(), frames, cardFrame);
        }
    }

    void armPartner(CaptureSink* sink, pa_usec_t startUs, std::uint64_t cardFrame) {
        for (CaptureEntry& capture : captures) {
            if (capture.sink.get() == sink && !capture.armed) {
                capture.armed = true;
                capture.startUs = startUs;
                capture.cardFrame0 = cardFrame;
            }
        }
    }

    // --- capture -------------------------------------------------------------------------------------------

    static void onRead(pa_stream* stream, std::size_t /*bytes*/, void* self) {
        static_cast<Impl*>(self)->readMonitor(stream);
    }

    void readMonitor(pa_stream* stream) {
        pa_usec_t now = pa_rtclock_now();
        pa_usec_t latency = 0;
        int negative = 0;
        std::int64_t age = 0;  // how long ago the oldest unread frame was audible
        if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
            age = negative != 0 ? -static_cast<std::int64_t>(latency) : static_cast<std::int64_t>(latency);
        }
        std::int64_t chunkUs = static_cast<std::int64_t>(now) - age;
        if (recordRunning) {
            settlePadding(now, pa_stream_readable_size(stream) / kBytesPerFrame);
        }
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                break;
            }
            std::size_t frames = bytes / kBytesPerFrame;
            if (recordRunning) {
                for (CaptureEntry& capture : captures) {
                    deliver(capture, static_cast<const std::int16_t*>(data), frames, chunkUs);
                }
            }
            pa_stream_drop(stream);
            chunkUs += static_cast<std::int64_t>(frames) * static_cast<std::int64_t>(PA_USEC_PER_SEC) / kSampleRate;
        }
        lastDataUs = now;
    }

    // After silence was put in for a monitor that sent nothing, decides how much of what arrives now is late data
    // for that time. The wall clock decides, not the stream's timing, which is stale right after a stall, a move or
    // a resume: a capture never holds more than the time recorded plus one burst margin, and never loses more
    // data than the silence it received in its place. An idle or suspended sink sends at the real rate when it
    // wakes, so nothing of it is dropped.
    void settlePadding(pa_usec_t now, std::size_t arriving) {
        for (CaptureEntry& capture : captures) {
            if (capture.unansweredPad == 0 || !capture.armed || now < capture.startUs) {
                continue;
            }
            if (capture.answeredSinceUs == 0) {
                capture.answeredSinceUs = now;
            } else if (now - capture.answeredSinceUs > kStallUs) {
                capture.unansweredPad = 0;  // the monitor is back at the real rate
                continue;
            }
            std::int64_t room = framesIn(static_cast<std::int64_t>(now - capture.startUs + kBurstMarginUs)) -
                                static_cast<std::int64_t>(capture.delivered + capture.dropAhead);
            std::int64_t excess = static_cast<std::int64_t>(arriving) - room;
            if (excess <= 0) {
                continue;
            }
            std::uint64_t drop = std::min(static_cast<std::uint64_t>(excess), capture.unansweredPad);
            capture.dropAhead += drop;
            capture.unansweredPad -= drop;
        }
    }

    // `frames` is null for a hole in the stream, which is recorded as silence.
    void deliver(CaptureEntry& capture, const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) {
        if (!capture.armed) {
            return;
        }
        if (!capture.started) {
            std::int64_t offset = framesIn(chunkUs - static_cast<std::int64_t>(capture.startUs));
            if (offset < 0) {
                // Audible before the capture began: not part of it.
                std::size_t skip = static_cast<std::size_t>(-offset);
                if (skip >= count) {
                    return;
                }
                count -= skip;
                if (frames != nullptr) {
                    frames += skip * kChannels;
                }
            } else if (offset > 0) {
                // The first data came late (the monitor was waking up): the capture starts when it was asked to.
                padSilence(capture, static_cast<std::size_t>(offset));
            }
            capture.started = true;
        }
        if (capture.dropAhead > 0) {
            std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(capture.dropAhead, count));
            capture.dropAhead -= drop;
            count -= drop;
            if (frames != nullptr) {
                frames += drop * kChannels;
            }
            if (count == 0) {
                return;
            }
        }
        if (frames == nullptr) {
            padSilence(capture, count);
            return;
        }
        capture.sink->capture(frames, count, capture.cardFrame0 + capture.delivered);
        capture.delivered += count;
    }

    void padSilence(CaptureEntry& capture, std::size_t count) {
        filled += count;
        std::size_t chunk = silence.size() / kChannels;
        while (count > 0) {
            std::size_t n = std::min(count, chunk);
            capture.sink->capture(silence.data(), n, capture.cardFrame0 + capture.delivered);
            capture.delivered += n;
            count -= n;
        }
    }

    static void onWatchdog(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                           void* self) {
        static_cast<Impl*>(self)->checkStall();
    }

    // An idle or suspended sink's monitor sends nothing at all; the capture must still grow with the time recorded.
    void checkStall() {
        pa_usec_t now = pa_rtclock_now();
        std::uint64_t clockFrame = clockNow();
        for (CaptureEntry& capture : captures) {
            if (!capture.armed && now - capture.addedUs > kArmTimeoutUs) {
                capture.armed = true;
                capture.startUs = now;
                capture.cardFrame0 = clockFrame;
            }
        }
        if (recordRunning && now - lastDataUs > kStallUs) {
            for (CaptureEntry& capture : captures) {
                if (!capture.armed || now < capture.startUs) {
                    continue;
                }
                std::int64_t due = framesIn(static_cast<std::int64_t>(now - capture.startUs - kCaptureFragmentUs));
                if (due > static_cast<std::int64_t>(capture.delivered)) {
                    auto missing = static_cast<std::size_t>(due - static_cast<std::int64_t>(capture.delivered));
                    padSilence(capture, missing);
                    capture.unansweredPad += missing;
                    capture.answeredSinceUs = 0;
                    capture.started = true;
                }
            }
        }
        if (recordRunning) {
            pa_context_rttime_restart(context, watchdog, now + kWatchdogUs);
        }
    }

    // --- the server ----------------------------------------------------------------------------------------

    static void onContextState(pa_context* context, void* self) {
        auto* impl = static_cast<Impl*>(self);
        pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            impl->lost("the sound server went away");
        }
        impl->signal();
    }

    static void onStreamState(pa_stream* stream, void* self) {
        auto* impl = static_cast<Impl*>(self);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (impl->alive) {
                impl->lost(stream == impl->record ? "the recording stream was closed by the server"
                                                  : "the playback stream was closed by the server");
            }
        }
        impl->signal();
    }

    // Ends every capture, keeping what each holds; the card plays and records nothing from now on.
    void lost(const char* why) {
        if (!alive.exchange(false)) {
            return;
        }
        noteText = why;
        std::vector<CaptureEntry> ended;
        ended.swap(captures);
        for (CaptureEntry& capture : ended) {
            capture.sink->captureEnded();
        }
        sources.clear();
        std::lock_guard<std::mutex> hold(clockMutex);
        if (!idle) {
            idle = true;
            idleSinceUs = pa_rtclock_now();
        }
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t /*index*/,
                               void* self) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(context, &Impl::onServerChanged, self)) {
                pa_operation_unref(op);
            }
        }
    }

    static void onServerChanged(pa_context* context, const pa_server_info* info, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (info == nullptr || info->default_sink_name == nullptr || impl->sinkName == info->default_sink_name) {
            return;
        }
        impl->pendingSink = info->default_sink_name;
        if (pa_operation* op =
                pa_context_get_sink_info_by_name(context, info->default_sink_name, &Impl::onNewSink, self)) {
            pa_operation_unref(op);
        }
    }

    // The default sink changed (headphones plugged in): playback follows by itself, the capture is moved along.
    static void onNewSink(pa_context* context, const pa_sink_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (eol != 0 || info == nullptr || impl->pendingSink != info->name || info->monitor_source_name == nullptr) {
            return;
        }
        std::string oldMonitor = impl->monitorName;
        impl->sinkName = info->name;
        impl->noteText = "the default output is now " + impl->sinkName + "; moving the recording there";
        impl->monitorName = info->monitor_source_name;
        if (impl->record != nullptr && pa_stream_get_state(impl->record) == PA_STREAM_READY) {
            struct Move {
                Impl* impl;
                std::string oldMonitor;
            };
            auto* move = new Move{impl, oldMonitor};
            pa_operation* op = pa_context_move_source_output_by_name(
                context, pa_stream_get_index(impl->record), impl->monitorName.c_str(),
                [](pa_context*, int success, void* data) {
                    auto* move = static_cast<Move*>(data);
                    if (success != 0) {
                        move->impl->noteText.clear();
                    } else {
                        move->impl->noteText =
                            "recording " + move->oldMonitor + ", not the default output " + move->impl->sinkName;
                        move->impl->monitorName = move->oldMonitor;
                    }
                    delete move;
                },
                move);
            if (op != nullptr) {
                pa_operation_unref(op);
            } else {
                delete move;
            }
        }
    }

    // --- opening and closing -------------------------------------------------------------------------------

    bool connect(std::chrono::milliseconds timeout, std::string& error) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        silence.assign(4096 * kChannels, 0);
        mix.reserve(static_cast<std::size_t>(kSampleRate) * kChannels);
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) {
            error = "cannot create the sound server's event loop";
            return false;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sonabar");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "sonabar");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Sonabar", props);
        pa_proplist_free(props);
        if (context == nullptr) {
            error = "cannot create a sound server connection";
            return false;
        }
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        alive = true;
        // No autospawn: a program must not start a sound server behind the user's back.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop) < 0) {
            error = std::string("no sound server: ") + pa_strerror(pa_context_errno(context));
            alive = false;
            return false;
        }
        bool ready = waitUntil(deadline, [&] {
            pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        pa_threaded_mainloop_lock(loop);
        bool ok = ready && pa_context_get_state(context) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(loop);
        if (!ok) {
            error = ready ? "no sound server answers" : "the sound server did not answer in time";
            return false;
        }
        if (!findDefaultSink(deadline, error) || !openStreams(deadline, error)) {
            return false;
        }
        pa_threaded_mainloop_lock(loop);
        pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
        if (pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        watchdog = pa_context_rttime_new(context, PA_USEC_INVALID, &Impl::onWatchdog, this);
        {
            std::lock_guard<std::mutex> hold(clockMutex);
            idle = true;
            idleSinceUs = pa_rtclock_now();
        }
        pa_threaded_mainloop_unlock(loop);
        return true;
    }

    bool findDefaultSink(std::chrono::steady_clock::time_point deadline, std::string& error) {
        struct Lookup {
            Impl* impl = nullptr;
            bool done = false;
            std::string sink;
            std::string monitor;
        } lookup;
        lookup.impl = this;
        pa_threaded_mainloop_lock(loop);
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context* c, const pa_server_info* info, void* data) {
                auto* lookup = static_cast<Lookup*>(data);
                if (info == nullptr || info->default_sink_name == nullptr) {
                    lookup->done = true;
                    lookup->impl->signal();
                    return;
                }
                lookup->sink = info->default_sink_name;
                pa_operation* next = pa_context_get_sink_info_by_name(
                    c, info->default_sink_name,
                    [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                        auto* lookup = static_cast<Lookup*>(data);
                        if (eol == 0 && sink != nullptr && sink->monitor_source_name != nullptr) {
                            lookup->monitor = sink->monitor_source_name;
                        }
                        if (eol != 0) {
                            lookup->done = true;
                            lookup->impl->signal();
                        }
                    },
                    data);
                if (next != nullptr) {
                    pa_operation_unref(next);
                } else {
                    lookup->done = true;
                    lookup->impl->signal();
                }
            },
            &lookup);
        if (op != nullptr) {
            pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(loop);
        bool answered = op != nullptr && waitUntil(deadline, [&] { return lookup.done; });
        if (!answered) {
            // The callbacks still point at `lookup`: cut the connection before it goes out of scope.
            pa_threaded_mainloop_lock(loop);
            pa_context_disconnect(context);
            pa_threaded_mainloop_unlock(loop);
            error = "the sound server did not name its default output in time";
            return false;
        }
        if (lookup.monitor.empty()) {
            error = "the sound server has no default output to record";
            return false;
        }
        sinkName = lookup.sink;
        monitorName = lookup.monitor;
        return true;
    }

    pa_stream* newStream(const char* name) {
        pa_sample_spec sampleFormat = captureSpec();
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        pa_stream* stream = pa_stream_new(context, name, &sampleFormat, &map);
        if (stream != nullptr) {
            pa_stream_set_state_callback(stream, &Impl::onStreamState, this);
        }
        return stream;
    }

    bool openStreams(std::chrono::steady_clock::time_point deadline, std::string& error) {
        pa_threaded_mainloop_lock(loop);
        playback = newStream("Sonabar mix");
        record = newStream("Sonabar capture");
        bool ok = playback != nullptr && record != nullptr;
        if (ok) {
            pa_stream_set_write_callback(playback, &Impl::onWrite, this);
            pa_stream_set_underflow_callback(playback, &Impl::onUnderflow, this);
            pa_stream_set_read_callback(record, &Impl::onRead, this);
            const auto timing =
                static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                               PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
            pa_sample_spec sampleFormat = captureSpec();
            pa_buffer_attr play{};
            play.maxlength = static_cast<std::uint32_t>(-1);
            play.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUs, &sampleFormat));
            play.prebuf = static_cast<std::uint32_t>(-1);
            play.minreq = static_cast<std::uint32_t>(-1);
            play.fragsize = static_cast<std::uint32_t>(-1);
            pa_buffer_attr rec{};
            rec.maxlength = static_cast<std::uint32_t>(-1);
            rec.tlength = static_cast<std::uint32_t>(-1);
            rec.prebuf = static_cast<std::uint32_t>(-1);
            rec.minreq = static_cast<std::uint32_t>(-1);
            rec.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentUs, &sampleFormat));
            // Playback goes to the default sink without naming it, so that it follows the user's choice.
            ok = pa_stream_connect_playback(playback, nullptr, &play, timing, nullptr, nullptr) == 0 &&
                 pa_stream_connect_record(record, monitorName.c_str(), &rec, timing) == 0;
        }
        pa_threaded_mainloop_unlock(loop);
        if (!ok) {
            error = "cannot open the sound server's streams";
            return false;
        }
        auto settled = [](pa_stream* s) {
            pa_stream_state_t state = pa_stream_get_state(s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        };
        if (!waitUntil(deadline, [&] { return settled(playback) && settled(record); })) {
            error = "the sound server did not open the streams in time";
            return false;
        }
        pa_threaded_mainloop_lock(loop);
        ok = pa_stream_get_state(playback) == PA_STREAM_READY && pa_stream_get_state(record) == PA_STREAM_READY;
        if (ok) {
            ok = grantedFormat(playback, "playback", error) && grantedFormat(record, "recording", error);
        } else {
            error = "the sound server refused the streams";
        }
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    // The server resamples to what we ask for; a server that does not is not one we can record from sample-exact.
    static bool grantedFormat(pa_stream* stream, const char* what, std::string& error) {
        const pa_sample_spec* sampleFormat = pa_stream_get_sample_spec(stream);
        if (sampleFormat == nullptr || sampleFormat->rate != static_cast<std::uint32_t>(kSampleRate) ||
            sampleFormat->format != PA_SAMPLE_S16LE || sampleFormat->channels != kChannels) {
            error = std::string("the sound server granted another format for ") + what;
            if (sampleFormat != nullptr) {
                error += ": " + std::to_string(sampleFormat->rate) + " Hz, " + std::to_string(sampleFormat->channels) +
                         " channels";
            }
            return false;
        }
        return true;
    }

    void close() {
        if (loop == nullptr) {
            return;
        }
        pa_threaded_mainloop_lock(loop);
        alive = false;
        for (pa_stream* stream : {playback, record}) {
            if (stream != nullptr) {
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_write_callback(stream, nullptr, nullptr);
                pa_stream_set_underflow_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                    pa_stream_disconnect(stream);
                }
                pa_stream_unref(stream);
            }
        }
        playback = nullptr;
        record = nullptr;
        if (watchdog != nullptr) {
            pa_threaded_mainloop_get_api(loop)->time_free(watchdog);
            watchdog = nullptr;
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }

    ~Impl() { close(); }
};

std::unique_ptr<PulseCard> PulseCard::open(std::chrono::milliseconds timeout, std::string* error) {
    auto impl = std::make_unique<Impl>();
    std::string why;
    if (!impl->connect(timeout, why)) {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    }
    return std::unique_ptr<PulseCard>(new PulseCard(std::move(impl)));
}

PulseCard::PulseCard(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

PulseCard::~PulseCard() = default;

std::string PulseCard::product() const { return "PulseAudio sound card, recording " + captureSource(); }

std::uint64_t PulseCard::clock() const { return d->clockNow(); }

void PulseCard::addSource(std::shared_ptr<SoundSource> source) {
    pa_threaded_mainloop_lock(d->loop);
    if (d->alive) {
        d->sources.push_back(SourceEntry{std::move(source)});
        d->updateRunning();
    }
    pa_threaded_mainloop_unlock(d->loop);
}

void PulseCard::removeSource(const std::shared_ptr<SoundSource>& source) {
    pa_threaded_mainloop_lock(d->loop);
    std::erase_if(d->sources, [&](const SourceEntry& entry) { return entry.source == source; });
    d->updateRunning();
    pa_threaded_mainloop_unlock(d->loop);
}

void PulseCard::addCapture(std::shared_ptr<CaptureSink> sink) {
    pa_threaded_mainloop_lock(d->loop);
    bool added = d->alive;
    if (added) {
        CaptureEntry entry;
        entry.sink = sink;
        entry.armed = true;
        entry.addedUs = pa_rtclock_now();
        entry.startUs = entry.addedUs;
        entry.cardFrame0 = d->clockNow();
        d->captures.push_back(std::move(entry));
        d->updateRunning();
    }
    pa_threaded_mainloop_unlock(d->loop);
    if (!added) {
        sink->captureEnded();
    }
}

void PulseCard::removeCapture(const std::shared_ptr<CaptureSink>& sink) {
    pa_threaded_mainloop_lock(d->loop);
    std::erase_if(d->captures, [&](const CaptureEntry& entry) { return entry.sink == sink; });
    d->updateRunning();
    pa_threaded_mainloop_unlock(d->loop);
}

void PulseCard::addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink) {
    pa_threaded_mainloop_lock(d->loop);
    bool added = d->alive;
    if (added) {
        // The capture starts at the moment the source's first block becomes audible, known once it is written.
        CaptureEntry entry;
        entry.sink = sink;
        entry.addedUs = pa_rtclock_now();
        d->captures.push_back(std::move(entry));
        d->sources.push_back(SourceEntry{std::move(source), sink.get()});
        d->updateRunning();
    }
    pa_threaded_mainloop_unlock(d->loop);
    if (!added) {
        sink->captureEnded();
    }
}

bool PulseCard::connected() const { return d->alive; }

std::string PulseCard::captureSource() const {
    pa_threaded_mainloop_lock(d->loop);
    std::string name = d->monitorName;
    pa_threaded_mainloop_unlock(d->loop);
    return name;
}

std::string PulseCard::note() const {
    pa_threaded_mainloop_lock(d->loop);
    std::string text = d->noteText;
    pa_threaded_mainloop_unlock(d->loop);
    return text;
}

std::uint64_t PulseCard::silenceFilled() const { return d->filled; }

std::uint64_t PulseCard::underflows() const { return d->underflows; }

}  // namespace sonabar::sound
