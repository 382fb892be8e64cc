#include "platform/sound/PulseCard.h"

#include "platform/sound/AudioThread.h"
#include "platform/sound/Mixer.h"
#include "platform/sound/ProgramTimeline.h"
#include "platform/sound/ServerSurvey.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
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
    // A program's streams are recorded on a connection of their own: a server that also takes the card's playback
    // on the same connection was seen to hold one of several such captures back for seconds.
    pa_context* programContext = nullptr;

    Mixer* mixer = nullptr;

    // Everything below that is not atomic is touched only with the loop's lock held.
    std::vector<std::int16_t> block;
    std::string sinkName;    // the default output at the last look
    std::string sourceName;  // the source the record stream is connected to; empty while none is
    std::uint32_t monitoredStream = PA_INVALID_INDEX;  // the program's stream recorded alone, if any
    std::string input = "default";  // what recordings without a song take in (see SoundCard::setCaptureInput)
    std::string noteText;
    ServerFacts facts;      // the server's outputs, sources and programs at the last look
    ServerFacts surveying;  // the look under way
    int surveyPending = 0;
    bool surveyFailed = false;  // a part of the look under way got no answer: it is not acted on
    bool surveyAgain = false;
    std::uint64_t surveysDone = 0;
    bool playbackRunning = false;
    bool recordRunning = false;
    std::int64_t lastDataUs = 0;
    // The record stream's write index at the server, as its last timing report gave it, and when it last moved.
    std::int64_t serverWriteIndex = -1;
    std::int64_t serverRecordedUs = 0;

    // The chosen program's streams that play, each recorded alone (see ProgramTimeline).
    struct Tap {
        Impl* impl = nullptr;
        std::uint32_t stream = PA_INVALID_INDEX;
        std::string source;
        pa_stream* record = nullptr;
        std::int64_t writeIndex = -1;  // at the server, as its last timing report gave it
    };
    std::vector<std::unique_ptr<Tap>> taps;
    std::unique_ptr<ProgramTimeline> timeline;

    // The timeline's mix goes to the captures of the monitor.
    struct ToMixer : ProgramTimeline::Out {
        Impl* impl = nullptr;
        void arriving(std::int64_t nowUs, std::size_t frames) override {
            impl->mixer->monitorArriving(nowUs, frames);
            impl->lastDataUs = nowUs;
        }
        void chunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) override {
            impl->mixer->monitorChunk(frames, count, chunkUs);
        }
    } toMixer;

    std::atomic<bool> alive{false};
    std::atomic<std::uint64_t> underflows{0};
    std::atomic<std::int64_t> monitorLatencyUs{0};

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
                timeline->restart(lastDataUs);
            } else {
                flush(record);
            }
            cork(record, !wantRecord);
            for (const std::unique_ptr<Tap>& tap : taps) {
                if (!wantRecord) {
                    flush(tap->record);
                }
                cork(tap->record, !wantRecord);
            }
        }
        if (watchdog != nullptr) {
            pa_context_rttime_restart(context, watchdog, wantRecord ? pa_rtclock_now() + kWatchdogUs : PA_USEC_INVALID);
        }
    }

    // --- playback: the card's audio thread -----------------------------------------------------------------

    static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
        audio::cardLoop = true;
        static_cast<Impl*>(self)->render(stream, bytes);
    }

    // Renders into our own block, then hands it to the server. Whatever the server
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

    // How long ago the oldest unread frame of a record stream was audible; kept as the monitor's latency.
    std::int64_t unreadAge(pa_stream* stream) {
        pa_usec_t latency = 0;
        int negative = 0;
        std::int64_t age = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
            age = negative != 0 ? -static_cast<std::int64_t>(latency) : static_cast<std::int64_t>(latency);
        }
        monitorLatencyUs.store(age, std::memory_order_relaxed);
        return age;
    }

    void readMonitor(pa_stream* stream) {
        std::int64_t now = Mixer::nowUs();
        const std::int64_t age = unreadAge(stream);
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
    // A monitor whose server goes on recording is only late: PipeWire's PulseAudio server at times holds a capture's
    // data back for seconds and then sends it at once (seen with 2048-frame cycles while a JACK client plays).
    // Silence put in for that time would push the sound on its way out of the capture, so none is.
    void checkStall() {
        if (recordRunning && mixer != nullptr) {
            const std::int64_t now = Mixer::nowUs();
            // A program's stream that lags too far is waited for no longer.
            timeline->flush(now, toMixer);
            // Sound of the program's streams kept back while one of them is waited for is late, not missing.
            const bool serverRecording = now - serverRecordedUs <= MonitorTiming::kStallUs || timeline->late(now);
            mixer->monitorSilent(now, serverRecording ? now : lastDataUs);
            // Whether the server goes on recording: its timing report, asked for anew at every look.
            auto askTiming = [this](pa_stream* stream) {
                if (stream != nullptr && pa_stream_get_state(stream) == PA_STREAM_READY) {
                    if (pa_operation* op = pa_stream_update_timing_info(stream, &Impl::onRecordTiming, this)) {
                        pa_operation_unref(op);
                    }
                }
            };
            askTiming(record);
            for (const std::unique_ptr<Tap>& tap : taps) {
                askTiming(tap->record);
            }
            pa_context_rttime_restart(context, watchdog, pa_rtclock_now() + kWatchdogUs);
        }
    }

    static void onRecordTiming(pa_stream* stream, int success, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
        if (timing == nullptr || timing->write_index_corrupt != 0) {
            return;
        }
        if (stream == impl->record) {
            if (timing->write_index != impl->serverWriteIndex) {
                impl->serverWriteIndex = timing->write_index;
                impl->serverRecordedUs = Mixer::nowUs();
            }
            return;
        }
        for (const std::unique_ptr<Tap>& tap : impl->taps) {
            if (tap->record == stream && timing->write_index != tap->writeIndex) {
                tap->writeIndex = timing->write_index;
                impl->timeline->serverWrote(tap->stream, Mixer::nowUs());
            }
        }
    }

    // --- a program's streams, mixed on one timeline ----------------------------------------------------------

    static void onTapRead(pa_stream* stream, std::size_t /*bytes*/, void* data) {
        auto* tap = static_cast<Tap*>(data);
        tap->impl->readTap(*tap, stream);
    }

    void readTap(Tap& tap, pa_stream* stream) {
        const std::int64_t now = Mixer::nowUs();
        const std::int64_t age = unreadAge(stream);
        std::int64_t chunkUs = now - age;
        const bool taking = recordRunning && mixer != nullptr;
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                break;
            }
            const std::size_t frames = bytes / kBytesPerFrame;
            if (taking) {
                timeline->data(tap.stream, static_cast<const std::int16_t*>(data), frames, chunkUs, now, toMixer);
            }
            pa_stream_drop(stream);
            chunkUs += static_cast<std::int64_t>(frames) * 1'000'000 / kSampleRate;
        }
        timeline->heard(tap.stream, now);
        if (taking) {
            timeline->flush(now, toMixer);
        }
    }

    static void onTapState(pa_stream* stream, void* data) {
        auto* tap = static_cast<Tap*>(data);
        Impl* impl = tap->impl;
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
            impl->cork(stream, !impl->recordRunning);
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // The stream closed: the others go on, and the next look finds what the program plays now.
            if (impl->alive) {
                impl->closeTap(tap);
                impl->survey();
            }
        }
        impl->signal();
    }

    // Records exactly `wanted` (stream, its sink's monitor) of the program, keeping those already recorded.
    void setTaps(const std::vector<std::pair<std::uint32_t, std::string>>& wanted) {
        for (std::size_t i = 0; i < taps.size();) {
            const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
                return w.first == taps[i]->stream && w.second == taps[i]->source;
            });
            if (kept) {
                ++i;
            } else {
                closeTap(taps[i].get());
            }
        }
        if (programContext == nullptr || pa_context_get_state(programContext) != PA_CONTEXT_READY) {
            return;
        }
        for (const auto& [stream, source] : wanted) {
            // A copy for the lambda: clang before 16 cannot capture a structured binding.
            const std::uint32_t wantedStream = stream;
            if (std::any_of(taps.begin(), taps.end(),
                            [&](const std::unique_ptr<Tap>& t) { return t->stream == wantedStream; })) {
                continue;
            }
            auto tap = std::make_unique<Tap>();
            tap->impl = this;
            tap->stream = stream;
            tap->source = source;
            pa_sample_spec sampleFormat = captureSpec();
            pa_channel_map map;
            pa_channel_map_init_stereo(&map);
            tap->record = pa_stream_new(programContext, "Sonabar capture", &sampleFormat, &map);
            if (tap->record == nullptr) {
                continue;
            }
            pa_stream_set_state_callback(tap->record, &Impl::onTapState, tap.get());
            pa_stream_set_read_callback(tap->record, &Impl::onTapRead, tap.get());
            pa_stream_set_monitor_stream(tap->record, stream);
            const auto flags = static_cast<pa_stream_flags_t>(kTimingFlags | PA_STREAM_DONT_MOVE |
                                                              (recordRunning ? 0 : PA_STREAM_START_CORKED));
            pa_buffer_attr rec = recordBuffer();
            if (pa_stream_connect_record(tap->record, source.c_str(), &rec, flags) < 0) {
                pa_stream_set_state_callback(tap->record, nullptr, nullptr);
                pa_stream_set_read_callback(tap->record, nullptr, nullptr);
                pa_stream_unref(tap->record);
                continue;
            }
            timeline->add(stream);
            taps.push_back(std::move(tap));
        }
    }

    void closeTap(Tap* tap) {
        auto it = std::find_if(taps.begin(), taps.end(), [&](const std::unique_ptr<Tap>& t) { return t.get() == tap; });
        if (it == taps.end()) {
            return;
        }
        pa_stream* stream = (*it)->record;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
        // What it sent while others lagged is waited for no longer.
        timeline->remove((*it)->stream, Mixer::nowUs(), alive && recordRunning && mixer != nullptr ? &toMixer : nullptr);
        taps.erase(it);
    }

    void closeTaps() {
        while (!taps.empty()) {
            closeTap(taps.back().get());
        }
    }

    static void onProgramContextState(pa_context* context, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            impl->lost("the sound server went away");
        }
        impl->signal();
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
        if (stream == impl->record) {
            if (state == PA_STREAM_READY) {
                // It may have been asked to run or pause while it was being connected.
                impl->cork(stream, !impl->recordRunning);
            } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                // The source went away (unplugged, removed, the program's stream closed): the capture goes on with
                // silence, and the next look at the server connects again once the source is back.
                if (impl->alive) {
                    impl->closeRecord();
                    impl->noteText = "the recorded source " + impl->input + " went away; recording silence";
                    impl->survey();
                }
            }
        } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (impl->alive) {
                impl->lost("the playback stream was closed by the server");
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

    static void onSubscription(pa_context* /*context*/, pa_subscription_event_type_t type, std::uint32_t /*index*/,
                               void* self) {
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
            case PA_SUBSCRIPTION_EVENT_SINK:
            case PA_SUBSCRIPTION_EVENT_SOURCE:
            case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                static_cast<Impl*>(self)->survey();
                break;
            default:
                break;
        }
    }

    // --- what is recorded: one look at the server, then following the user's choice ---------------------------

    // Looks at the server's default output, outputs, sources and programs; follow() acts on what it finds. A change
    // during a look is answered by another look right after it.
    void survey() {
        if (!alive || context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) {
            return;
        }
        if (surveyPending > 0) {
            surveyAgain = true;
            return;
        }
        surveying = ServerFacts{};
        surveyFailed = false;
        auto started = [&](pa_operation* op) {
            if (op != nullptr) {
                ++surveyPending;
                pa_operation_unref(op);
            }
        };
        started(pa_context_get_server_info(context, &Impl::onSurveyServer, this));
        started(pa_context_get_sink_info_list(context, &Impl::onSurveySink, this));
        started(pa_context_get_source_info_list(context, &Impl::onSurveySource, this));
        started(pa_context_get_sink_input_info_list(context, &Impl::onSurveyProgram, this));
    }

    void surveyPartDone() {
        if (--surveyPending > 0) {
            return;
        }
        // A look the server did not fully answer says nothing about what is gone; the next event looks again.
        if (!surveyFailed) {
            facts = std::move(surveying);
            follow();
        }
        ++surveysDone;
        signal();
        if (surveyAgain) {
            surveyAgain = false;
            survey();
        }
    }

    static void onSurveyServer(pa_context* /*context*/, const pa_server_info* info, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (info == nullptr) {
            impl->surveyFailed = true;
        } else if (info->default_sink_name != nullptr) {
            impl->surveying.defaultSink = info->default_sink_name;
        }
        impl->surveyPartDone();
    }

    static void onSurveySink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (eol != 0 || info == nullptr) {
            impl->surveyFailed = impl->surveyFailed || eol < 0;
            impl->surveyPartDone();
            return;
        }
        impl->surveying.sinks.push_back(
            {info->index, info->name, info->monitor_source_name != nullptr ? info->monitor_source_name : ""});
    }

    static void onSurveySource(pa_context* /*context*/, const pa_source_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (eol != 0 || info == nullptr) {
            impl->surveyFailed = impl->surveyFailed || eol < 0;
            impl->surveyPartDone();
            return;
        }
        impl->surveying.sources.push_back({info->name, info->monitor_of_sink != PA_INVALID_INDEX});
    }

    static void onSurveyProgram(pa_context* /*context*/, const pa_sink_input_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (eol != 0 || info == nullptr) {
            impl->surveyFailed = impl->surveyFailed || eol < 0;
            impl->surveyPartDone();
            return;
        }
        // Our own playback is not a program one can record alone.
        if (impl->playback != nullptr && info->index == pa_stream_get_index(impl->playback)) {
            return;
        }
        const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        if (name == nullptr && binary == nullptr) {
            return;
        }
        impl->surveying.programs.push_back(
            {info->index, info->sink, name != nullptr ? name : "", binary != nullptr ? binary : "", info->corked != 0});
    }

    // Connects the record stream to what the user chose, as the last look found it; with nothing to connect to, the
    // capture holds silence and the note says why.
    void follow() {
        if (!alive) {
            return;
        }
        sinkName = facts.defaultSink;
        RecordTarget target = resolve(input, facts);
        noteText = target.why;
        const std::string& source = target.source;
        const std::uint32_t stream = target.stream;
        const auto& streams = target.streams;
        if (!streams.empty()) {
            // A program: its streams on their own connection, mixed (see Tap).
            if (record != nullptr) {
                closeRecord();
            }
            setTaps(streams);
            sourceName = source;
            monitoredStream = stream;
        } else {
            closeTaps();
            if (source.empty()) {
                closeRecord();
            } else if (record == nullptr || source != sourceName || stream != monitoredStream) {
                openRecord(source, stream);
            }
        }
        if (!watches.empty()) {
            watchLevels();
        }
    }

    // --- live levels of every source on offer, while someone looks at them ----------------------------------

    struct Watch {
        Impl* impl = nullptr;
        std::string input;
        std::string source;
        std::uint32_t stream = PA_INVALID_INDEX;
        pa_stream* peaks = nullptr;
        float peak = 0.0f;  // the last tenth of a second, full scale 1
        bool heard = false;
    };
    std::vector<std::unique_ptr<Watch>> watches;
    std::int64_t levelsAskedUs = 0;
    pa_time_event* watchTimer = nullptr;
    static constexpr std::int64_t kWatchIdleUs = 2'000'000;

    // One peak-detecting stream of ten values a second for each source on offer, as a mixer's level bars have.
    void watchLevels() {
        std::vector<std::unique_ptr<Watch>> kept;
        for (const std::string& choice : offeredInputs(facts)) {
            const RecordTarget target = resolve(choice, facts);
            const std::string& source = target.source;
            const std::uint32_t stream = target.stream;
            if (source.empty()) {
                continue;
            }
            auto old = std::find_if(watches.begin(), watches.end(), [&](const std::unique_ptr<Watch>& w) {
                return w && w->input == choice && w->source == source && w->stream == stream &&
                       PA_STREAM_IS_GOOD(pa_stream_get_state(w->peaks));
            });
            if (old != watches.end()) {
                kept.push_back(std::move(*old));
                continue;
            }
            auto watch = std::make_unique<Watch>();
            watch->impl = this;
            watch->input = choice;
            watch->source = source;
            watch->stream = stream;
            pa_sample_spec peakFormat{};
            peakFormat.format = PA_SAMPLE_FLOAT32NE;
            peakFormat.rate = 10;
            peakFormat.channels = 1;
            watch->peaks = pa_stream_new(context, "Sonabar level", &peakFormat, nullptr);
            if (watch->peaks == nullptr) {
                continue;
            }
            pa_stream_set_read_callback(watch->peaks, &Impl::onPeak, watch.get());
            if (stream != PA_INVALID_INDEX) {
                pa_stream_set_monitor_stream(watch->peaks, stream);
            }
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.fragsize = sizeof(float);
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY);
            if (pa_stream_connect_record(watch->peaks, source.c_str(), &attr, flags) < 0) {
                pa_stream_unref(watch->peaks);
                continue;
            }
            kept.push_back(std::move(watch));
        }
        for (std::unique_ptr<Watch>& gone : watches) {
            if (gone) {
                stopWatch(*gone);
            }
        }
        watches = std::move(kept);
    }

    static void stopWatch(Watch& watch) {
        pa_stream_set_read_callback(watch.peaks, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(watch.peaks))) {
            pa_stream_disconnect(watch.peaks);
        }
        pa_stream_unref(watch.peaks);
        watch.peaks = nullptr;
    }

    void stopWatching() {
        for (std::unique_ptr<Watch>& watch : watches) {
            stopWatch(*watch);
        }
        watches.clear();
    }

    static void onPeak(pa_stream* stream, std::size_t /*bytes*/, void* data) {
        auto* watch = static_cast<Watch*>(data);
        const void* values = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &values, &bytes) == 0 && bytes > 0) {
            if (values != nullptr) {
                const auto* peaks = static_cast<const float*>(values);
                for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
                    watch->peak = std::fabs(peaks[i]);
                    watch->heard = true;
                }
            }
            pa_stream_drop(stream);
        }
    }

    static void onWatchTimer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                             void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (Mixer::nowUs() - impl->levelsAskedUs > kWatchIdleUs) {
            impl->stopWatching();
        } else {
            pa_context_rttime_restart(impl->context, impl->watchTimer, pa_rtclock_now() + kWatchIdleUs);
        }
    }

    static pa_buffer_attr recordBuffer() {
        pa_sample_spec sampleFormat = captureSpec();
        pa_buffer_attr rec{};
        rec.maxlength = static_cast<std::uint32_t>(-1);
        rec.tlength = static_cast<std::uint32_t>(-1);
        rec.prebuf = static_cast<std::uint32_t>(-1);
        rec.minreq = static_cast<std::uint32_t>(-1);
        rec.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentUs, &sampleFormat));
        return rec;
    }

    static constexpr pa_stream_flags_t kTimingFlags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);

    // A new record stream on `source`, of the one sink input `stream` only when that is given. It runs at once
    // while a capture wants it; until its data comes, the capture is padded with silence as for any idle source.
    void openRecord(const std::string& source, std::uint32_t stream) {
        closeRecord();
        record = newStream("Sonabar capture");
        if (record == nullptr) {
            return;
        }
        pa_stream_set_read_callback(record, &Impl::onRead, this);
        if (stream != PA_INVALID_INDEX) {
            pa_stream_set_monitor_stream(record, stream);
        }
        // A chosen output, source or program is recorded or nothing: the server must not move the stream elsewhere
        // when it goes away. The default output is followed by connecting again.
        auto flags = static_cast<pa_stream_flags_t>(kTimingFlags | PA_STREAM_DONT_MOVE |
                                                    (recordRunning ? 0 : PA_STREAM_START_CORKED));
        pa_buffer_attr rec = recordBuffer();
        if (pa_stream_connect_record(record, source.c_str(), &rec, flags) < 0) {
            closeRecord();
            return;
        }
        sourceName = source;
        monitoredStream = stream;
    }

    void closeRecord() {
        if (record != nullptr) {
            pa_stream_set_state_callback(record, nullptr, nullptr);
            pa_stream_set_read_callback(record, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(record))) {
                pa_stream_disconnect(record);
            }
            pa_stream_unref(record);
            record = nullptr;
        }
        sourceName.clear();
        monitoredStream = PA_INVALID_INDEX;
        serverWriteIndex = -1;
        serverRecordedUs = 0;
    }

    // --- opening and closing -------------------------------------------------------------------------------

    bool connect(std::chrono::milliseconds timeout, std::string& error) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        block.assign(4096 * kChannels, 0);
        timeline = std::make_unique<ProgramTimeline>(Mixer::nowUs());
        toMixer.impl = this;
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
        programContext = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Sonabar", props);
        pa_proplist_free(props);
        if (context == nullptr || programContext == nullptr) {
            error = "cannot create a sound server connection";
            return false;
        }
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        pa_context_set_state_callback(programContext, &Impl::onProgramContextState, this);
        alive = true;
        // No autospawn: a program must not start a sound server behind the user's back.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_context_connect(programContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop) < 0) {
            error = std::string("no sound server: ") + pa_strerror(pa_context_errno(context));
            alive = false;
            return false;
        }
        bool ready = waitUntil(deadline, [&] {
            auto settled = [](pa_context* c) {
                pa_context_state_t s = pa_context_get_state(c);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            };
            return settled(context) && settled(programContext);
        });
        pa_threaded_mainloop_lock(loop);
        bool ok = ready && pa_context_get_state(context) == PA_CONTEXT_READY &&
                  pa_context_get_state(programContext) == PA_CONTEXT_READY;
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
        const auto events = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                                 PA_SUBSCRIPTION_MASK_SOURCE |
                                                                 PA_SUBSCRIPTION_MASK_SINK_INPUT);
        if (pa_operation* op = pa_context_subscribe(context, events, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        survey();
        watchdog = pa_context_rttime_new(context, PA_USEC_INVALID, &Impl::onWatchdog, this);
        watchTimer = pa_context_rttime_new(context, PA_USEC_INVALID, &Impl::onWatchTimer, this);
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
        sourceName = lookup.monitor;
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
            pa_buffer_attr rec = recordBuffer();
            // Playback goes to the default sink without naming it, so that it follows the user's choice.
            ok = pa_stream_connect_playback(playback, nullptr, &play, timing, nullptr, nullptr) == 0 &&
                 pa_stream_connect_record(record, sourceName.c_str(), &rec, timing) == 0;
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
        closeTaps();
        stopWatching();
        if (watchTimer != nullptr) {
            pa_threaded_mainloop_get_api(loop)->time_free(watchTimer);
            watchTimer = nullptr;
        }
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
        if (programContext != nullptr) {
            pa_context_set_state_callback(programContext, nullptr, nullptr);
            pa_context_disconnect(programContext);
            pa_context_unref(programContext);
            programContext = nullptr;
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

std::string PulseCard::product() const {
    const std::string source = captureSource();
    return "PulseAudio sound card, recording " + (source.empty() ? captureInput() + " (not there now)" : source);
}

void PulseCard::mixerChanged() {
    // The loop's lock keeps the loop's thread out of its callbacks: holding it, this thread is the mixer's audio
    // side and takes the messages itself, so that they are taken while no stream asks for blocks.
    pa_threaded_mainloop_lock(d->loop);
    if (!d->alive) {
        // The server went away before the mixer was attached: captures end at once, as after any loss.
        mixer().shutDown();
    } else {
        mixer().takeMessages();
    }
    d->updateRunning();
    pa_threaded_mainloop_unlock(d->loop);
}

bool PulseCard::connected() const { return d->alive; }

std::string PulseCard::captureSource() const {
    pa_threaded_mainloop_lock(d->loop);
    std::string name = d->sourceName;
    pa_threaded_mainloop_unlock(d->loop);
    return name;
}

namespace {

// How long a command waits for the server to answer a look at its devices and programs.
constexpr std::chrono::milliseconds kSurveyWait{2000};

}  // namespace

std::string PulseCard::captureInput() const {
    pa_threaded_mainloop_lock(d->loop);
    std::string input = d->input;
    pa_threaded_mainloop_unlock(d->loop);
    return input;
}

bool PulseCard::setCaptureInput(const std::string& input) {
    if (!wellFormedInput(input)) {
        return false;
    }
    pa_threaded_mainloop_lock(d->loop);
    d->input = input;
    // A look already under way may have started before the change: wait for the one after it.
    const std::uint64_t wanted = d->surveysDone + (d->surveyPending > 0 ? 2 : 1);
    d->survey();
    const bool looking = d->surveyPending > 0;
    pa_threaded_mainloop_unlock(d->loop);
    if (looking) {
        d->waitUntil(std::chrono::steady_clock::now() + kSurveyWait, [&] { return d->surveysDone >= wanted; });
    }
    return true;
}

std::vector<std::string> PulseCard::captureInputs() const {
    pa_threaded_mainloop_lock(d->loop);
    const std::uint64_t wanted = d->surveysDone + (d->surveyPending > 0 ? 2 : 1);
    d->survey();
    const bool looking = d->surveyPending > 0;
    pa_threaded_mainloop_unlock(d->loop);
    if (looking) {
        d->waitUntil(std::chrono::steady_clock::now() + kSurveyWait, [&] { return d->surveysDone >= wanted; });
    }
    pa_threaded_mainloop_lock(d->loop);
    std::vector<std::string> inputs = offeredInputs(d->facts);
    pa_threaded_mainloop_unlock(d->loop);
    return inputs;
}

std::vector<std::pair<std::string, float>> PulseCard::captureInputLevels() {
    std::vector<std::pair<std::string, float>> levels;
    pa_threaded_mainloop_lock(d->loop);
    d->levelsAskedUs = Mixer::nowUs();
    if (d->alive && d->watches.empty()) {
        d->watchLevels();
        if (d->watchTimer != nullptr) {
            pa_context_rttime_restart(d->context, d->watchTimer, pa_rtclock_now() + Impl::kWatchIdleUs);
        }
    }
    for (const std::unique_ptr<Impl::Watch>& watch : d->watches) {
        if (watch->heard) {
            levels.emplace_back(watch->input, watch->peak > 0.0f ? 20.0f * std::log10(watch->peak)
                                                                 : -std::numeric_limits<float>::infinity());
        }
    }
    pa_threaded_mainloop_unlock(d->loop);
    return levels;
}

std::string PulseCard::note() const {
    pa_threaded_mainloop_lock(d->loop);
    std::string text = d->noteText;
    pa_threaded_mainloop_unlock(d->loop);
    return text;
}

std::uint64_t PulseCard::silenceFilled() const { return mixer().silenceFilled(); }

std::chrono::microseconds PulseCard::monitorLatency() const {
    return std::chrono::microseconds(d->monitorLatencyUs.load(std::memory_order_relaxed));
}

std::uint64_t PulseCard::underflows() const { return d->underflows; }

}  // namespace sonabar::sound
