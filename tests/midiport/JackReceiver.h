// A JACK MIDI input of the test's own, standing in for a synthesizer: it notes every message it receives with its
// frame on the JACK server's clock, so that a test measures times where the synth would hear them.
#pragma once

#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sonabar::test {

struct Received {
    std::uint32_t frame = 0;  // on the server's clock
    std::uint32_t size = 0;
    std::array<std::uint8_t, 16> bytes{};  // the first 16 bytes of the message
};

class JackReceiver {
public:
    // Registers client `client` with MIDI input `port`; open() tells whether that worked.
    JackReceiver(const std::string& client, const std::string& port = "midi_in") {
        jack_status_t status{};
        client_ = jack_client_open(client.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr) {
            return;
        }
        in_ = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackReceiver::process, this);
        jack_set_xrun_callback(client_, &JackReceiver::xrun, this);
        if (in_ == nullptr || jack_activate(client_) != 0) {
            close();
            return;
        }
        rate_ = jack_get_sample_rate(client_);
        name_ = jack_port_name(in_);
    }
    ~JackReceiver() { close(); }

    bool open() const { return client_ != nullptr; }
    // The input's full name, "client:port".
    const std::string& name() const { return name_; }
    double rate() const { return rate_; }

    // Ends the client, as a synth program that quits does.
    void close() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            if (in_ != nullptr) {
                jack_port_unregister(client_, in_);
                in_ = nullptr;
            }
            jack_client_close(client_);
            client_ = nullptr;
        }
    }

    // Cycles the server missed since the receiver started: messages of a missed cycle can be lost or late.
    int xruns() const { return xruns_.load(); }

    // What came in so far.
    std::vector<Received> received() const {
        const std::size_t n = std::min(count_.load(std::memory_order_acquire), events_.size());
        return std::vector<Received>(events_.begin(), events_.begin() + std::ptrdiff_t(n));
    }

    // Waits up to `limit` for `done(received())` to hold.
    template <typename Done>
    bool waitFor(Done done, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(received())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done(received());
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* r = static_cast<JackReceiver*>(self);
        void* buffer = jack_port_get_buffer(r->in_, frames);
        const jack_nframes_t cycle = jack_last_frame_time(r->client_);
        const std::uint32_t n = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < n; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) {
                continue;
            }
            const std::size_t at = r->count_.load(std::memory_order_relaxed);
            if (at >= r->events_.size()) {
                return 0;
            }
            Received& e = r->events_[at];
            e.frame = cycle + event.time;
            e.size = std::uint32_t(event.size);
            std::memcpy(e.bytes.data(), event.buffer, std::min<std::size_t>(event.size, e.bytes.size()));
            r->count_.store(at + 1, std::memory_order_release);
        }
        return 0;
    }

    static int xrun(void* self) {
        static_cast<JackReceiver*>(self)->xruns_.fetch_add(1);
        return 0;
    }

    std::atomic<int> xruns_{0};
    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::string name_;
    double rate_ = 48000.0;
    std::vector<Received> events_ = std::vector<Received>(8192);
    std::atomic<std::size_t> count_{0};
};

// The file of the JACK library this process runs with: PipeWire's ("…/pipewire-0.3/jack/libjack.so.0") or another.
inline std::string loadedJackLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

}  // namespace sonabar::test

