// sonabar-test-clicksynth: a synthesizer program for the tests, with no timing of its own to blur the song's. It
// reads JACK MIDI on "clicksynth-midi:midi_in" (a client name of its own: PipeWire's JACK library renames a client
// that shares a name with the PulseAudio stream's node) and plays one PulseAudio stream (application "clicksynth"),
// silence with a click for each note-on. Each message sounds at the place in that stream that its JACK frame gives
// it: the first message of a passage a fixed margin after what was already written, every later one as many frames
// after that as the JACK clock counted between them (at the stream's rate). The JACK server and the sound server run
// on one clock, so the clicks in the stream are as far apart as the messages were at the port. A passage ends where
// no message came for a second: the clock of a JACK client may jump when the server moves it to another driver while
// nothing is connected, and the stream's place moves on if it ever ran dry. All Sound Off and All Notes Off
// (controllers 120 and 123) cut a click that sounds; anything else is ignored. It runs until SIGTERM or SIGINT, then
// says on standard error how many notes it played, how many passages it heard, how many messages came too late for
// their place or were dropped, and how often the stream ran dry.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;                     // the stream's
constexpr std::size_t kBufferFrames = kRate * 150 / 1000;  // written ahead of what plays
// Between what is written and the first message's place: more than the JACK cycles (2048 frames in the tests) and
// the stream's requests that may pass between a message's frame and the moment it is placed.
constexpr std::uint64_t kMarginFrames = kRate * 150 / 1000;
constexpr std::uint64_t kClickFrames = kRate * 5 / 1000;  // 5 ms of a 1 kHz square wave at -6 dBFS
constexpr float kClickLevel = 0.5f;

// A message as the JACK callback saw it: its frame on the JACK clock and its first three bytes.
struct Message {
    jack_nframes_t frame = 0;
    std::array<std::uint8_t, 3> bytes{};
};

// Single producer (the JACK callback), single consumer (the stream's writer): neither waits for the other.
class MessageRing {
public:
    bool push(const Message& m) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == slots_.size()) {
            return false;
        }
        slots_[head % slots_.size()] = m;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    bool pop(Message& m) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) {
            return false;
        }
        m = slots_[tail % slots_.size()];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<Message, 4096> slots_{};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

struct Click {
    std::uint64_t start;  // in the stream's frames
    std::uint64_t end;
};

struct Synth {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    double jackRate = 48000.0;
    MessageRing ring;
    std::atomic<int> dropped{0};

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    // The writer's (the PulseAudio loop's thread) alone.
    std::uint64_t written = 0;  // frames written to the stream so far
    int passages = 0;
    jack_nframes_t firstFrame = 0;  // the passage's first message's JACK frame
    std::uint64_t firstPlace = 0;   // and its place in the stream
    jack_nframes_t lastFrame = 0;   // the last message's
    std::vector<Click> clicks;
    int notes = 0;
    int late = 0;
    std::atomic<int> underruns{0};

    // Where message `m` sounds in the stream.
    std::uint64_t place(const Message& m) {
        const std::int32_t sinceLast = std::int32_t(m.frame - lastFrame);
        if (passages == 0 || sinceLast < 0 || sinceLast > std::int32_t(jackRate)) {
            ++passages;
            firstFrame = m.frame;
            firstPlace = written + kMarginFrames;
        }
        lastFrame = m.frame;
        const double frames = double(std::int32_t(m.frame - firstFrame)) * kRate / jackRate;
        const std::int64_t at = std::int64_t(firstPlace) + std::llround(frames);
        if (at < std::int64_t(written)) {
            ++late;  // its place is already written: it sounds as soon as it can
            return written;
        }
        return std::uint64_t(at);
    }

    void take(const Message& m) {
        const std::uint8_t kind = m.bytes[0] & 0xF0;
        if (kind == 0x90 && m.bytes[2] > 0) {
            const std::uint64_t at = place(m);
            clicks.push_back({at, at + kClickFrames});
            ++notes;
        } else if (kind == 0xB0 && (m.bytes[1] == 120 || m.bytes[1] == 123)) {
            const std::uint64_t at = place(m);
            for (Click& c : clicks) {
                if (c.start < at) {
                    c.end = std::min(c.end, at);
                }
            }
        }
    }

    // The next `count` frames of the stream, from `written` on.
    void render(float* out, std::size_t count) {
        Message m;
        while (ring.pop(m)) {
            take(m);
        }
        std::fill(out, out + count, 0.0f);
        const std::uint64_t from = written;
        const std::uint64_t to = written + count;
        const std::uint64_t halfPeriod = kRate / 2000;
        for (const Click& c : clicks) {
            for (std::uint64_t f = std::max(c.start, from); f < std::min(c.end, to); ++f) {
                out[f - from] = ((f - c.start) / halfPeriod) % 2 == 0 ? kClickLevel : -kClickLevel;
            }
        }
        std::erase_if(clicks, [to](const Click& c) { return c.end <= to; });
        written = to;
    }

    static int process(jack_nframes_t frames, void* self) {
        auto* s = static_cast<Synth*>(self);
        void* buffer = jack_port_get_buffer(s->in, frames);
        const jack_nframes_t cycle = jack_last_frame_time(s->client);
        const std::uint32_t n = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || event.buffer[0] == 0xF0) {
                continue;  // system exclusive (a reset) does nothing here
            }
            Message m;
            m.frame = cycle + event.time;
            std::copy_n(event.buffer, std::min<std::size_t>(event.size, 3), m.bytes.begin());
            if (!s->ring.push(m)) {
                s->dropped.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return 0;
    }

    static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
        auto* s = static_cast<Synth*>(self);
        while (bytes >= sizeof(float)) {
            void* data = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
                return;
            }
            size = std::min(size, bytes) / sizeof(float) * sizeof(float);
            s->render(static_cast<float*>(data), size / sizeof(float));
            pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= size;
        }
    }

    static void onUnderflow(pa_stream*, void* self) { static_cast<Synth*>(self)->underruns.fetch_add(1); }

    static void onState(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Synth*>(self)->loop, 0); }
    static void onStreamState(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Synth*>(self)->loop, 0);
    }

    // Waits with the loop locked, up to 5 s, for `ready()`; false when `failed()` or time ran out.
    template <typename Ready, typename Failed>
    bool waitLocked(Ready ready, Failed failed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!ready()) {
            if (failed() || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }

    bool startStream() {
        loop = pa_threaded_mainloop_new();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "clicksynth");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "clicksynth", props);
        pa_proplist_free(props);
        pa_context_set_state_callback(context, &Synth::onState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop) < 0) {
            return false;
        }
        pa_threaded_mainloop_lock(loop);
        bool ok = waitLocked([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; },
                             [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); });
        if (ok) {
            const pa_sample_spec clickFormat{PA_SAMPLE_FLOAT32NE, kRate, 1};
            stream = pa_stream_new(context, "clicks", &clickFormat, nullptr);
            pa_stream_set_state_callback(stream, &Synth::onStreamState, this);
            pa_stream_set_write_callback(stream, &Synth::onWrite, this);
            pa_stream_set_underflow_callback(stream, &Synth::onUnderflow, this);
            pa_buffer_attr attr{};
            attr.maxlength = std::uint32_t(-1);
            attr.tlength = std::uint32_t(kBufferFrames * sizeof(float));
            attr.prebuf = std::uint32_t(-1);
            attr.minreq = std::uint32_t(-1);
            attr.fragsize = std::uint32_t(-1);
            ok = pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) == 0 &&
                 waitLocked([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
                            [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
        }
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }

    bool startJack() {
        jack_status_t status{};
        client = jack_client_open("clicksynth-midi", JackNoStartServer, &status);
        if (client == nullptr) {
            return false;
        }
        in = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jackRate = jack_get_sample_rate(client);
        return in != nullptr && jack_set_process_callback(client, &Synth::process, this) == 0 &&
               jack_activate(client) == 0;
    }

    void stop() {
        if (client != nullptr) {
            jack_deactivate(client);
            // Unregistered before the client closes: PipeWire's JACK library keeps a port's memory otherwise.
            if (in != nullptr) {
                jack_port_unregister(client, in);
            }
            jack_client_close(client);
        }
        if (loop != nullptr) {
            pa_threaded_mainloop_stop(loop);
        }
        if (stream != nullptr) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) {
            pa_threaded_mainloop_free(loop);
        }
    }
};

}  // namespace

int main() {
    // Only this thread takes the signals that end the program; the threads started below inherit the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    Synth synth;
    // The stream plays before the MIDI input is there, so whoever finds the input finds the stream too.
    if (!synth.startStream()) {
        std::fprintf(stderr, "clicksynth: no PulseAudio stream\n");
        synth.stop();
        return 1;
    }
    if (!synth.startJack()) {
        std::fprintf(stderr, "clicksynth: no JACK MIDI input\n");
        synth.stop();
        return 1;
    }
    int signal = 0;
    sigwait(&ending, &signal);
    synth.stop();
    std::fprintf(stderr, "clicksynth: %d notes in %d passages, %d messages late, %d dropped, %d underruns\n",
                 synth.notes, synth.passages, synth.late, synth.dropped.load(), synth.underruns.load());
    return 0;
}

// Under AddressSanitizer: PipeWire's JACK library keeps memory of its own after a client has closed, which nothing
// here can free; its leak reports are left out. Without the sanitizer nothing calls this.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libjack.so\n";
}
