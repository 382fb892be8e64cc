// The capture spool: recorded frames kept in a private, nameless temporary file instead of memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sonabar::sound {

class CaptureSpool {
public:
    // Makes the spool file in $TMPDIR (else /tmp), readable only by its owner, and removes its name at once, so the
    // file goes away with the spool and even when the process dies. Returns nullptr and sets `error` on failure.
    static std::unique_ptr<CaptureSpool> create(std::string* error = nullptr);

    ~CaptureSpool();
    CaptureSpool(const CaptureSpool&) = delete;
    CaptureSpool& operator=(const CaptureSpool&) = delete;

    // Writes `count` stereo frames starting at frame `at`, over what is there, growing the spool as needed.
    // Safe on the audio thread while another thread reads. False when the file system refuses (disk full).
    bool write(std::uint64_t at, const std::int16_t* frames, std::size_t count);

    // Reads up to `count` frames from frame `at`; returns how many it read (fewer at the end).
    std::size_t read(std::uint64_t at, std::int16_t* frames, std::size_t count) const;

    // Frames held.
    std::uint64_t length() const { return length_.load(std::memory_order_acquire); }

    // True when the last write was refused (a full disk, the file size limit), until a write succeeds again.
    bool writeFailed() const { return writeFailed_.load(std::memory_order_acquire); }

private:
    explicit CaptureSpool(int fd);
    int fd_;
    std::atomic<std::uint64_t> length_{0};
    std::atomic<bool> writeFailed_{false};
};

}  // namespace sonabar::sound
