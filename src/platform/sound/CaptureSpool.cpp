#include "platform/sound/CaptureSpool.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/sound/Samples.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

struct CaptureSpool::Sound {
    SNDFILE* file = nullptr;
};

namespace {

constexpr std::size_t kConvertFrames = 4096;

// A 16-bit spool's header: RIFF, a JUNK chunk that keeps room for RF64's ds64 chunk, fmt and data; its frames
// follow it. Python's wave module, libsndfile and every player read it as a plain WAVE file. Once its sizes no
// longer fit in 32 bits, the same bytes become an RF64 header, the JUNK chunk its ds64 chunk.
constexpr std::uint32_t kDs64Bytes = 28;
constexpr std::size_t kSixteenBitHeaderBytes = 12 + (8 + kDs64Bytes) + (8 + 16) + 8;

void put(unsigned char*& at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        *at++ = static_cast<unsigned char>(value >> (8 * i));
    }
}

void put(unsigned char*& at, const char (&id)[5]) {
    std::memcpy(at, id, 4);
    at += 4;
}

std::array<unsigned char, kSixteenBitHeaderBytes> sixteenBitHeader(std::uint64_t frames) {
    std::array<unsigned char, kSixteenBitHeaderBytes> header{};
    const std::uint64_t data = frames * kBlockAlign;
    const std::uint64_t riff = data + kSixteenBitHeaderBytes - 8;
    const bool big = riff > 0xFFFFFFFFu;
    unsigned char* at = header.data();
    put(at, big ? "RF64" : "RIFF");
    put(at, big ? 0xFFFFFFFFu : riff, 4);
    put(at, "WAVE");
    put(at, big ? "ds64" : "JUNK");
    put(at, kDs64Bytes, 4);
    if (big) {
        put(at, riff, 8);
        put(at, data, 8);
        put(at, frames, 8);
        put(at, 0, 4);  // no table of other chunks' sizes
    } else {
        at += kDs64Bytes;
    }
    put(at, "fmt ");
    put(at, 16, 4);
    put(at, 1, 2);  // PCM
    put(at, kChannels, 2);
    put(at, kSampleRate, 4);
    put(at, static_cast<std::uint64_t>(kSampleRate) * kBlockAlign, 4);
    put(at, kBlockAlign, 2);
    put(at, kBitsPerSample, 2);
    put(at, "data");
    put(at, big ? 0xFFFFFFFFu : data, 4);
    return header;
}

// Writes all of `bytes` at `offset`; returns how many were written (fewer when the file system refuses).
std::size_t writeAllAt(int fd, const char* bytes, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void setError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

// Makes `path` and its missing parents; the folders it makes are owner-only, as a state folder should be.
bool makeOwnerOnlyFolder(const std::string& path, std::string* error) {
    std::error_code code;
    const std::filesystem::path folder(path);
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (made.empty() || std::filesystem::is_directory(made, code)) {
            continue;
        }
        if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(error, "cannot make the folder " + made.string() + ": " + std::strerror(errno));
            return false;
        }
    }
    if (!std::filesystem::is_directory(folder, code)) {
        setError(error, "cannot make the folder " + path + ": it is not a folder");
        return false;
    }
    // One made open to others before (by hand, or by a program with a loose umask) is made owner-only: it holds
    // what the user recorded. Only a folder of the user's own; another's is left as it is.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
        chmod(path.c_str(), st.st_mode & 0700);
    }
    return true;
}

}  // namespace

std::string CaptureSpool::folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/sonabar";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/state/sonabar";
}

std::unique_ptr<CaptureSpool> CaptureSpool::create(std::string* error) {
    const std::string where = folder();
    if (!makeOwnerOnlyFolder(where, error)) {
        return nullptr;
    }
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string pattern = where + "/capture-" + stamp + "-XXXXXX.wav";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemps creates the file with owner-only rights.
    const int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        setError(error, "cannot create a temporary file in " + where + ": " + std::strerror(errno));
        return nullptr;
    }
    // The lock tells a later start that this recording is still being made by a running Sonabar.
    flock(fd, LOCK_EX | LOCK_NB);
    std::unique_ptr<CaptureSpool> spool(new CaptureSpool(fd, name.data(), false));
    spool->dataOffset_ = kSixteenBitHeaderBytes;
    if (!spool->updateHeader()) {
        setError(error, "cannot create a temporary file in " + where + ": " + std::strerror(errno));
        return nullptr;
    }
    spool->writable_ = true;
    spool->headerMadeAt_ = std::chrono::steady_clock::now();
    spool->converted_ = std::make_unique<float[]>(kConvertFrames * kChannels);
    spool->measured_ = std::make_unique<float[]>(kConvertFrames * kChannels);
    spool->meter_ = std::make_unique<LoudnessMeter>(kSampleRate);
    return spool;
}

bool CaptureSpool::reserve(std::uint64_t bytes) {
    struct stat st {};
    if (fstat(fd_, &st) != 0 || fallocate(fd_, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(bytes)) == 0) {
        return true;
    }
    return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;
}

std::unique_ptr<CaptureSpool> CaptureSpool::openKept(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, path + ": " + std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<CaptureSpool> spool(new CaptureSpool(fd, path, true));
    // libsndfile reads the header through a duplicate of our descriptor, which shares its file offset: seeking to the
    // first frame leaves that offset where the data begins.
    const int shared = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    SF_INFO info{};
    SNDFILE* file = shared < 0 ? nullptr : sf_open_fd(shared, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        setError(error, path + ": " + sf_strerror(nullptr));
        if (shared >= 0) {
            close(shared);
        }
        return nullptr;
    }
    const int samples = info.format & SF_FORMAT_SUBMASK;
    const bool fits = info.samplerate == kSampleRate && info.channels == kChannels &&
                      (samples == SF_FORMAT_PCM_16 || samples == SF_FORMAT_FLOAT);
    spool->floats_.store(samples == SF_FORMAT_FLOAT, std::memory_order_release);
    const off_t dataAt = fits && sf_seek(file, 0, SEEK_SET) == 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    sf_close(file);
    close(shared);
    // The data of a spool is its last chunk and ends with the file. After a crash it holds more frames than the
    // header counted when it was last made valid: they are the recording's too.
    struct stat held {};
    if (dataAt <= 0 || fstat(fd, &held) != 0 ||
        static_cast<std::uint64_t>(held.st_size) <
            static_cast<std::uint64_t>(dataAt) + static_cast<std::uint64_t>(info.frames) * spool->frameBytes()) {
        setError(error, path + ": not a 16-bit or float stereo WAVE file at 44100 Hz");
        return nullptr;
    }
    spool->dataOffset_ = static_cast<std::uint64_t>(dataAt);
    const std::uint64_t onDisk =
        (static_cast<std::uint64_t>(held.st_size) - spool->dataOffset_) / spool->frameBytes();
    spool->length_.store(std::max(onDisk, static_cast<std::uint64_t>(info.frames)), std::memory_order_release);
    return spool;
}

CaptureSpool::CaptureSpool(int fd, std::string path, bool kept)
    : fd_(fd), path_(std::move(path)), kept_(kept), sound_(std::make_unique<Sound>()) {}

CaptureSpool::~CaptureSpool() {
    if (sound_->file != nullptr) {
        // Closing writes the final header.
        sf_close(sound_->file);
    } else if (writable_) {
        updateHeader();
    }
    close(fd_);
    if (!kept_ && (length() == 0 || saved_.load(std::memory_order_acquire) ||
                   discarded_.load(std::memory_order_acquire))) {
        unlink(path_.c_str());
    }
}

bool CaptureSpool::updateHeader() {
    headerMadeAt_ = std::chrono::steady_clock::now();
    if (sound_->file == nullptr) {
        const auto header = sixteenBitHeader(length());
        return writeAllAt(fd_, reinterpret_cast<const char*>(header.data()), header.size(), 0) == header.size();
    }
    return sf_command(sound_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0) == SF_TRUE ||
           sf_error(sound_->file) == SF_ERR_NO_ERROR;
}

std::size_t CaptureSpool::frameBytes() const {
    return holdsFloats() ? kChannels * sizeof(float) : static_cast<std::size_t>(kBlockAlign);
}

bool CaptureSpool::becomeFloat() {
    // Nothing is held yet: the file starts again as WAVE float, with room in its header to become RF64 past 4 GiB.
    // Until it has its new header, it is of no use.
    writable_ = false;
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        return false;
    }
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
    sound_->file = sf_open_fd(fd_, SFM_RDWR, &info, SF_FALSE);
    if (sound_->file == nullptr) {
        return false;
    }
    // Written as a plain WAVE file for as long as its sizes fit in 32 bits. The header that the first update
    // writes is the one it keeps (it grows by its fact chunk then); RF64's sizes take the place of its JUNK chunk.
    sf_command(sound_->file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    struct stat written {};
    if (!updateHeader() || fstat(fd_, &written) != 0 || written.st_size <= 0) {
        return false;
    }
    dataOffset_ = static_cast<std::uint64_t>(written.st_size);
    writeAt_ = 0;
    {
        std::lock_guard lock(measureMutex_);
        if (meter_) {
            meter_ = std::make_unique<LoudnessMeter>(kSampleRate);
            measuredFrames_ = 0;
            beyondSixteenBits_ = 0;
        }
    }
    floats_.store(true, std::memory_order_release);
    writable_ = true;
    return true;
}

bool CaptureSpool::write(std::uint64_t at, const float* frames, std::size_t count) {
    if (!writable_) {
        return false;
    }
    if (!holdsFloats() && length() == 0 && at == 0 && !becomeFloat()) {
        writeFailed_.store(true, std::memory_order_release);
        return false;
    }
    if (holdsFloats()) {
        if (!writeFrames(at, frames, count, true)) {
            stopMeasuring();
            return false;
        }
        measure(at, frames, count);
        return true;
    }
    // A 16-bit spool keeps 16-bit frames: the mix is clipped as the card plays it.
    auto* samples = reinterpret_cast<std::int16_t*>(converted_.get());
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(kConvertFrames, count - done);
        toSamples(frames + done * kChannels, samples, n * kChannels);
        if (!writeFrames(at + done, samples, n, false)) {
            stopMeasuring();
            return false;
        }
        measure(at + done, samples, n);
        done += n;
    }
    return true;
}

bool CaptureSpool::write(std::uint64_t at, const std::int16_t* frames, std::size_t count) {
    if (!writable_) {
        return false;
    }
    if (!holdsFloats()) {
        if (!writeFrames(at, frames, count, false)) {
            stopMeasuring();
            return false;
        }
        measure(at, frames, count);
        return true;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(kConvertFrames, count - done);
        for (std::size_t i = 0; i < n * kChannels; ++i) {
            converted_[i] = toFloat(frames[done * kChannels + i]);
        }
        if (!writeFrames(at + done, converted_.get(), n, true)) {
            stopMeasuring();
            return false;
        }
        measure(at + done, converted_.get(), n);
        done += n;
    }
    return true;
}

bool CaptureSpool::measuring(std::uint64_t at) {
    if (!meter_) {
        return false;
    }
    if (at != measuredFrames_) {
        // Frames written over (a take from an earlier position) or past a hole: what the spool holds is no longer
        // what was measured. Its save measures it afresh.
        meter_.reset();
        return false;
    }
    return true;
}

void CaptureSpool::stopMeasuring() {
    std::lock_guard lock(measureMutex_);
    meter_.reset();
}

void CaptureSpool::measure(std::uint64_t at, const std::int16_t* frames, std::size_t count) {
    std::lock_guard lock(measureMutex_);
    if (!measuring(at)) {
        return;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(kConvertFrames, count - done);
        for (std::size_t i = 0; i < n * kChannels; ++i) {
            measured_[i] = toFloat(frames[done * kChannels + i]);
        }
        meter_->add(measured_.get(), n);
        done += n;
    }
    measuredFrames_ += count;
}

void CaptureSpool::measure(std::uint64_t at, const float* frames, std::size_t count) {
    std::lock_guard lock(measureMutex_);
    if (!measuring(at)) {
        return;
    }
    meter_->add(frames, count);
    // Without branches, so that the compiler vectorises it.
    std::uint64_t beyond = 0;
    for (std::size_t i = 0; i < count * kChannels; ++i) {
        const std::int32_t scaled = roundSample(frames[i] * 32768.0f);
        beyond += static_cast<std::uint64_t>(scaled > 32767) + static_cast<std::uint64_t>(scaled < -32768);
    }
    beyondSixteenBits_ += beyond;
    measuredFrames_ += count;
}

bool CaptureSpool::measured(Measure& measure) const {
    std::lock_guard lock(measureMutex_);
    if (!meter_) {
        return false;
    }
    measure.frames = measuredFrames_;
    measure.reading = meter_->reading();
    measure.beyondSixteenBits = beyondSixteenBits_;
    return true;
}

bool CaptureSpool::writeFrames(std::uint64_t at, const void* frames, std::size_t count, bool floats) {
    if (!floats) {
        return writeSixteenBit(at, static_cast<const std::int16_t*>(frames), count);
    }
    if (at != writeAt_) {
        if (sf_seek(sound_->file, static_cast<sf_count_t>(at), SEEK_SET | SFM_WRITE) < 0) {
            writeFailed_.store(true, std::memory_order_release);
            return false;
        }
        writeAt_ = at;
    }
    const sf_count_t written =
        sf_writef_float(sound_->file, static_cast<const float*>(frames), static_cast<sf_count_t>(count));
    if (written > 0) {
        writeAt_ += static_cast<std::uint64_t>(written);
        std::uint64_t held = length_.load(std::memory_order_relaxed);
        while (writeAt_ > held && !length_.compare_exchange_weak(held, writeAt_, std::memory_order_release)) {
        }
        saved_.store(false, std::memory_order_release);
    }
    if (written != static_cast<sf_count_t>(count)) {
        // What did fit stays, with a header that counts it; the next write seeks to its frame again.
        updateHeader();
        writeAt_ = ~std::uint64_t{0};
        writeFailed_.store(true, std::memory_order_release);
        return false;
    }
    writeFailed_.store(false, std::memory_order_release);
    // Twice a second, so that a crash just before the next time, with the writer a little behind, still loses no
    // more than the last second.
    if (std::chrono::steady_clock::now() - headerMadeAt_ >= std::chrono::milliseconds(500)) {
        updateHeader();
    }
    return true;
}

bool CaptureSpool::writeSixteenBit(std::uint64_t at, const std::int16_t* frames, std::size_t count) {
    const std::size_t bytes = count * kBlockAlign;
    const std::size_t written =
        writeAllAt(fd_, reinterpret_cast<const char*>(frames), bytes, dataOffset_ + at * kBlockAlign);
    const std::uint64_t end = at + written / kBlockAlign;
    if (written >= static_cast<std::size_t>(kBlockAlign)) {
        std::uint64_t held = length_.load(std::memory_order_relaxed);
        while (end > held && !length_.compare_exchange_weak(held, end, std::memory_order_release)) {
        }
        saved_.store(false, std::memory_order_release);
    }
    if (written != bytes) {
        // What did fit stays, with a header that counts it.
        updateHeader();
        writeFailed_.store(true, std::memory_order_release);
        return false;
    }
    writeFailed_.store(false, std::memory_order_release);
    // Twice a second, as for a float spool.
    if (std::chrono::steady_clock::now() - headerMadeAt_ >= std::chrono::milliseconds(500)) {
        updateHeader();
    }
    return true;
}

std::size_t CaptureSpool::readBytes(std::uint64_t at, char* bytes, std::size_t count) const {
    const std::uint64_t held = length();
    if (at >= held) {
        return 0;
    }
    const std::size_t size = frameBytes();
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, held - at));
    std::size_t left = count * size;
    off_t offset = static_cast<off_t>(dataOffset_ + at * size);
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
    const std::size_t got = count - (left + size - 1) / size;
    framesRead_.fetch_add(got, std::memory_order_relaxed);
    return got;
}

std::size_t CaptureSpool::read(std::uint64_t at, std::int16_t* frames, std::size_t count) const {
    if (!holdsFloats()) {
        return readBytes(at, reinterpret_cast<char*>(frames), count);
    }
    float piece[1024 * kChannels];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min<std::size_t>(1024, count - done);
        const std::size_t got = readBytes(at + done, reinterpret_cast<char*>(piece), want);
        toSamples(piece, frames + done * kChannels, got * kChannels);
        done += got;
        if (got < want) {
            break;
        }
    }
    return done;
}

std::size_t CaptureSpool::read(std::uint64_t at, float* frames, std::size_t count) const {
    if (holdsFloats()) {
        return readBytes(at, reinterpret_cast<char*>(frames), count);
    }
    std::int16_t piece[1024 * kChannels];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min<std::size_t>(1024, count - done);
        const std::size_t got = readBytes(at + done, reinterpret_cast<char*>(piece), want);
        for (std::size_t i = 0; i < got * kChannels; ++i) {
            frames[done * kChannels + i] = toFloat(piece[i]);
        }
        done += got;
        if (got < want) {
            break;
        }
    }
    return done;
}

}  // namespace sonabar::sound
