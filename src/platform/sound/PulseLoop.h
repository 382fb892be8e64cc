// One connection to the sound server: a threaded main loop with its contexts, its lock held by scope, its waits,
// and tasks handed to its thread without taking its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The server library's own types, known here by name only: its headers stay in the card's sources.
struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_io_event;
struct pa_mainloop_api;

namespace sonabar::sound {

class PulseLoop {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit PulseLoop(const char* name);
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    // Makes `contexts` connections to the user's server (PULSE_SERVER or their own; never one started for us) and
    // starts the loop's thread; then waits until all are ready. `gone` runs on the loop's thread when one fails
    // after that (the server went away).
    bool connect(int contexts, Deadline deadline, std::function<void()> gone, std::string& error);
    pa_context* context(int which = 0) const { return contexts_[static_cast<std::size_t>(which)]; }
    pa_mainloop_api* api() const;

    // Holds the loop's lock: the loop's thread is then out of its callbacks, and the server library may be called.
    class Lock {
    public:
        explicit Lock(PulseLoop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // From the loop's thread: wakes the waits.
    void signal();
    // Waits, without the loop's lock, until `done` (checked with the lock held) is true or the deadline passes.
    bool waitUntil(Deadline deadline, const std::function<bool()>& done);
    // As waitUntil(), with `done` checked without the lock: for what the loop's thread publishes as atomics.
    bool waitFor(Deadline deadline, const std::function<bool()>& done);

    // Runs `task` on the loop's thread (with its lock held, as callbacks run) as soon as it is free: the caller
    // never takes the loop's lock. Tasks run in the order they came. False once the loop is closed: it never runs.
    bool post(std::function<void()> task);
    // As post(), and returns once the task has run (at once when called on the loop's thread).
    void run(std::function<void()> task);

    // Runs `closing` with the lock held, disconnects and ends the loop's thread: no callback runs after it.
    void close(const std::function<void()>& closing);

    // Pauses (or resumes) a stream that is ready; drops what it holds.
    static void cork(pa_stream* stream, bool pause);
    static void flush(pa_stream* stream);
    // Disconnects a stream whose callbacks are cleared and lets it go.
    static void release(pa_stream* stream);

    using StreamChanged = void (*)(pa_stream* stream, void* data);
    using StreamReadable = void (*)(pa_stream* stream, std::size_t bytes, void* data);
    // A record stream in the card's format on `source`, of the one sink input `stream` only when that is given,
    // paused when asked, calling `changed` and `readable` with `data`; null when the server refuses it. A chosen
    // output, source or program is recorded or nothing: the server must not move it elsewhere when that goes away.
    static pa_stream* openRecord(pa_context* context, const std::string& source, std::uint32_t stream, bool paused,
                                 StreamChanged changed, StreamReadable readable, void* data);

private:
    static void onContextState(pa_context* context, void* self);
    void runPosted();
    void closePosted();

    const char* name_;
    pa_threaded_mainloop* loop_ = nullptr;
    std::vector<pa_context*> contexts_;
    std::function<void()> gone_;
    bool watching_ = false;  // whether a failing context is reported to `gone_` (loop's lock)

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::uint64_t wakeCount_ = 0;

    pa_io_event* postedEvent_ = nullptr;
    std::mutex tasksMutex_;
    int posted_ = -1;  // an eventfd that wakes the loop for posted tasks (tasksMutex_)
    std::vector<std::function<void()>> tasks_;
};

}  // namespace sonabar::sound
