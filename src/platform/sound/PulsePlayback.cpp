#include "platform/sound/PulsePlayback.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

#include "platform/sound/AudioThread.h"
#include "platform/sound/Mixer.h"
#include "platform/sound/PulseLoop.h"

namespace sonabar::sound {

namespace {
// A small buffer: the server's default (about two seconds) would make "stop" lose the tail and "record" start late.
constexpr pa_usec_t kPlaybackLatencyUs = 50 * PA_USEC_PER_MSEC;
constexpr std::size_t kBytesPerFrame = kBlockAlign;
}  // namespace

bool PulsePlayback::open(pa_context* context, std::function<void(const char*)> lost, std::function<void()> changed) {
    lost_ = std::move(lost);
    changed_ = std::move(changed);
    pa_sample_spec format{};
    format.format = PA_SAMPLE_S16LE;
    format.rate = kSampleRate;
    format.channels = kChannels;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context, "Sonabar mix", &format, &map);
    if (stream_ == nullptr) {
        return false;
    }
    pa_stream_set_state_callback(stream_, &PulsePlayback::onState, this);
    pa_stream_set_write_callback(stream_, &PulsePlayback::onWrite, this);
    pa_stream_set_underflow_callback(stream_, &PulsePlayback::onUnderflow, this);
    pa_buffer_attr play{};
    play.maxlength = static_cast<std::uint32_t>(-1);
    play.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUs, &format));
    // No pre-buffering: playback starts as soon as it is uncorked, with whatever the first request got, and a cold
    // sink's server does not wait for more than it asked for.
    play.prebuf = 0;
    play.minreq = static_cast<std::uint32_t>(-1);
    play.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    // No sink named: playback goes to the default output and follows the user's choice.
    return pa_stream_connect_playback(stream_, nullptr, &play, flags, nullptr, nullptr) == 0;
}

bool PulsePlayback::settled() const {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

bool PulsePlayback::ready(std::string& error) {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        error = "the sound server refused the streams";
        return false;
    }
    index_ = pa_stream_get_index(stream_);
    return grantedFormat(stream_, "playback", error);
}

void PulsePlayback::close() {
    PulseLoop::release(stream_);
    stream_ = nullptr;
}

void PulsePlayback::run(bool on) {
    if (on == running_) {
        return;
    }
    running_ = on;
    if (on) {
        // Queued silence would only delay what is about to play.
        PulseLoop::flush(stream_);
    }
    PulseLoop::cork(stream_, !on);
}

void PulsePlayback::onState(pa_stream* stream, void* self) {
    auto* playback = static_cast<PulsePlayback*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        playback->lost_("the playback stream was closed by the server");
    }
    playback->changed_();
}

void PulsePlayback::onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    audio::cardLoop = true;
    static_cast<PulsePlayback*>(self)->render(stream, bytes);
}

// Renders into the server's own buffer: whatever the server asks for is written, silence before the mixer is
// attached, or it would not ask again.
void PulsePlayback::render(pa_stream* stream, std::size_t bytes) {
    while (bytes >= kBytesPerFrame) {
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) {
            return;
        }
        const std::size_t frames = std::min(size, bytes) / kBytesPerFrame;
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        if (mixer_ != nullptr) {
            mixer_->render(static_cast<std::int16_t*>(buffer), frames);
        } else {
            std::memset(buffer, 0, frames * kBytesPerFrame);
        }
        if (pa_stream_write(stream, buffer, frames * kBytesPerFrame, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return;
        }
        bytes -= frames * kBytesPerFrame;
    }
}

void PulsePlayback::onUnderflow(pa_stream* /*stream*/, void* self) {
    static_cast<PulsePlayback*>(self)->underflows_.fetch_add(1, std::memory_order_relaxed);
}

bool grantedFormat(pa_stream* stream, const char* what, std::string& error) {
    const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
    if (format == nullptr || format->rate != static_cast<std::uint32_t>(kSampleRate) ||
        format->format != PA_SAMPLE_S16LE || format->channels != kChannels) {
        error = std::string("the sound server granted another format for ") + what;
        if (format != nullptr) {
            error += ": " + std::to_string(format->rate) + " Hz, " + std::to_string(format->channels) + " channels";
        }
        return false;
    }
    return true;
}

}  // namespace sonabar::sound
