// Synthesizers that were made for a song and never sounded, kept for the next song that opens with the same sound.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace sonabar::midi {

// Making a synthesizer costs thousands of allocations and megabytes cleared, and a song opened only to be looked at
// (its length, its tracks) or closed before it played never uses its synthesizer. One that never sounded is as new
// (no note, no effect has run in it), so the next song with the same sound may take it instead of a new one: it
// sounds exactly as in a synthesizer made for it. A synthesizer that sounded is never kept: FluidSynth 2.3 cannot
// put its voices and effects back as they were when it was made.
//
// `Synth` is what the caller makes and frees; the caller says which kept one fits and frees what is handed back.
template <typename Synth>
class SpareSynths {
public:
    explicit SpareSynths(std::size_t capacity) : capacity_(capacity) {}

    // The kept synthesizer, the most recently kept first, for which `fits` is true; empty when none fits.
    template <typename Fits>
    std::optional<Synth> take(Fits fits) {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (fits(*it)) {
                Synth synth = std::move(*it);
                kept_.erase(it);
                return synth;
            }
        }
        return std::nullopt;
    }

    // Keeps `synth`, which never sounded. When that makes one too many, the one kept longest comes back for the
    // caller to free (outside this lock: freeing a synthesizer takes a while).
    std::optional<Synth> keep(Synth synth) {
        std::lock_guard lock(mutex_);
        kept_.push_front(std::move(synth));
        if (kept_.size() <= capacity_) {
            return std::nullopt;
        }
        Synth oldest = std::move(kept_.back());
        kept_.pop_back();
        return oldest;
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<Synth> kept_;
};

}  // namespace sonabar::midi
