/*
 * Runs a sound server threaded main loop with one or more contexts, and lets other threads hand it
 * work. connect() creates the loop and an eventfd watched by that loop; post() queues a task and
 * writes the eventfd, and runPosted() then runs the queue on the loop's thread. Waits are driven
 * by a counter that signal() bumps on each context state change and each finished run() task.
 * close() tears down the contexts under the lock, stops the thread, and only then closes the
 * eventfd. The static helpers act on single streams.
 */
#include "platform/sound/PulseLoop.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sound/MonitorTiming.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

// Only the pointer is kept: the caller's string must outlive every context that connect() creates
// from it.
PulseLoop::PulseLoop(const char* name) : name_(name) {}

// close() also handles a loop that was never created, in which case it only closes the eventfd.
PulseLoop::~PulseLoop() { close([] {}); }

pa_mainloop_api* PulseLoop::api() const { return pa_threaded_mainloop_get_api(loop_); }

PulseLoop::Lock::Lock(PulseLoop& loop) : loop_(loop.loop_) { pa_threaded_mainloop_lock(loop_); }

PulseLoop::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

bool PulseLoop::connect(int contexts, Deadline deadline, std::function<void()> gone, std::string& error) {
    gone_ = std::move(gone);
    loop_ = pa_threaded_mainloop_new();
    {
        // Set under tasksMutex_ because post() reads posted_ under that mutex from other threads.
        std::lock_guard<std::mutex> hold(tasksMutex_);
        posted_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    // Returns without undoing anything: the destructor's close() frees whatever part was made.
    if (loop_ == nullptr || posted_ < 0) {
        error = "cannot create the sound server's event loop";
        return false;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // The event fires while the eventfd counter is nonzero; runPosted() reads it back to zero.
    postedEvent_ = api->io_new(
        api, posted_, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
            static_cast<PulseLoop*>(self)->runPosted();
        },
        this);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sonabar");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "sonabar");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    bool made = true;
    // Every context is attempted. Those that were made stay in contexts_, even when another fails,
    // so close() disconnects and unrefs them.
    for (int i = 0; i < contexts; ++i) {
        pa_context* context = pa_context_new_with_proplist(api, name_, props);
        made = made && context != nullptr;
        if (context != nullptr) {
            pa_context_set_state_callback(context, &PulseLoop::onContextState, this);
            contexts_.push_back(context);
        }
    }
    pa_proplist_free(props);
    if (!made) {
        error = "cannot create a sound server connection";
        return false;
    }
    // No autospawn: a program must not start a sound server behind the user's back.
    for (pa_context* context : contexts_) {
        // Called before the loop's thread starts, so no lock is needed yet.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = std::string("no sound server: ") + pa_strerror(pa_context_errno(context));
            return false;
        }
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        error = "cannot start the sound server's event loop";
        return false;
    }
    // True once each context is READY or has left the good states. A context that is still
    // connecting keeps the wait going, and onContextState's signal() rechecks it.
    const bool settled = waitUntil(deadline, [&] {
        for (pa_context* context : contexts_) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
                return false;
            }
        }
        return true;
    });
    Lock lock(*this);
    for (pa_context* context : contexts_) {
        if (pa_context_get_state(context) != PA_CONTEXT_READY) {
            // For example, one context FAILED gives settled true and "no sound server answers";
            // one still connecting at the deadline gives settled false.
            error = settled ? "no sound server answers" : "the sound server did not answer in time";
            return false;
        }
    }
    // Set only now, so failures during connect() go to `error`, not to `gone_`.
    watching_ = true;
    return true;
}

void PulseLoop::onContextState(pa_context* context, void* self) {
    auto* loop = static_cast<PulseLoop*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (loop->watching_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
        // Cleared before `gone_` runs, so a second failing context, or TERMINATED after FAILED, is
        // reported once.
        loop->watching_ = false;
        loop->gone_();
    }
    loop->signal();
}

void PulseLoop::signal() {
    {
        std::lock_guard<std::mutex> hold(wakeMutex_);
        // A counter, not a flag: waitFor() compares it with the value read before checking `done`,
        // so a signal between that check and the wait is not lost.
        ++wakeCount_;
    }
    wake_.notify_all();
}

bool PulseLoop::waitFor(Deadline deadline, const std::function<bool()>& done) {
    while (true) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> hold(wakeMutex_);
            seen = wakeCount_;
        }
        if (done()) {
            return true;
        }
        std::unique_lock<std::mutex> hold(wakeMutex_);
        // Example: seen is 5 and `done` is false; a signal makes the count 6 before the wait
        // starts, so the predicate holds at once and `done` is checked again. This returns false
        // only when no signal came by the deadline.
        if (!wake_.wait_until(hold, deadline, [&] { return wakeCount_ != seen; })) {
            return false;
        }
    }
}

bool PulseLoop::waitUntil(Deadline deadline, const std::function<bool()>& done) {
    return waitFor(deadline, [&] {
        // The lock is taken per check and dropped before waiting, so the loop's thread can run
        // callbacks meanwhile.
        Lock lock(*this);
        return done();
    });
}

bool PulseLoop::post(std::function<void()> task) {
    std::lock_guard<std::mutex> hold(tasksMutex_);
    // posted_ is -1 both before connect() and after close().
    if (posted_ < 0) {
        return false;  // closed: nothing runs any more
    }
    tasks_.push_back(std::move(task));
    const std::uint64_t one = 1;
    // Each write adds 1 to the eventfd counter. Several posts before the loop wakes merge into one
    // runPosted() that takes them all.
    [[maybe_unused]] const ssize_t written = write(posted_, &one, sizeof one);
    return true;
}

void PulseLoop::run(std::function<void()> task) {
    // On the loop's thread a posted task could never run while this waited, so it runs inline.
    if (loop_ != nullptr && pa_threaded_mainloop_in_thread(loop_) != 0) {
        task();
        return;
    }
    // Shared between this frame and the queued task, so either may end first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool posted = post([this, task = std::move(task), done] {
        task();
        done->store(true, std::memory_order_release);
        signal();
    });
    if (!posted) {
        return;
    }
    // The loop's thread takes its tasks as soon as it is scheduled: this waits no longer than a lock of the loop
    // would have, and without one.
    waitFor(std::chrono::steady_clock::now() + std::chrono::hours(24),
            [&] { return done->load(std::memory_order_acquire); });
}

void PulseLoop::runPosted() {
    // Swapped out under the mutex and run after it is released, so a task may itself call post().
    // Tasks posted meanwhile run on the next wake.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> hold(tasksMutex_);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(posted_, &count, sizeof count);
        tasks.swap(tasks_);
    }
    for (const std::function<void()>& task : tasks) {
        task();
    }
}

void PulseLoop::closePosted() {
    // Declared before the guard, so the dropped tasks are destroyed after the mutex is released.
    std::vector<std::function<void()>> dropped;
    std::lock_guard<std::mutex> hold(tasksMutex_);
    if (posted_ >= 0) {
        ::close(posted_);
        posted_ = -1;
    }
    dropped.swap(tasks_);
}

void PulseLoop::close(const std::function<void()>& closing) {
    if (loop_ == nullptr) {
        closePosted();
        return;
    }
    {
        Lock lock(*this);
        // Cleared, and the callbacks removed, before disconnecting, so the resulting state changes
        // reach no callback.
        watching_ = false;
        closing();
        for (pa_context* context : contexts_) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        contexts_.clear();
        if (postedEvent_ != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->io_free(postedEvent_);
            postedEvent_ = nullptr;
        }
    }
    // Stopped outside the lock, as the library requires; after this no callback runs.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    // The eventfd is closed last, once the thread is stopped, so runPosted() never reads a closed
    // descriptor. Later posts return false.
    closePosted();
}

void PulseLoop::cork(pa_stream* stream, bool pause) {
    // Streams still connecting, failed or null are left alone.
    if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) {
        return;
    }
    // The operation is unreffed at once: no completion is waited for.
    if (pa_operation* op = pa_stream_cork(stream, pause ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
}

void PulseLoop::flush(pa_stream* stream) {
    if (stream == nullptr || pa_stream_get_state(stream) != PA_STREAM_READY) {
        return;
    }
    if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
}

void PulseLoop::release(pa_stream* stream) {
    if (stream == nullptr) {
        return;
    }
    // Callbacks are cleared first, so disconnecting calls none of them with `data` that may
    // already be gone.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    // Only streams in a good state (creating or ready) are disconnected; failed or terminated ones
    // are just unreffed.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
}

pa_stream* PulseLoop::openRecord(pa_context* context, const std::string& source, std::uint32_t stream, bool paused,
                                 StreamChanged changed, StreamReadable readable, void* data) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_S16LE;
    format.rate = kSampleRate;
    format.channels = kChannels;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* record = pa_stream_new(context, "Sonabar capture", &format, &map);
    if (record == nullptr) {
        return nullptr;
    }
    pa_stream_set_state_callback(record, changed, data);
    pa_stream_set_read_callback(record, readable, data);
    // Without an index the whole source is recorded.
    if (stream != PA_INVALID_INDEX) {
        pa_stream_set_monitor_stream(record, stream);
    }
    // PA_STREAM_DONT_MOVE keeps the stream on its source; PA_STREAM_START_CORKED keeps it paused
    // until cork() resumes it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      (paused ? PA_STREAM_START_CORKED : 0));
    // Small fragments: the server's default (about two seconds) would make "record" start late.
    pa_buffer_attr rec{};
    // -1 leaves each of these sizes to the server.
    rec.maxlength = static_cast<std::uint32_t>(-1);
    rec.tlength = static_cast<std::uint32_t>(-1);
    rec.prebuf = static_cast<std::uint32_t>(-1);
    rec.minreq = static_cast<std::uint32_t>(-1);
    // Bytes are microseconds × rate × channels × 2 / 1,000,000 for S16LE.
    rec.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(MonitorTiming::kFragmentUs, &format));
    if (pa_stream_connect_record(record, source.c_str(), &rec, flags) < 0) {
        // A failed connect still leaves a stream object, which release() unrefs.
        release(record);
        return nullptr;
    }
    return record;
}

}  // namespace sonabar::sound
