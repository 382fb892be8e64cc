/*
 * Keeps one peak-reading record stream per offered input while someone asks for levels. read()
 * starts the streams on its first call and arms a timer, and each later call stamps the time of
 * asking. onIdle stops every stream once two seconds pass without a read, and the next read starts
 * them again. follow() rebuilds the set when the server changes, and watch() reuses streams that
 * still match. onPeak stores each stream's latest value for read() to turn into dBFS.
 */
#include "platform/sound/InputLevels.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/sound/Mixer.h"
#include "platform/sound/PulseLoop.h"

namespace sonabar::sound {

namespace {
// In microseconds: both the timer's interval and how long without a read() counts as idle.
constexpr std::int64_t kIdleUs = 2'000'000;
}  // namespace

InputLevels::InputLevels(PulseLoop& loop) : api_(loop.api()), context_(loop.context(0)) {
    // Created disarmed (PA_USEC_INVALID), so it fires only after read() restarts it.
    idle_ = pa_context_rttime_new(context_, PA_USEC_INVALID, &InputLevels::onIdle, this);
}

InputLevels::~InputLevels() { close(); }

void InputLevels::close() {
    stopWatching();
    if (idle_ != nullptr) {
        api_->time_free(idle_);
        idle_ = nullptr;
    }
}

std::vector<std::pair<std::string, float>> InputLevels::read(const ServerFacts& facts) {
    askedUs_ = Mixer::nowUs();
    // Streams start only when none run and the context is ready; otherwise this call returns
    // nothing and a later one tries again.
    if (watches_.empty() && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        watch(facts);
        if (idle_ != nullptr) {
            pa_context_rttime_restart(context_, idle_, pa_rtclock_now() + kIdleUs);
        }
    }
    std::vector<std::pair<std::string, float>> levels;
    for (const std::unique_ptr<Watch>& watch : watches_) {
        if (watch->heard) {
            // Full scale 1 gives 0 dBFS; a peak of 0.5 gives 20·log10(0.5) ≈ -6.02. Silence gives
            // -infinity instead of a log of zero.
            levels.emplace_back(watch->input, watch->peak > 0.0f ? 20.0f * std::log10(watch->peak)
                                                                 : -std::numeric_limits<float>::infinity());
        }
    }
    return levels;
}

void InputLevels::follow(const ServerFacts& facts) {
    // Does nothing while not watching, so a server change never starts streams that nobody reads.
    if (!watches_.empty()) {
        watch(facts);
    }
}

// One peak-detecting stream of ten values a second for each source on offer, as a mixer's level bars have.
void InputLevels::watch(const ServerFacts& facts) {
    std::vector<std::unique_ptr<Watch>> kept;
    for (const std::string& choice : offeredInputs(facts)) {
        const RecordTarget target = resolve(choice, facts);
        if (target.source.empty()) {
            continue;
        }
        // A stream is reused only if the input, source, monitored stream and a good state all
        // still match. Moving it out leaves null in watches_, which the release loop below skips.
        auto old = std::find_if(watches_.begin(), watches_.end(), [&](const std::unique_ptr<Watch>& w) {
            return w && w->input == choice && w->source == target.source && w->stream == target.stream &&
                   PA_STREAM_IS_GOOD(pa_stream_get_state(w->peaks));
        });
        if (old != watches_.end()) {
            kept.push_back(std::move(*old));
            continue;
        }
        auto watch = std::make_unique<Watch>();
        watch->input = choice;
        watch->source = target.source;
        watch->stream = target.stream;
        pa_sample_spec peakFormat{};
        peakFormat.format = PA_SAMPLE_FLOAT32NE;
        // Ten mono float values a second with PA_STREAM_PEAK_DETECT: each value is the peak of a
        // tenth of a second, and a fragsize of one float delivers them one at a time.
        peakFormat.rate = 10;
        peakFormat.channels = 1;
        watch->peaks = pa_stream_new(context_, "Sonabar level", &peakFormat, nullptr);
        if (watch->peaks == nullptr) {
            continue;
        }
        pa_stream_set_read_callback(watch->peaks, &InputLevels::onPeak, watch.get());
        if (target.stream != ServerFacts::kNone) {
            pa_stream_set_monitor_stream(watch->peaks, target.stream);
        }
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = sizeof(float);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY);
        // The failed stream never joined a list, so it is unreferenced here directly.
        if (pa_stream_connect_record(watch->peaks, target.source.c_str(), &attr, flags) < 0) {
            pa_stream_unref(watch->peaks);
            continue;
        }
        kept.push_back(std::move(watch));
    }
    for (std::unique_ptr<Watch>& gone : watches_) {
        if (gone) {
            PulseLoop::release(gone->peaks);
        }
    }
    watches_ = std::move(kept);
}

void InputLevels::stopWatching() {
    for (std::unique_ptr<Watch>& watch : watches_) {
        PulseLoop::release(watch->peaks);
    }
    watches_.clear();
}

void InputLevels::onPeak(pa_stream* stream, std::size_t /*bytes*/, void* data) {
    auto* watch = static_cast<Watch*>(data);
    const void* values = nullptr;
    std::size_t bytes = 0;
    // Drains every waiting fragment, so the last value wins. A null pointer marks a hole, which
    // must still be dropped.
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

void InputLevels::onIdle(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/,
                         void* self) {
    auto* levels = static_cast<InputLevels*>(self);
    // Once stopped, the timer is not rearmed; the next read() rearms it.
    if (Mixer::nowUs() - levels->askedUs_ > kIdleUs) {
        levels->stopWatching();
    } else {
        pa_context_rttime_restart(levels->context_, levels->idle_, pa_rtclock_now() + kIdleUs);
    }
}

}  // namespace sonabar::sound
