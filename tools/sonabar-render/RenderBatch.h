// Renders a list of songs, several at once, each worker on a card of its own, each song with its own synthesizer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RenderJob.h"
#include "SongList.h"

namespace sonabar::render {

// A look at a batch while it runs.
struct BatchProgress {
    std::size_t done = 0;  // songs finished: rendered, skipped or failed
    std::size_t total = 0;
    std::vector<int> percents;  // of the songs rendering now
    double secondsLeft = -1;    // estimated from the songs' lengths; negative while nothing is known yet
};

struct BatchReport {
    std::size_t rendered = 0;
    std::size_t skipped = 0;  // their output existed and was kept
    std::size_t failed = 0;
    std::size_t stopped = 0;    // not finished: cut short or not begun when the batch was stopped
    std::uint64_t soundMs = 0;  // length of all files written
    double seconds = 0;         // wall time of the whole batch
};

// Renders every task with `jobs` songs at a time. `finished` is called for each song as it ends, in the order they
// end; `look` about five times a second while songs render. Both run on the calling thread, one at a time. Every
// song is saved at `level`. With `through`, the songs play one after another on its port (see renderSong()), and
// its cancel stops the batch as `stop` does.
// Once `stop` is set, no further song begins, the songs that play end within a few milliseconds and none of them is
// saved; the saves under way are given up within a fraction of a second, their files removed (see
// sound::abandonSaves(), which this calls: no save of the process completes after). `finished` hears of the songs
// finished only: rendered, skipped or failed. Every song recorded and not saved has gone with its service by the time
// this returns.
BatchReport renderBatch(const std::vector<SongTask>& tasks, int jobs, bool force,
                        const std::function<void(const SongTask&, const RenderResult&)>& finished,
                        const std::function<void(const BatchProgress&)>& look = {}, const sound::Level& level = {},
                        const PortRecording* through = nullptr, const std::atomic<bool>* stop = nullptr);

// The processors this process may run on.
int processorCount();

}  // namespace sonabar::render
