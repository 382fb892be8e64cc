#include "RenderBatch.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/midi/MidiSong.h"

namespace sonabar::render {

namespace {

constexpr std::chrono::milliseconds kLookEvery{200};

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
                        const PortRecording* through) {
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
    std::deque<std::pair<std::size_t, RenderResult>> ended;  // waiting to be reported on the calling thread

    auto work = [&](Slot& slot) {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (next == tasks.size()) {
                    return;
                }
                index = next++;
                slot.task = index;
                slot.progress.positionMs = 0;
                slot.progress.lengthMs = 0;
                slot.busy = true;
            }
            const SongTask& task = tasks[index];
            RenderResult result;
            if (!task.error.empty()) {
                result.error = task.error;
            } else if (through != nullptr && through->cancel != nullptr && through->cancel->load()) {
                result.error = "not recorded: the queue was stopped";
            } else {
                result = renderSong(task.song, task.output, force, &slot.progress, level, through, &slot.card);
            }
            {
                std::lock_guard lock(mutex);
                slot.busy = false;
                ended.emplace_back(index, std::move(result));
            }
            wake.notify_one();
        }
    };
    std::vector<std::thread> threads;
    for (Slot& slot : slots) {
        threads.emplace_back(work, std::ref(slot));
    }

    std::uint64_t doneMs = 0;
    std::size_t done = 0;
    std::unique_lock lock(mutex);
    while (done < tasks.size()) {
        wake.wait_for(lock, kLookEvery, [&] { return !ended.empty(); });
        while (!ended.empty()) {
            auto [index, result] = std::move(ended.front());
            ended.pop_front();
            ++done;
            doneMs += songMs[index];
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
        if (look && done < tasks.size()) {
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
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return report;
}

}  // namespace sonabar::render
