// The capture spool: recorded frames kept in a WAVE file in the user's state folder instead of memory, readable by
// any audio program at any time, and kept after a crash or an unsaved close until the user decides. A recording
// without a song keeps the server's 16-bit samples as they came (a plain 16-bit WAVE file); a song's mix is kept as
// 32-bit floats, unclipped, in a WAVE float file. Either becomes RF64 past 4 GiB.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sound/Loudness.h"

namespace sonabar::sound {

class CaptureSpool {
public:
    // The folder of spools and kept recordings: $XDG_STATE_HOME/sonabar, else ~/.local/state/sonabar.
    static std::string folder();

    // Makes a new spool "capture-YYYYMMDD-HHMMSS-XXXXXX.wav" (its local start time) in folder(), which is made
    // owner-only if missing; the file is owner-only too. Returns nullptr and sets `error` on failure.
    static std::unique_ptr<CaptureSpool> create(std::string* error = nullptr);

    // A spool over a recording kept from an earlier run, to read and save it; nothing is written to it, and closing
    // it leaves the file as it is. Returns nullptr and sets `error` when the file is no 16-bit or float stereo WAVE
    // (or RF64) file at 44100 Hz.
    static std::unique_ptr<CaptureSpool> openKept(const std::string& path, std::string* error = nullptr);

    // Closes the file with its final header. A spool that holds nothing, whose frames were all saved, or that was
    // discarded, removes its file; any other stays as an unsaved recording.
    ~CaptureSpool();
    CaptureSpool(const CaptureSpool&) = delete;
    CaptureSpool& operator=(const CaptureSpool&) = delete;

    // Writes `count` stereo frames starting at frame `at`, over what is there, growing the spool as needed, and makes
    // the file's header valid again when half a second has passed since it last did. Called by one writer thread only,
    // while another thread may read. False when the file system refuses (disk full, file size limit).
    bool write(std::uint64_t at, const std::int16_t* frames, std::size_t count);
    // As above, for a song's mix: an empty spool becomes a float one first and keeps the frames unclipped. A spool
    // that already holds 16-bit frames takes them clipped to 16 bits.
    bool write(std::uint64_t at, const float* frames, std::size_t count);

    // Reads up to `count` frames from frame `at`; returns how many it read (fewer at the end). Float frames come
    // clipped to 16 bits, as the card plays them.
    std::size_t read(std::uint64_t at, std::int16_t* frames, std::size_t count) const;
    // As above, as floats of full scale 1.0: 16-bit frames exactly, float frames as they were spooled.
    std::size_t read(std::uint64_t at, float* frames, std::size_t count) const;

    // What the spool holds, measured as it was written, so that a save needs no pass of its own to measure it.
    struct Measure {
        std::uint64_t frames = 0;  // frames [0, frames) were measured
        LoudnessReading reading;   // their loudness and true peak, as held (a song's mix unclipped)
        // Samples among them that lie beyond 16 bits once rounded (a song's mix that the card plays clipped).
        std::uint64_t beyondSixteenBits = 0;
    };
    // The measure of the frames written so far, from the first on; false when there is none: a kept recording of
    // an earlier run, a spool that a take wrote over, left a hole in, or could not write whole.
    bool measured(Measure& measure) const;

    // Frames read from the spool so far (by read() and saves), for anyone who wants to know what a save cost.
    std::uint64_t framesRead() const { return framesRead_.load(std::memory_order_relaxed); }

    // The frames are floats (a song's mix), else 16-bit.
    bool holdsFloats() const { return floats_.load(std::memory_order_acquire); }

    // Frames held.
    std::uint64_t length() const { return length_.load(std::memory_order_acquire); }

    // True when the last write was refused (a full disk, the file size limit), until a write succeeds again.
    bool writeFailed() const { return writeFailed_.load(std::memory_order_acquire); }

    // Whether the disk has room for `bytes` more of the recording: they are set aside past its end, the file's
    // length staying what was recorded. False, with errno, when the disk is full or the file size limit is reached;
    // true on a file system that cannot set room aside (its writes tell).
    bool reserve(std::uint64_t bytes);

    // Everything held has been saved elsewhere: the file goes when the spool closes, unless more is written first.
    void markSaved() { saved_.store(true, std::memory_order_release); }

    // The recording is not wanted (closed without keeping it): the file goes when the spool closes.
    void discard() { discarded_.store(true, std::memory_order_release); }

    const std::string& path() const { return path_; }

private:
    struct Sound;
    CaptureSpool(int fd, std::string path, bool kept);
    bool updateHeader();
    bool becomeFloat();
    bool writeFrames(std::uint64_t at, const void* frames, std::size_t count, bool floats);
    bool writeSixteenBit(std::uint64_t at, const std::int16_t* frames, std::size_t count);
    std::size_t readBytes(std::uint64_t at, char* bytes, std::size_t count) const;
    std::size_t frameBytes() const;
    void measure(std::uint64_t at, const std::int16_t* frames, std::size_t count);
    void measure(std::uint64_t at, const float* frames, std::size_t count);
    bool measuring(std::uint64_t at);
    void stopMeasuring();

    int fd_;
    std::string path_;
    bool kept_;
    std::unique_ptr<Sound> sound_;
    std::uint64_t dataOffset_ = 0;
    std::uint64_t writeAt_ = 0;  // writer thread: the frame libsndfile writes next (float spools)
    bool writable_ = false;      // writer thread: a spool of this run with a valid header
    std::chrono::steady_clock::time_point headerMadeAt_{};
    std::atomic<std::uint64_t> length_{0};
    std::atomic<bool> writeFailed_{false};
    std::atomic<bool> saved_{false};
    std::atomic<bool> discarded_{false};
    std::atomic<bool> floats_{false};
    std::unique_ptr<float[]> converted_;  // writer thread: frames on their way to the other sample format
    mutable std::atomic<std::uint64_t> framesRead_{0};
    // Written by the writer thread, taken whole by a save.
    mutable std::mutex measureMutex_;
    std::unique_ptr<LoudnessMeter> meter_;  // null: nothing measured (a kept spool, or a measure given up)
    std::unique_ptr<float[]> measured_;     // frames on their way to the meter
    std::uint64_t measuredFrames_ = 0;
    std::uint64_t beyondSixteenBits_ = 0;
};

}  // namespace sonabar::sound
