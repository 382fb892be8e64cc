// JACK MIDI output: a client of its own whose process callback writes each queued message at its frame.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/midi/MidiBackends.h"

namespace sonabar::midi {

namespace {

// JACK's own messages (no server running, say) would end up in the output of the shell and the renderer.
void quiet(const char*) {}

void silenceJack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&quiet);
        jack_set_info_function(&quiet);
    });
}

jack_client_t* openClient(const char* name) {
    silenceJack();
    jack_status_t status{};
    // Asking for ports never starts a server.
    return jack_client_open(name, JackNoStartServer, &status);
}

// One queued message in the ring: its frame, the clock's generation it belongs to, its size; its bytes follow.
struct Record {
    jack_nframes_t frame;
    std::uint32_t generation;
    std::uint32_t size;
};

constexpr std::size_t kRingBytes = 256 * 1024;

class JackPort final : public MidiPort {
public:
    JackPort(jack_client_t* client, std::string target) : client_(client), target_(std::move(target)) {}

    ~JackPort() override {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            // Unregistered before the client closes: PipeWire's JACK library keeps a port's memory otherwise.
            if (out_ != nullptr) {
                jack_port_unregister(client_, out_);
            }
            jack_client_close(client_);
        }
        if (ring_ != nullptr) {
            jack_ringbuffer_free(ring_);
        }
    }

    bool start(std::string& error) {
        ring_ = jack_ringbuffer_create(kRingBytes);
        out_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (ring_ == nullptr || out_ == nullptr) {
            error = "The MIDI output \"" + target_ + "\" cannot be opened: JACK gives Sonabar no port.";
            return false;
        }
        rate_ = jack_get_sample_rate(client_);
        period_ = jack_get_buffer_size(client_);
        jack_set_process_callback(client_, &JackPort::process, this);
        jack_set_buffer_size_callback(client_, &JackPort::bufferSize, this);
        jack_on_shutdown(client_, &JackPort::shutDown, this);
        if (jack_activate(client_) != 0) {
            error = "The MIDI output \"" + target_ + "\" cannot be opened: the JACK server does not run Sonabar's client.";
            return false;
        }
        const int connected = jack_connect(client_, jack_port_name(out_), target_.c_str());
        if (connected != 0 && connected != EEXIST) {
            error = "The MIDI output \"" + target_ + "\" cannot be connected to.";
            return false;
        }
        origin_.store(jack_frame_time(client_));
        return true;
    }

    const std::string& name() const override { return target_; }

    void startClock() override {
        generation_.fetch_add(1, std::memory_order_acq_rel);
        origin_.store(jack_frame_time(client_), std::memory_order_release);
    }

    std::int64_t nowUs() const override {
        const auto frames = std::int32_t(jack_frame_time(client_) - origin_.load(std::memory_order_acquire));
        return std::int64_t(std::llround(double(frames) * 1e6 / rate_));
    }

    std::int64_t leadUs() const override {
        // The cycle being processed now is written already; the next one may start any moment.
        return std::int64_t(2.0 * period_.load() * 1e6 / rate_) + 5000;
    }

    bool send(std::span<const std::uint8_t> message, std::int64_t atUs) override {
        if (!connected()) {
            return false;
        }
        Record record{};
        record.frame = origin_.load(std::memory_order_acquire) +
                       jack_nframes_t(std::llround(double(std::max<std::int64_t>(atUs, 0)) * rate_ / 1e6));
        record.generation = generation_.load(std::memory_order_acquire);
        record.size = std::uint32_t(message.size());
        if (jack_ringbuffer_write_space(ring_) < sizeof record + message.size()) {
            return false;
        }
        // One write of the whole record: the callback sees all of it or none.
        scratch_.resize(sizeof record + message.size());
        std::memcpy(scratch_.data(), &record, sizeof record);
        std::memcpy(scratch_.data() + sizeof record, message.data(), message.size());
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
        return true;
    }

    void dropQueued() override { generation_.fetch_add(1, std::memory_order_acq_rel); }

    bool drained() const override { return jack_ringbuffer_read_space(ring_) == 0; }

    std::int64_t lastSentUs() const override {
        const auto frames = std::int32_t(sentFrame_.load(std::memory_order_acquire) -
                                         origin_.load(std::memory_order_acquire));
        return std::int64_t(std::llround(double(frames) * 1e6 / rate_));
    }

    bool connected() const override {
        return !gone_.load(std::memory_order_acquire) && jack_port_by_name(client_, target_.c_str()) != nullptr;
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        static_cast<JackPort*>(self)->write(frames);
        return 0;
    }

    static int bufferSize(jack_nframes_t frames, void* self) {
        static_cast<JackPort*>(self)->period_.store(frames);
        return 0;
    }

    static void shutDown(void* self) { static_cast<JackPort*>(self)->gone_.store(true, std::memory_order_release); }

    // The process callback: every message due in this cycle goes out at its frame, a late one at the cycle's start.
    void write(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(out_, frames);
        jack_midi_clear_buffer(buffer);
        const jack_nframes_t cycleStart = jack_last_frame_time(client_);
        const std::uint32_t generation = generation_.load(std::memory_order_acquire);
        jack_nframes_t lastOffset = 0;
        Record record{};
        while (jack_ringbuffer_read_space(ring_) >= sizeof record) {
            jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&record), sizeof record);
            if (record.generation != generation) {
                jack_ringbuffer_read_advance(ring_, sizeof record + record.size);  // dropped
                continue;
            }
            const auto ahead = std::int32_t(record.frame - cycleStart);
            if (ahead >= std::int32_t(frames)) {
                break;
            }
            const jack_nframes_t offset = std::max<jack_nframes_t>(jack_nframes_t(std::max(ahead, 0)), lastOffset);
            jack_midi_data_t* data = jack_midi_event_reserve(buffer, offset, record.size);
            if (data == nullptr) {
                break;  // this cycle's buffer is full: the rest goes in the next
            }
            // Before the ring lets go of the message, so that whoever sees it drained sees where it went.
            sentFrame_.store(cycleStart + offset, std::memory_order_release);
            jack_ringbuffer_read_advance(ring_, sizeof record);
            jack_ringbuffer_read(ring_, reinterpret_cast<char*>(data), record.size);
            lastOffset = offset;
        }
    }

    jack_client_t* client_;
    jack_port_t* out_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    std::string target_;
    double rate_ = 48000.0;
    std::atomic<jack_nframes_t> period_{1024};
    std::atomic<jack_nframes_t> origin_{0};
    std::atomic<jack_nframes_t> sentFrame_{0};  // where the last message written went, in the server's frames
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<bool> gone_{false};
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::vector<std::string> jackOutputs() {
    std::vector<std::string> names;
    jack_client_t* client = openClient("Sonabar-ports");
    if (client == nullptr) {
        return names;
    }
    if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
        for (const char** p = ports; *p != nullptr; ++p) {
            names.emplace_back(*p);
        }
        jack_free(ports);
    }
    jack_client_close(client);
    return names;
}

std::unique_ptr<MidiPort> openJackOutput(const std::string& name, std::string& error) {
    jack_client_t* client = openClient("Sonabar");
    if (client == nullptr) {
        error = "The MIDI output \"" + name + "\" cannot be opened: no JACK server runs.";
        return nullptr;
    }
    if (jack_port_by_name(client, name.c_str()) == nullptr) {
        jack_client_close(client);
        error = "There is no MIDI output named \"" + name + "\"; \"info midi outputs\" lists those there are.";
        return nullptr;
    }
    auto port = std::make_unique<JackPort>(client, name);
    if (!port->start(error)) {
        return nullptr;
    }
    return port;
}

}  // namespace sonabar::midi

// Under AddressSanitizer: PipeWire's JACK library (0.3.65) keeps the memory of a client's ports and of objects of its
// own after the client has closed, ports unregistered first or not; nothing a program that uses it can free, so its
// leak reports are left out. Without the sanitizer nothing calls this.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libjack.so\n";
}
