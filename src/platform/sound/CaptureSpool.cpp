#include "platform/sound/CaptureSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

std::unique_ptr<CaptureSpool> CaptureSpool::create(std::string* error) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = (folder != nullptr && *folder != '\0') ? folder : "/tmp";
    pattern += "/sonabar-capture-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file with owner-only rights.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) {
            *error = std::string("cannot create a temporary file in ") + pattern + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    unlink(name.data());
    return std::unique_ptr<CaptureSpool>(new CaptureSpool(fd));
}

CaptureSpool::CaptureSpool(int fd) : fd_(fd) {}

CaptureSpool::~CaptureSpool() { close(fd_); }

bool CaptureSpool::write(std::uint64_t at, const std::int16_t* frames, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(frames);
    std::size_t left = count * kBlockAlign;
    off_t offset = static_cast<off_t>(at * kBlockAlign);
    while (left > 0) {
        const ssize_t written = pwrite(fd_, bytes, left, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            writeFailed_.store(true, std::memory_order_release);
            return false;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
        offset += written;
    }
    writeFailed_.store(false, std::memory_order_release);
    const std::uint64_t end = at + count;
    std::uint64_t held = length_.load(std::memory_order_relaxed);
    while (end > held && !length_.compare_exchange_weak(held, end, std::memory_order_release)) {
    }
    return true;
}

std::size_t CaptureSpool::read(std::uint64_t at, std::int16_t* frames, std::size_t count) const {
    const std::uint64_t held = length();
    if (at >= held) {
        return 0;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, held - at));
    auto* bytes = reinterpret_cast<char*>(frames);
    std::size_t left = count * kBlockAlign;
    off_t offset = static_cast<off_t>(at * kBlockAlign);
    while (left > 0) {
        const ssize_t got = pread(fd_, bytes, left, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes += got;
        left -= static_cast<std::size_t>(got);
        offset += got;
    }
    return count - left / kBlockAlign;
}

}  // namespace sonabar::sound
