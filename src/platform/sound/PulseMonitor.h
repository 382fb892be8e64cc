// The card's monitor: the record stream of the chosen source, or a program's streams each alone on one timeline,
// into the captures; its watchdog puts silence in where the server has nothing to send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound/ProgramTimeline.h"
#include "platform/sound/ServerSurvey.h"

struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace sonabar::sound {

class Mixer;
class PulseLoop;

// Lives on the audio loop: every call but latencyUs() with that loop's lock held, or on its thread.
class PulseMonitor {
public:
    // What the monitor tells the card, on the loop's thread: the recorded source went away; a program's stream
    // closed, so that what the program plays now is looked at; a stream's state changed.
    struct Events {
        std::function<void(const std::string& source)> sourceGone;
        std::function<void()> streamClosed;
        std::function<void()> changed;
    };

    // Streams of a source go on the loop's first connection; a program's streams each alone on its second: a server
    // that also takes the card's playback on the same connection was seen to hold one of several such captures back
    // for seconds. Frame 0 of the program's timeline was audible at `epochUs`.
    PulseMonitor(PulseLoop& loop, std::int64_t epochUs, Events events);
    ~PulseMonitor();
    PulseMonitor(const PulseMonitor&) = delete;
    PulseMonitor& operator=(const PulseMonitor&) = delete;

    // Connects the first record stream, to `source`, paused; settled() and ready() as for the playback.
    bool open(const std::string& source);
    bool settled() const;
    bool ready(std::string& error);
    void close();

    void attach(Mixer* mixer) { mixer_ = mixer; }
    // Records (a capture wants the monitor) or pauses.
    void run(bool on);
    // Records what `target` names, keeping the streams it already records of it; nothing while it names nothing.
    void follow(const RecordTarget& target);

    // How long before its delivery the oldest frame of the latest delivery was audible; from any thread.
    std::int64_t latencyUs() const { return latencyUs_.load(std::memory_order_relaxed); }
    // For tests, from any thread: the loop's thread stops for `us` right after its next read of what the server
    // recorded (see PulseCard::pauseNextRead).
    void pauseNextRead(std::int64_t us) { readPauseUs_.store(us); }

private:
    // One stream of the chosen program, recorded alone.
    struct Tap {
        PulseMonitor* monitor = nullptr;
        std::uint32_t stream = ServerFacts::kNone;
        std::string source;
        pa_stream* record = nullptr;
        std::int64_t writeIndex = -1;  // at the server, as its last timing report gave it
        bool idleAtServer = false;     // that report had nothing written to it that was not read
    };
    // The timeline's mix goes to the captures.
    struct ToMixer : ProgramTimeline::Out {
        PulseMonitor* monitor = nullptr;
        void chunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) override;
    };

    pa_stream* newRecord(pa_context* context, const std::string& source, std::uint32_t stream, void* data);
    void openRecord(const std::string& source, std::uint32_t stream);
    void closeRecord();
    void setTaps(const std::vector<std::pair<std::uint32_t, std::string>>& wanted);
    void closeTap(Tap* tap);
    void closeTaps();
    bool taking() const { return running_ && mixer_ != nullptr; }
    std::int64_t unreadAge(pa_stream* stream);
    void readRecord(pa_stream* stream);
    void readTap(Tap& tap, pa_stream* stream);
    void checkStall();
    bool nothingToSend() const;
    bool lookedAt(std::int64_t nowUs);
    void pauseIfAsked();
    void restartWatchdog();

    static void onRecordState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onTapState(pa_stream* stream, void* data);
    static void onTapRead(pa_stream* stream, std::size_t bytes, void* data);
    static void onTiming(pa_stream* stream, int success, void* self);
    static void onWatchdog(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

    pa_mainloop_api* api_;
    pa_context* context_;
    pa_context* programContext_;
    Events events_;
    Mixer* mixer_ = nullptr;
    pa_stream* record_ = nullptr;
    pa_time_event* watchdog_ = nullptr;
    std::string source_;  // what the record stream is connected to; empty while none is
    std::uint32_t stream_ = ServerFacts::kNone;  // the program's stream recorded alone on it, if any
    bool running_ = false;
    std::int64_t lastLookUs_ = 0;  // when the loop's thread last looked at what it records
    // The record stream has sent nothing since it was opened or set running (a monitor waking up), and whether the
    // server, asked since, had nothing written to it that was not read.
    bool recordFresh_ = false;
    bool recordIdleAtServer_ = false;
    std::vector<std::uint32_t> paused_;  // the program's streams the last look found paused
    std::vector<std::unique_ptr<Tap>> taps_;
    ProgramTimeline timeline_;
    ToMixer toMixer_;
    std::atomic<std::int64_t> latencyUs_{0};
    std::atomic<std::int64_t> readPauseUs_{0};
};

}  // namespace sonabar::sound
