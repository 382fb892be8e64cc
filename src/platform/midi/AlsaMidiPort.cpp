// ALSA sequencer output: a client of its own with one port connected to the synth's, and a queue of its own that
// sends each message at its real time.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/midi/MidiBackends.h"

namespace sonabar::midi {

namespace {

// ALSA's own messages (no sequencer device, say) would end up in the output of the shell and the renderer.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// Installs the silencing error handler once per process, since the static initializer runs only on
// the first call. It then opens the "default" sequencer for output only. It returns null when that
// fails; otherwise the caller owns the handle and must close it.
snd_seq_t* openSequencer() {
    static const bool silenced = [] {
        snd_lib_error_set_handler(&quiet);
        return true;
    }();
    (void)silenced;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
        return nullptr;
    }
    snd_seq_set_client_name(seq, "Sonabar");
    return seq;
}

// A target must accept writes and subscriptions to writes, because `snd_seq_connect_to` subscribes
// our port to it.
constexpr unsigned kWantedCaps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

// Each port that takes MIDI, with its "client name:port name" and address.
template <typename Visit>
void eachPort(snd_seq_t* seq, Visit visit) {
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // A client id of -1 makes `snd_seq_query_next_client` begin at the first client.
    snd_seq_client_info_set_client(client, -1);
    const int self = snd_seq_client_id(seq);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        // Skipping the system client and our own client keeps the announce and timer ports, and
        // our own "MIDI out", out of the list.
        if (id == SND_SEQ_CLIENT_SYSTEM || id == self) {
            continue;
        }
        snd_seq_port_info_set_client(port, id);
        // A port number of -1 restarts the port walk at the first port of this client.
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            const unsigned caps = snd_seq_port_info_get_capability(port);
            const unsigned type = snd_seq_port_info_get_type(port);
            // Ports marked not for export, or that are not generic MIDI, are passed over even when
            // they are writable.
            if ((caps & kWantedCaps) != kWantedCaps || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 ||
                (type & SND_SEQ_PORT_TYPE_MIDI_GENERIC) == 0) {
                continue;
            }
            // The address narrows both ids to 8 bits; ALSA client and port numbers fit in that
            // range.
            visit(std::string(snd_seq_client_info_get_name(client)) + ":" + snd_seq_port_info_get_name(port),
                  snd_seq_addr_t{std::uint8_t(id), std::uint8_t(snd_seq_port_info_get_port(port))});
        }
    }
}

// Encodes `message` into events, handing each to `use`.
template <typename Use>
void encode(std::span<const std::uint8_t> message, Use use) {
    snd_midi_event_t* encoder = nullptr;
    // The buffer is at least 16 bytes and grows to the message size, so a long sysex can be held
    // whole. If allocation fails, `use` is never called.
    if (snd_midi_event_new(std::max<std::size_t>(message.size(), 16), &encoder) < 0) {
        return;
    }
    snd_midi_event_no_status(encoder, 1);  // every message carries its own status byte
    std::size_t done = 0;
    while (done < message.size()) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        // The encoder takes bytes as far as one event needs and reports how many it used. Its
        // event stays SND_SEQ_EVENT_NONE until a message is complete, so a note-on's 3 bytes yield
        // one event.
        const long used = snd_midi_event_encode(encoder, message.data() + done, long(message.size() - done), &event);
        // A count of zero or less stops the walk; any bytes left are not encoded.
        if (used <= 0) {
            break;
        }
        done += std::size_t(used);
        if (event.type != SND_SEQ_EVENT_NONE) {
            use(event);
        }
    }
    snd_midi_event_free(encoder);
}

// Owns `seq_` from construction on, and its destructor closes it. `start` must succeed before the
// port is used.
class AlsaPort final : public MidiPort {
public:
    AlsaPort(snd_seq_t* seq, std::string name, snd_seq_addr_t target)
        : seq_(seq), name_(std::move(name)), target_(target) {}

    ~AlsaPort() override {
        // The queue is freed only if `start` got as far as allocating one.
        if (queue_ >= 0) {
            snd_seq_free_queue(seq_, queue_);
        }
        snd_seq_close(seq_);
    }

    // Any failure (port, queue or connection) gives one message and false. The handle stays owned,
    // so destroying the object releases what was made.
    bool start(std::string& error) {
        port_ = snd_seq_create_simple_port(seq_, "MIDI out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        queue_ = snd_seq_alloc_named_queue(seq_, "Sonabar");
        if (port_ < 0 || queue_ < 0 || snd_seq_connect_to(seq_, port_, target_.client, target_.port) < 0) {
            error = "The MIDI output \"" + name_ + "\" cannot be connected to.";
            return false;
        }
        // A 256 KiB output buffer lets bursts and large sysex be queued before each drain.
        snd_seq_set_output_buffer_size(seq_, 256 * 1024);
        startClock();
        return true;
    }

    const std::string& name() const override { return name_; }

    void startClock() override {
        // Queued events are dropped first so events timed against the old clock do not fire right
        // after the restart.
        dropQueued();
        snd_seq_stop_queue(seq_, queue_, nullptr);
        // A started queue counts from 0 again.
        snd_seq_start_queue(seq_, queue_, nullptr);
        // Draining pushes the stop and start requests to the sequencer now rather than with the
        // next send.
        snd_seq_drain_output(seq_);
    }

    // Queue time in microseconds: 2 s plus 500000000 ns gives 2500000. It is 0 when the status
    // cannot be read.
    std::int64_t nowUs() const override {
        snd_seq_queue_status_t* status = nullptr;
        snd_seq_queue_status_alloca(&status);
        if (snd_seq_get_queue_status(seq_, queue_, status) < 0) {
            return 0;
        }
        const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
        return std::int64_t(t->tv_sec) * 1000000 + t->tv_nsec / 1000;
    }

    // Sends are scheduled 10 ms ahead of the clock.
    std::int64_t leadUs() const override { return 10000; }

    bool send(std::span<const std::uint8_t> message, std::int64_t atUs) override {
        if (!connected()) {
            return false;
        }
        bool sent = true;
        encode(message, [&](snd_seq_event_t& event) {
            snd_seq_ev_set_source(&event, port_);
            snd_seq_ev_set_subs(&event);
            snd_seq_real_time_t time{};
            // Negative times clamp to the queue's start. For example, 1250000 µs becomes tv_sec 1
            // and tv_nsec 250000000.
            const std::int64_t at = std::max<std::int64_t>(atUs, 0);
            time.tv_sec = unsigned(at / 1000000);
            time.tv_nsec = unsigned(at % 1000000) * 1000;
            // The time is absolute on our own queue (the relative flag is 0), so it counts from
            // the last `startClock`.
            snd_seq_ev_schedule_real(&event, queue_, 0, &time);
            // One failed output makes the result false, but the remaining events are still queued.
            sent = sent && snd_seq_event_output(seq_, &event) >= 0;
        });
        // The queue delivers at the event's time, or at once when that has passed.
        lastSentUs_ = std::max(atUs, nowUs());
        // The result is false if the drain or any single output failed.
        return snd_seq_drain_output(seq_) >= 0 && sent;
    }

    std::int64_t lastSentUs() const override { return lastSentUs_; }

    void dropQueued() override {
        // Clears events still in the client's buffer. `snd_seq_remove_events` then clears those
        // already in the sequencer's queue. IGNORE_OFF spares note-off events, so sounding notes
        // still end.
        snd_seq_drop_output(seq_);
        snd_seq_remove_events_t* remove = nullptr;
        snd_seq_remove_events_alloca(&remove);
        snd_seq_remove_events_set_queue(remove, queue_);
        snd_seq_remove_events_set_condition(remove, SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_IGNORE_OFF);
        snd_seq_remove_events(seq_, remove);
    }

    // Drained means the queue holds no pending events; a failed status read counts as not drained.
    bool drained() const override {
        snd_seq_queue_status_t* status = nullptr;
        snd_seq_queue_status_alloca(&status);
        return snd_seq_get_queue_status(seq_, queue_, status) >= 0 && snd_seq_queue_status_get_events(status) == 0;
    }

    // This checks only that the target port still exists, not that our subscription to it is
    // intact.
    bool connected() const override {
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        return snd_seq_get_any_port_info(seq_, target_.client, target_.port, info) >= 0;
    }

private:
    // Stays 0 until the first `send`.
    std::int64_t lastSentUs_ = 0;
    snd_seq_t* seq_;
    std::string name_;
    snd_seq_addr_t target_;
    int port_ = -1;
    int queue_ = -1;
};

}  // namespace

// Uses a short-lived sequencer handle only for listing; the result is empty when no sequencer can
// be opened.
std::vector<std::string> alsaOutputs() {
    std::vector<std::string> names;
    if (snd_seq_t* seq = openSequencer()) {
        eachPort(seq, [&](const std::string& name, snd_seq_addr_t) { names.push_back(name); });
        snd_seq_close(seq);
    }
    return names;
}

std::unique_ptr<MidiPort> openAlsaOutput(const std::string& name, std::string& error) {
    snd_seq_t* seq = openSequencer();
    if (seq == nullptr) {
        error.clear();  // no sequencer here: only "no such port" can be said
        return nullptr;
    }
    // The first listed port with that exact name wins.
    bool found = false;
    snd_seq_addr_t target{};
    eachPort(seq, [&](const std::string& listed, snd_seq_addr_t address) {
        if (!found && listed == name) {
            found = true;
            target = address;
        }
    });
    // Also "128:0", or a client's name as ALSA's own tools take it.
    if (!found && snd_seq_parse_address(seq, &target, name.c_str()) >= 0) {
        found = true;
    }
    // The handle is closed here because no port will take it over.
    if (!found) {
        snd_seq_close(seq);
        error.clear();
        return nullptr;
    }
    // From here the port owns `seq`. If `start` fails, the returned null destroys the port, which
    // frees the queue and closes the handle.
    auto port = std::make_unique<AlsaPort>(seq, name, target);
    if (!port->start(error)) {
        return nullptr;
    }
    return port;
}

// Runs the same encoder as `send` but only decodes. Each event keeps its type, note and control
// kinds fill their fields, and any other kind carries only the type.
std::vector<SequencerEvent> sequencerEvents(std::span<const std::uint8_t> message) {
    std::vector<SequencerEvent> events;
    encode(message, [&](const snd_seq_event_t& event) {
        SequencerEvent e;
        e.type = event.type;
        switch (event.type) {
            case SND_SEQ_EVENT_NOTEON:
            case SND_SEQ_EVENT_NOTEOFF:
            case SND_SEQ_EVENT_KEYPRESS:
                e.channel = event.data.note.channel;
                e.note = event.data.note.note;
                e.velocity = event.data.note.velocity;
                break;
            case SND_SEQ_EVENT_CONTROLLER:
            case SND_SEQ_EVENT_PGMCHANGE:
            case SND_SEQ_EVENT_CHANPRESS:
            case SND_SEQ_EVENT_PITCHBEND:
                e.channel = event.data.control.channel;
                e.param = int(event.data.control.param);
                e.value = event.data.control.value;
                break;
            case SND_SEQ_EVENT_SYSEX: {
                // Sysex bytes are copied inside the callback, while the encoder that `encode`
                // frees afterwards still exists.
                const auto* bytes = static_cast<const std::uint8_t*>(event.data.ext.ptr);
                e.sysex.assign(bytes, bytes + event.data.ext.len);
                break;
            }
            default:
                break;
        }
        events.push_back(std::move(e));
    });
    return events;
}

}  // namespace sonabar::midi
