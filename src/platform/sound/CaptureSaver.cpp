#include "platform/sound/CaptureSaver.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "platform/sound/ReplayGain.h"
#include "platform/sound/Samples.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

namespace {

SaveError fromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return SaveError::FolderMissing;
        case EACCES:
        case EPERM:
        case EROFS:
            return SaveError::NoPermission;
        case EISDIR:
            return SaveError::IsFolder;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return SaveError::DiskFull;
        case ENAMETOOLONG:
            return SaveError::NameTooLong;
        default:
            return SaveError::Failed;
    }
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kUnfinishedMark = ".sonabar-";
constexpr std::string_view kUnfinishedEnd = ".part";
constexpr std::size_t kUniqueLetters = 6;

// Opens a new file "PATH.sonabar-PID-XXXXXX.part" (see unfinishedSaveOwner) with the rights a new file normally
// gets (0666 less the umask); mkstemp would make it owner-only. For a name too long to take the suffix, the name is
// cut first, so that every name the file system allows can be saved.
int createBeside(const std::string& path, std::string& tempPath) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameLength = path.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (nameLength > NAME_MAX) {
        // Caught here rather than at the rename, so that nothing is written for a name that cannot be kept.
        errno = ENAMETOOLONG;
        return -1;
    }
    const std::string owner = std::string(kUnfinishedMark) + std::to_string(getpid()) + "-";
    const std::size_t suffix = owner.size() + kUniqueLetters + kUnfinishedEnd.size();
    const std::string base =
        path.substr(0, path.size() - (nameLength + suffix > NAME_MAX ? nameLength + suffix - NAME_MAX : 0));
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(0, sizeof(kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = base + owner;
        for (std::size_t i = 0; i < kUniqueLetters; ++i) {
            tempPath += kLetters[pick(random)];
        }
        tempPath += kUnfinishedEnd;
        const int fd = open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Set once by abandonSaves(): every save gives up at its next chunk.
std::atomic<bool> abandoned{false};
constexpr const char* kAbandoned = "the save was stopped before it was complete";

bool savesAbandoned() { return abandoned.load(std::memory_order_relaxed); }

// The file a save replaces: a symbolic link is followed to the file it names (which may not exist yet), as editors
// write through one, so that the link stays and its target gets the recording. `existing` gets that file's status
// when it exists; false when it does not. An empty result: the links lead round in a circle (errno ELOOP).
std::string saveTarget(const std::string& path, struct stat& existing, bool& exists) {
    std::string at = path;
    exists = false;
    for (int links = 0; links < 40; ++links) {
        if (lstat(at.c_str(), &existing) != 0) {
            return at;
        }
        if (!S_ISLNK(existing.st_mode)) {
            exists = true;
            return at;
        }
        std::vector<char> text(static_cast<std::size_t>(existing.st_size > 0 ? existing.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(at.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
            return at;  // a link that changes under us: the rename replaces it, as before
        }
        const std::string named(text.data(), static_cast<std::size_t>(n));
        const std::size_t slash = at.rfind('/');
        at = named.front() == '/' || slash == std::string::npos ? named : at.substr(0, slash + 1) + named;
    }
    errno = ELOOP;
    return {};
}

SaveError fail(SaveError error, std::string* detail, const std::string& text) {
    if (detail != nullptr) {
        *detail = text;
    }
    return error;
}

// What the file is to carry besides the sound.
struct Tags {
    bool wanted = false;
    std::string title;
};

// Opus knows 8, 12, 16, 24 and 48 kHz only; the capture goes to 48 kHz.
constexpr int kOpusRate = 48000;
constexpr std::size_t kChunkFrames = 65536;

int sndfileFormat(AudioFormat format, bool rf64) {
    switch (format) {
        case AudioFormat::Wave:
            break;
        case AudioFormat::Flac:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case AudioFormat::OggVorbis:
            return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case AudioFormat::Opus:
            return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case AudioFormat::Mp3:
            return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
    return (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
}

// The spool's frames with one gain applied and rounded to 16 bits, as they go into the file: the samples beyond full
// scale are clipped and counted, and what comes out is measured. A recording measured before (as it was recorded,
// or for the gain of a level) is not measured again: what is written is that recording times the gain, whose
// loudness and true peak are the measured ones plus the gain, to within the rounding to 16 bits (far under the
// 0.1 dB the report shows), and nothing is clipped that would change them (see save()).
class LevelledFrames {
public:
    LevelledFrames(const CaptureSpool& spool, std::uint64_t frames, double gainDb,
                   const LoudnessReading* measuredBefore = nullptr)
        : spool_(spool),
          gain_(static_cast<float>(std::pow(10.0, gainDb / 20.0))),
          frames_(frames),
          asHeld_(!spool.holdsFloats() && gainDb == 0.0) {
        read_.resize(chunkFrames() * kChannels);
        if (measuredBefore != nullptr) {
            derived_ = true;
            reading_.lufs = measuredBefore->hasLoudness() ? measuredBefore->lufs + gainDb : measuredBefore->lufs;
            reading_.truePeak = measuredBefore->truePeak * std::pow(10.0, gainDb / 20.0);
        } else {
            measuredFloats_.resize(chunkFrames() * kChannels);
        }
    }

    // Up to `want` (at most kChunkFrames) next frames, as 16-bit samples and, when `floats` is given, as the same
    // values in floats. Returns how many; 0 at the end. False when the spool could not be read back.
    bool next(std::int16_t* samples, float* floats, std::size_t want, std::size_t& got) {
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, frames_ - at_));
        if (floats == nullptr && !derived_) {
            floats = measuredFloats_.data();
        }
        if (asHeld_) {
            // 16-bit frames at their own level go into the file as they are.
            got = spool_.read(at_, samples, want);
            if (got != want) {
                return false;
            }
            if (floats != nullptr) {
                for (std::size_t i = 0; i < got * kChannels; ++i) {
                    floats[i] = static_cast<float>(samples[i]) / 32768.0f;
                }
            }
        } else {
            got = spool_.read(at_, read_.data(), want);
            if (got != want) {
                return false;
            }
            // Without branches, so that the compiler vectorises it: a clipped sample counts one.
            std::uint32_t clipped = 0;
            for (std::size_t i = 0; i < got * kChannels; ++i) {
                const std::int32_t scaled = roundSample(read_[i] * gain_ * 32768.0f);
                clipped += static_cast<std::uint32_t>(scaled > 32767) + static_cast<std::uint32_t>(scaled < -32768);
                samples[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(scaled, -32768, 32767));
            }
            clipped_ += clipped;
            if (floats != nullptr) {
                for (std::size_t i = 0; i < got * kChannels; ++i) {
                    floats[i] = static_cast<float>(samples[i]) / 32768.0f;
                }
            }
        }
        if (!derived_) {
            meter_.add(floats, got);
        }
        at_ += got;
        return true;
    }

    bool done() const { return at_ >= frames_; }
    // The most frames one next() gives: a short recording needs no buffers the size of a long one's.
    std::size_t chunkFrames() const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, std::max<std::uint64_t>(frames_, 1)));
    }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t clipped() const { return clipped_; }
    LoudnessReading reading() const { return derived_ ? reading_ : meter_.reading(); }

private:
    const CaptureSpool& spool_;
    const float gain_;
    const std::uint64_t frames_;
    const bool asHeld_;  // 16-bit frames at unity gain: nothing to convert, nothing to clip
    std::uint64_t at_ = 0;
    std::uint64_t clipped_ = 0;
    std::vector<float> read_;
    std::vector<float> measuredFloats_;
    LoudnessMeter meter_;
    bool derived_ = false;  // measured before: reading_ holds what was written
    LoudnessReading reading_;
};

constexpr const char* kUnreadable = "the recording could not be read back from its temporary file";

// Writes the frames into the open file, as floats for `asFloat` (libsndfile 1.2.0's MP3 encoder garbles every other
// granule of 16-bit input). Fills `why` and returns the error on failure.
SaveError writeFrames(LevelledFrames& source, SNDFILE* file, bool asFloat, std::string& why) {
    std::vector<std::int16_t> chunk(source.chunkFrames() * kChannels);
    std::vector<float> floats(asFloat ? source.chunkFrames() * kChannels : 0);
    while (!source.done()) {
        if (savesAbandoned()) {
            why = kAbandoned;
            return SaveError::Failed;
        }
        std::size_t got = 0;
        if (!source.next(chunk.data(), asFloat ? floats.data() : nullptr, source.chunkFrames(), got)) {
            why = kUnreadable;
            return SaveError::Failed;
        }
        errno = 0;
        const sf_count_t written = asFloat ? sf_writef_float(file, floats.data(), static_cast<sf_count_t>(got))
                                           : sf_writef_short(file, chunk.data(), static_cast<sf_count_t>(got));
        if (written != static_cast<sf_count_t>(got)) {
            why = sf_strerror(file);
            return errno != 0 ? fromErrno(errno) : SaveError::Failed;
        }
    }
    return SaveError::None;
}

// As writeFrames(), resampled from the card's rate to `rate` on the way.
SaveError writeResampled(LevelledFrames& source, SNDFILE* file, int rate, std::string& why) {
    int error = 0;
    SRC_STATE* resampler = src_new(SRC_SINC_MEDIUM_QUALITY, kChannels, &error);
    if (resampler == nullptr) {
        why = src_strerror(error);
        return SaveError::Failed;
    }
    const double ratio = static_cast<double>(rate) / kSampleRate;
    std::vector<std::int16_t> chunk(kChunkFrames * kChannels);
    std::vector<float> in(kChunkFrames * kChannels);
    std::vector<float> out((static_cast<std::size_t>(kChunkFrames * ratio) + 64) * kChannels);
    SaveError result = SaveError::None;
    std::size_t held = 0;  // frames in `in` the resampler has not taken yet
    bool last = false;
    while (result == SaveError::None) {
        if (savesAbandoned()) {
            why = kAbandoned;
            result = SaveError::Failed;
            break;
        }
        if (!last && held < kChunkFrames) {
            std::size_t got = 0;
            if (!source.next(chunk.data(), in.data() + held * kChannels, kChunkFrames - held, got)) {
                why = kUnreadable;
                result = SaveError::Failed;
                break;
            }
            held += got;
            last = source.done();
        }
        SRC_DATA data{};
        data.data_in = in.data();
        data.input_frames = static_cast<long>(held);
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size() / kChannels);
        data.src_ratio = ratio;
        data.end_of_input = last ? 1 : 0;
        if (const int failed = src_process(resampler, &data); failed != 0) {
            why = src_strerror(failed);
            result = SaveError::Failed;
            break;
        }
        held -= static_cast<std::size_t>(data.input_frames_used);
        std::copy(in.begin() + data.input_frames_used * kChannels,
                  in.begin() + (data.input_frames_used + held) * kChannels, in.begin());
        errno = 0;
        if (data.output_frames_gen > 0 &&
            sf_writef_float(file, out.data(), data.output_frames_gen) != data.output_frames_gen) {
            why = sf_strerror(file);
            result = errno != 0 ? fromErrno(errno) : SaveError::Failed;
            break;
        }
        if (last && held == 0 && data.output_frames_gen == 0) {
            break;  // everything is in, and the resampler has given out its last frames
        }
    }
    src_delete(resampler);
    return result;
}

// The loudness and true peak of the spool's first `frames` frames as they are, for the gain of a level.
bool measureSpool(const CaptureSpool& spool, std::uint64_t frames, LoudnessReading& reading) {
    LoudnessMeter meter;
    std::vector<float> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, frames)) * kChannels);
    for (std::uint64_t at = 0; at < frames;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, frames - at));
        if (savesAbandoned() || spool.read(at, chunk.data(), want) != want) {
            return false;
        }
        meter.add(chunk.data(), want);
        at += want;
    }
    reading = meter.reading();
    return true;
}

std::string software() { return std::string("Sonabar ") + SONABAR_VERSION; }

SaveError save(const CaptureSpool& spool, const std::string& path, AudioFormat format, const Tags& tags,
               std::string* detail, std::uint64_t rf64Above, const Level& level, LevelReport* report) {
    if (path.empty()) {
        return fail(SaveError::FolderMissing, detail, "the file name is empty");
    }
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return fail(SaveError::IsFolder, detail, path + " is a folder");
    }
    if (path.back() == '/') {
        return fail(SaveError::IsFolder, detail, path + " names a folder");
    }

    // A recording of this run was measured as it was recorded: a level knows its gain before the first frame is
    // read, and the save reads the spool once. A kept recording of an earlier run is measured here first.
    CaptureSpool::Measure recorded;
    const bool measuredBefore = spool.measured(recorded);
    const std::uint64_t frames = measuredBefore ? recorded.frames : spool.length();
    LoudnessReading measured = recorded.reading;
    if (level.mode != LevelMode::AsPlayed && !measuredBefore && !measureSpool(spool, frames, measured)) {
        return fail(SaveError::Failed, detail, savesAbandoned() ? kAbandoned : kUnreadable);
    }
    const double gainDb = levelGainDb(level, measured);
    // As played, 16-bit frames are written as they are held, so their measure is exactly that of the file. A song's
    // mix is rounded to 16 bits on the way: its measure stands for the file's while no sample is clipped and the
    // sound lies well above the rounding (a true peak from -40 dBTP on, where half a step of 16 bits moves it by
    // under 0.02 dB); else what is written is measured as it is written.
    const bool asHeld = !spool.holdsFloats() ||
                        (recorded.beyondSixteenBits == 0 &&
                         (recorded.reading.truePeak == 0.0 || recorded.reading.truePeakDb() >= -40.0));
    const bool derive = level.mode != LevelMode::AsPlayed || (measuredBefore && asHeld);
    LevelledFrames source(spool, frames, gainDb, derive ? &measured : nullptr);

    if (savesAbandoned()) {
        return fail(SaveError::Failed, detail, kAbandoned);
    }
    // The new file is made beside the file it replaces, through any link, and takes its rights (and its owner and
    // group where this process may give them), so that a private file stays private.
    struct stat replaced {};
    bool replacing = false;
    const std::string target = saveTarget(path, replaced, replacing);
    if (target.empty()) {
        const int error = errno;
        return fail(SaveError::Failed, detail, path + ": " + std::strerror(error));
    }
    std::string tempPath;
    const int fd = createBeside(target, tempPath);
    if (fd < 0) {
        const int error = errno;
        return fail(fromErrno(error), detail, std::strerror(error));
    }
    if (replacing && S_ISREG(replaced.st_mode)) {
        if (replaced.st_uid != geteuid() || replaced.st_gid != getegid()) {
            [[maybe_unused]] const int owned = fchown(fd, replaced.st_uid, replaced.st_gid);  // not ours to give
        }
        fchmod(fd, replaced.st_mode & 0777);
    }

    SF_INFO info{};
    info.samplerate = format == AudioFormat::Opus ? kOpusRate : kSampleRate;
    info.channels = kChannels;
    info.format = sndfileFormat(format, frames * kBlockAlign > rf64Above);

    SaveError result = SaveError::None;
    std::string why;
    errno = 0;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        // Opening writes the header, which a full disk refuses; libsndfile's own words do not say so.
        const int error = errno;
        result = fromErrno(error) == SaveError::DiskFull ? SaveError::DiskFull : SaveError::Failed;
        why = result == SaveError::DiskFull ? std::strerror(error) : sf_strerror(nullptr);
    } else {
        if (tags.wanted) {
            // Before the first frame: FLAC, Ogg and MP3 write their tags at the head of the file.
            sf_set_string(file, SF_STR_TITLE, tags.title.c_str());
            sf_set_string(file, format == AudioFormat::Mp3 ? SF_STR_COMMENT : SF_STR_SOFTWARE, software().c_str());
        }
        const bool lossless = format == AudioFormat::Wave || format == AudioFormat::Flac;
        if (frames == 0 && format != AudioFormat::Wave) {
            // These formats cannot hold no sound at all (the encoders write no valid file): one silent frame.
            const float silence[kChannels] = {};
            if (sf_writef_float(file, silence, 1) != 1) {
                result = SaveError::Failed;
                why = sf_strerror(file);
            }
        } else if (format == AudioFormat::Opus) {
            result = writeResampled(source, file, kOpusRate, why);
        } else {
            result = writeFrames(source, file, !lossless, why);
        }
        if (result == SaveError::None && format == AudioFormat::Wave) {
            // Rewrites the header with the final sizes; a failure here means the file is not complete. (Not by
            // sf_write_sync, which flushes to the disk as well: the whole file is flushed once, below.)
            sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            if (sf_error(file) != SF_ERR_NO_ERROR) {
                result = SaveError::DiskFull;
                why = sf_strerror(file);
            }
        }
        // Closing writes what the encoders still hold and, for WAVE, the header with the final sizes.
        if (sf_close(file) != 0 && result == SaveError::None) {
            result = SaveError::DiskFull;
            why = "the end of the file could not be written";
        }
    }
    const LevelReport written{source.reading(), gainDb, source.clipped(), level};
    if (result == SaveError::None && tags.wanted && format != AudioFormat::Wave &&
        !writeReplayGain(tempPath, format, written.written)) {
        result = SaveError::Failed;
        why = "the ReplayGain tags could not be written";
    }
    if (result == SaveError::None) {
        // A compressed file has no size to expect, but it is never empty.
        const off_t expected = format == AudioFormat::Wave ? static_cast<off_t>(frames * kBlockAlign) : 1;
        struct stat written {};
        if (fstat(fd, &written) != 0 || written.st_size < expected) {
            result = SaveError::DiskFull;
            why = "the file came out shorter than the recording";
        } else if (fsync(fd) != 0) {
            const int error = errno;
            result = fromErrno(error) == SaveError::Failed ? SaveError::DiskFull : fromErrno(error);
            why = std::strerror(error);
        }
    }
    if (close(fd) != 0 && result == SaveError::None) {
        const int error = errno;
        result = SaveError::DiskFull;
        why = std::strerror(error);
    }
    if (result == SaveError::None && rename(tempPath.c_str(), target.c_str()) != 0) {
        const int error = errno;
        result = fromErrno(error);
        why = std::strerror(error);
    }
    if (result != SaveError::None) {
        unlink(tempPath.c_str());
        return fail(result, detail, why);
    }
    if (report != nullptr) {
        *report = written;
    }
    return SaveError::None;
}

// The part of `path` after its last slash.
std::string fileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SaveError saveWave(const CaptureSpool& spool, const std::string& path, std::string* detail, std::uint64_t rf64Above,
                   const Level& level, LevelReport* report) {
    return save(spool, path, AudioFormat::Wave, Tags{}, detail, rf64Above, level, report);
}

AudioFormat formatForName(const std::string& path) {
    const std::string name = fileName(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return AudioFormat::Wave;
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (AudioFormat format : {AudioFormat::Flac, AudioFormat::OggVorbis, AudioFormat::Opus, AudioFormat::Mp3}) {
        if (extension == extensionOf(format)) {
            return format;
        }
    }
    return AudioFormat::Wave;
}

const char* extensionOf(AudioFormat format) {
    switch (format) {
        case AudioFormat::Wave:
            break;
        case AudioFormat::Flac:
            return "flac";
        case AudioFormat::OggVorbis:
            return "ogg";
        case AudioFormat::Opus:
            return "opus";
        case AudioFormat::Mp3:
            return "mp3";
    }
    return "wav";
}

SaveError saveCapture(const CaptureSpool& spool, const std::string& path, const std::string& title, std::string* detail,
                      std::uint64_t rf64Above, const Level& level, LevelReport* report) {
    Tags tags{true, title};
    if (tags.title.empty()) {
        const std::string name = fileName(path);
        const std::size_t dot = name.rfind('.');
        tags.title = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    }
    return save(spool, path, formatForName(path), tags, detail, rf64Above, level, report);
}

void abandonSaves() { abandoned.store(true); }

long unfinishedSaveOwner(std::string_view name) {
    if (!name.ends_with(kUnfinishedEnd)) {
        return 0;
    }
    name.remove_suffix(kUnfinishedEnd.size());
    auto isLetter = [](char c) { return std::string_view(kLetters).find(c) != std::string_view::npos; };
    if (name.size() < kUniqueLetters + 1 || !std::all_of(name.end() - kUniqueLetters, name.end(), isLetter)) {
        return 0;
    }
    name.remove_suffix(kUniqueLetters);
    if (!name.ends_with('-')) {
        return 0;
    }
    name.remove_suffix(1);
    const std::size_t mark = name.rfind(kUnfinishedMark);
    if (mark == std::string_view::npos || mark == 0) {
        return 0;  // the saved name before the mark is never empty
    }
    const std::string_view digits = name.substr(mark + kUnfinishedMark.size());
    // A process id as the system writes it: no sign, no leading zero, within a pid_t.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return std::stol(std::string(digits));
}

}  // namespace sonabar::sound
