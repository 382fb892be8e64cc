#include "platform/sound/PulseCard.h"

#include "platform/sound/Mixer.h"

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
constexpr pa_usec_t kCaptureFragmentUs = MonitorTiming::kFragmentUs;
constexpr pa_usec_t kWatchdogUs = 50 * PA_USEC_PER_MSEC;

constexpr std::size_t kBytesPerFrame = kBlockAlign;

pa_sample_spec captureSpec() {
    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_S16LE;
    sampleFormat.rate = kSampleRate;
    sampleFormat.channels = kChannels;
    return sampleFormat;
}

}  // namespace

struct PulseCard::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* playback = nullptr;
    pa_stream* record = nullptr;
    pa_time_event* watchdog = nullptr;

    Mixer* mixer = nullptr;

    // Everything below that is not atomic is touched only with the loop's lock held.
    std::vector<std::int16_t> block;
    std::string sinkName;
    std::string monitorName;
    std::string pendingSink;  // default sink being looked up after a change
    std::string noteText;
    bool playbackRunning = false;
    bool recordRunning = false;
    std::int64_t lastDataUs = 0;

    std::atomic<bool> alive{false};
    std::atomic<std::uint64_t> underflows{0};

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
    // and it asks the mixer for blocks. Recording runs only while a capture wants the monitor, so an idle program
    // keeps nothing awake.
    void updateRunning() {
        bool wantPlayback = alive && mixer->wantsBlocks();
        if (wantPlayback != playbackRunning) {
            playbackRunning = wantPlayback;
            if (wantPlayback) {
                // Queued silence would only delay what is about to play.
                flush(playback);
            }
            cork(playback, !wantPlayback);
        }
        bool wantRecord = alive && mixer->wantsMonitor();
        if (wantRecord != recordRunning) {
            recordRunning = wantRecord;
            if (wantRecord) {
                lastDataUs = Mixer::nowUs();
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

    // Renders into our own block, so that the mixer's lock is never held across a server call. Whatever the server
    // asks for is written, silence before the mixer is attached, or it would not ask again.
    void render(pa_stream* stream, std::size_t bytes) {
        while (bytes >= kBytesPerFrame) {
            std::size_t frames = std::min(bytes / kBytesPerFrame, block.size() / kChannels);
            if (mixer != nullptr) {
                mixer->render(block.data(), frames);
            } else {
                std::fill(block.begin(), block.end(), std::int16_t{0});
            }
            if (pa_stream_write(stream, block.data(), frames * kBytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                return;
            }
            bytes -= frames * kBytesPerFrame;
        }
    }

    static void onUnderflow(pa_stream* /*stream*/, void* self) { ++static_cast<Impl*>(self)->underflows; }

    // --- the monitor ---------------------------------------------------------------------------------------

    static void onRead(pa_stream* stream, std::size_t /*bytes*/, void* self) {
        static_cast<Impl*>(self)->readMonitor(stream);
    }

    void readMonitor(pa_stream* stream) {
        std::int64_t now = Mixer::nowUs();
        pa_usec_t latency = 0;
        int negative = 0;
        std::int64_t age = 0;  // how long ago the oldest unread frame was audible
        if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
            age = negative != 0 ? -static_cast<std::int64_t>(latency) : static_cast<std::int64_t>(latency);
        }
        std::int64_t chunkUs = now - age;
        if (recordRunning && mixer != nullptr) {
            mixer->monitorArriving(now, pa_stream_readable_size(stream) / kBytesPerFrame);
        }
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                break;
            }
            std::size_t frames = bytes / kBytesPerFrame;
            if (recordRunning && mixer != nullptr) {
                mixer->monitorChunk(static_cast<const std::int16_t*>(data), frames, chunkUs);
            }
            pa_stream_drop(stream);
            chunkUs += static_cast<std::int64_t>(frames) * 1'000'000 / kSampleRate;
        }
        lastDataUs = now;
    }

    static void onWatchdog(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                           void* self) {
        static_cast<Impl*>(self)->checkStall();
    }

    // An idle or suspended sink's monitor sends nothing at all; the capture must still grow with the time recorded.
    void checkStall() {
        if (recordRunning && mixer != nullptr) {
            mixer->monitorSilent(Mixer::nowUs(), lastDataUs);
            pa_context_rttime_restart(context, watchdog, pa_rtclock_now() + kWatchdogUs);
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
        if (mixer != nullptr) {
            mixer->shutDown();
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
        block.assign(4096 * kChannels, 0);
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
            // No pre-buffering: playback starts as soon as it is uncorked, with whatever the first request got, and
            // a cold sink's server does not wait for more than it asked for.
            play.prebuf = 0;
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

PulseCard::PulseCard(std::unique_ptr<Impl> impl) : SoundCard(true), d(std::move(impl)) {
    pa_threaded_mainloop_lock(d->loop);
    d->mixer = &mixer();
    pa_threaded_mainloop_unlock(d->loop);
}

PulseCard::~PulseCard() { d->close(); }

std::string PulseCard::product() const { return "PulseAudio sound card, recording " + captureSource(); }

void PulseCard::mixerChanged() {
    pa_threaded_mainloop_lock(d->loop);
    if (!d->alive) {
        // The server went away before the mixer was attached: captures end at once, as after any loss.
        mixer().shutDown();
    }
    d->updateRunning();
    pa_threaded_mainloop_unlock(d->loop);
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

std::uint64_t PulseCard::silenceFilled() const { return mixer().silenceFilled(); }

std::uint64_t PulseCard::underflows() const { return d->underflows; }

}  // namespace sonabar::sound
