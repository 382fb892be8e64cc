#include "RenderBatch.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/midi/MidiSong.h"
#include "platform/sound/CaptureSaver.h"

namespace sonabar::render {

namespace {

constexpr std::chrono::milliseconds kLookEvery{200};

// Saves a worker's recorded songs one after another on a thread of its own, so that the worker's next song plays
// while the last one is written (and flushed to the disk).
class Saver {
public:
    using Done = std::function<void(std::size_t, RenderResult)>;

    Saver(Done done, std::function<bool()> stopped)
        : done_(std::move(done)), stopped_(std::move(stopped)), thread_([this] { run(); }) {}

    // Saves what it was given (unless stopped meanwhile), then ends.
    ~Saver() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Waits while the song before is still being saved: one save at a time.
    void save(std::size_t index, RecordedSong song) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !next_ && !saving_; });
        next_.emplace(index, std::move(song));
        changed_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return next_ || ending_; });
            if (!next_) {
                return;
            }
            auto [index, song] = std::move(*next_);
            next_.reset();
            saving_ = true;
            lock.unlock();
            if (stopped_()) {
                RenderResult result;
                result.stopped = true;
                RecordedSong{std::move(song)};  // the recording goes unsaved, with its service
                done_(index, std::move(result));
            } else {
                RenderResult result = saveSong(std::move(song));
                // A save given up at the stop is no failure: its file is gone, as for a song not begun.
                result.stopped = !result.ok && stopped_();
                done_(index, std::move(result));
            }
            lock.lock();
            saving_ = false;
            changed_.notify_all();
        }
    }

    Done done_;
    std::function<bool()> stopped_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<std::size_t, RecordedSong>> next_;
    bool saving_ = false;
    bool ending_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

int processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

BatchReport renderBatch(const std::vector<SongTask>& tasks, int jobs, bool force,
                        const std::function<void(const SongTask&, const RenderResult&)>& finished,
                        const std::function<void(const BatchProgress&)>& look, const sound::Level& level,
                        const PortRecording* through, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    BatchReport report;

    // The songs' lengths, for the time left; a song that cannot be read counts as none.
    std::vector<std::uint64_t> songMs(tasks.size(), 0);
    std::uint64_t totalMs = 0;
    if (look) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (tasks[i].error.empty()) {
                const midi::MidiReadResult read = midi::readMidiFile(tasks[i].song);
                songMs[i] = read.error == midi::MidiError::None ? std::uint64_t(read.song.lengthMicros / 1000) : 0;
                totalMs += songMs[i];
            }
        }
    }

    struct Slot {
        std::size_t task = 0;
        bool busy = false;
        RenderProgress progress;
        std::shared_ptr<sound::SoundCard> card;  // the virtual card its songs play on, made by the first
    };
    // One synth on one port plays one song at a time.
    if (through != nullptr) {
        jobs = 1;
    }
    const std::size_t workers = std::min<std::size_t>(std::max(1, jobs), std::max<std::size_t>(1, tasks.size()));
    std::vector<Slot> slots(workers);
    std::mutex mutex;
    std::condition_variable wake;
    std::size_t next = 0;
    std::size_t working = workers;  // workers still running
    auto stopping = [&] {
        return (stop != nullptr && stop->load()) ||
               (through != nullptr && through->cancel != nullptr && through->cancel->load());
    };
    std::deque<std::pair<std::size_t, RenderResult>> ended;  // waiting to be reported on the calling thread

    auto hand = [&](std::size_t index, RenderResult result) {
        {
            std::lock_guard lock(mutex);
            ended.emplace_back(index, std::move(result));
        }
        wake.notify_one();
    };
    // A song a worker has taken from the list, opened on its card ahead of its turn unless it goes through a port.
    struct Taken {
        std::size_t index = 0;
        std::optional<OpenedSong> opened;
    };
    auto take = [&](Slot& slot) -> std::optional<Taken> {
        Taken taken;
        {
            std::lock_guard lock(mutex);
            if (next == tasks.size() || stopping()) {
                return std::nullopt;
            }
            taken.index = next++;
        }
        const SongTask& task = tasks[taken.index];
        if (task.error.empty() && through == nullptr) {
            taken.opened = openSong(task.song, task.output, force, level, &slot.card);
        }
        return taken;
    };
    auto songs = [&](Slot& slot) {
        std::optional<Saver> saver;  // for songs on the virtual card
        std::optional<Taken> upcoming = take(slot);
        while (upcoming) {
            Taken current = std::move(*upcoming);
            upcoming.reset();
            bool tookNext = false;
            // The next song opens while this one plays: the card goes on to it as soon as this one has ended.
            auto takeNext = [&] {
                upcoming = take(slot);
                tookNext = true;
            };
            {
                std::lock_guard lock(mutex);
                slot.task = current.index;
                slot.progress.positionMs = 0;
                slot.progress.lengthMs = 0;
                slot.busy = true;
            }
            const SongTask& task = tasks[current.index];
            RenderResult result;
            std::optional<RecordedSong> recorded;
            if (!task.error.empty()) {
                result.error = task.error;
            } else if (through != nullptr && stopping()) {
                result.stopped = true;
            } else if (through != nullptr) {
                result = renderSong(task.song, task.output, force, &slot.progress, level, through);
                result.stopped = result.stopped || (!result.ok && !result.skipped && stopping());
            } else {
                recorded = recordSong(std::move(*current.opened), &slot.progress, takeNext, stop);
            }
            {
                std::lock_guard lock(mutex);
                slot.busy = false;
            }
            if (!tookNext) {
                takeNext();
            }
            if (recorded && recorded->service) {
                if (!saver) {
                    saver.emplace(hand, stopping);
                }
                saver->save(current.index, std::move(*recorded));
            } else {
                hand(current.index, recorded ? std::move(recorded->result) : std::move(result));
            }
        }
    };
    auto work = [&](Slot& slot) {
        songs(slot);  // and its saver has saved or dropped what it was given
        {
            std::lock_guard lock(mutex);
            --working;
        }
        wake.notify_one();
    };
    std::vector<std::thread> threads;
    for (Slot& slot : slots) {
        threads.emplace_back(work, std::ref(slot));
    }

    std::uint64_t doneMs = 0;
    std::size_t done = 0;
    std::unique_lock lock(mutex);
    // Until every worker has ended: all songs done, or the batch stopped.
    bool savesAbandoned = false;
    while (working > 0 || !ended.empty()) {
        wake.wait_for(lock, kLookEvery, [&] { return !ended.empty() || working == 0; });
        if (!savesAbandoned && stopping()) {
            sound::abandonSaves();  // a save under way ends at its next chunk, its file removed
            savesAbandoned = true;
        }
        while (!ended.empty()) {
            auto [index, result] = std::move(ended.front());
            ended.pop_front();
            ++done;
            doneMs += songMs[index];
            if (result.stopped) {
                continue;  // counted below with the songs not begun
            }
            if (result.ok) {
                ++report.rendered;
                report.soundMs += result.lengthMs;
            } else if (result.skipped) {
                ++report.skipped;
            } else {
                ++report.failed;
            }
            lock.unlock();
            finished(tasks[index], result);
            lock.lock();
        }
        if (look && done < tasks.size() && !stopping()) {
            BatchProgress progress;
            progress.done = done;
            progress.total = tasks.size();
            std::uint64_t runningMs = 0;
            for (const Slot& slot : slots) {
                if (slot.busy) {
                    const std::uint32_t length = slot.progress.lengthMs.load(std::memory_order_relaxed);
                    const std::uint32_t position =
                        std::min(length, slot.progress.positionMs.load(std::memory_order_relaxed));
                    progress.percents.push_back(length > 0 ? int(std::uint64_t(position) * 100 / length) : 0);
                    runningMs += position;
                }
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const std::uint64_t soFar = doneMs + runningMs;
            if (soFar > 0 && totalMs >= soFar) {
                progress.secondsLeft = elapsed * double(totalMs - soFar) / double(soFar);
            }
            lock.unlock();
            look(progress);
            lock.lock();
        }
    }
    lock.unlock();
    for (std::thread& thread : threads) {
        thread.join();
    }
    report.stopped = tasks.size() - report.rendered - report.skipped - report.failed;
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

}  // namespace sonabar::render
