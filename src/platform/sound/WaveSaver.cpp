/*
 * Saves a capture spool as a 16-bit stereo WAVE or RF64 file and leaves any existing file at the
 * target untouched until the new one is complete. saveWave checks the path, opens a fresh
 * temporary file beside the target through createBeside, and streams the spool into it through
 * libsndfile in chunks. It then checks the file's size, syncs it, closes it and renames it over
 * the target. Every failure goes through fail, which fills the caller's detail text, and fromErrno
 * sorts system errors into SaveError kinds; on any failure the temporary file is unlinked.
 */
#include "platform/sound/WaveSaver.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

namespace {

// Sorts an errno value into the kind of failure the caller reports; any code not listed, zero
// included, becomes Failed.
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

// Opens a new file "PATH.XXXXXX" with the rights a new file normally gets (0666 less the umask); mkstemp would
// make it owner-only. For a name too long to take the suffix, the name is cut first, so that every name the file
// system allows can be saved.
int createBeside(const std::string& path, std::string& tempPath) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::size_t kSuffix = 7;
    const std::size_t slash = path.rfind('/');
    const std::size_t nameLength = path.size() - (slash == std::string::npos ? 0 : slash + 1);
    // NAME_MAX bounds one path component, so only the part after the last slash is measured; a
    // path without a slash is all name.
    if (nameLength > NAME_MAX) {
        // Caught here rather than at the rename, so that nothing is written for a name that cannot be kept.
        errno = ENAMETOOLONG;
        return -1;
    }
    // Cuts the name so that it still fits with the dot and six letters added: where NAME_MAX is
    // 255, a 252-character name loses 252 + 7 - 255 = 4 characters.
    const std::string base =
        path.substr(0, path.size() - (nameLength + kSuffix > NAME_MAX ? nameLength + kSuffix - NAME_MAX : 0));
    std::random_device seed;
    std::mt19937 random(seed());
    // sizeof counts the string's closing zero, so the highest index picked is sizeof - 2, the last
    // letter.
    std::uniform_int_distribution<int> pick(0, sizeof(kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = base + ".";
        for (int i = 0; i < 6; ++i) {
            tempPath += kLetters[pick(random)];
        }
        const int fd = open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // With O_EXCL, open fails with EEXIST when the name is taken, so only that error leads to
        // another try; any other failure returns -1 with errno as open set it.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    // After 100 taken names the caller sees EEXIST, which fromErrno reports as Failed.
    errno = EEXIST;
    return -1;
}

SaveError fail(SaveError error, std::string* detail, const std::string& text) {
    if (detail != nullptr) {
        *detail = text;
    }
    return error;
}

}  // namespace

SaveError saveWave(const CaptureSpool& spool, const std::string& path, std::string* detail, std::uint64_t rf64Above) {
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

    std::string tempPath;
    const int fd = createBeside(path, tempPath);
    if (fd < 0) {
        const int error = errno;
        return fail(fromErrno(error), detail, std::strerror(error));
    }

    const std::uint64_t frames = spool.length();
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = kChannels;
    info.format = (frames * kBlockAlign > rf64Above ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;

    SaveError result = SaveError::None;
    std::string why;
    // errno is cleared so that a value left over from an earlier call is not read as the cause of
    // a failed open.
    errno = 0;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        // Opening writes the header, which a full disk refuses; libsndfile's own words do not say so.
        const int error = errno;
        result = fromErrno(error) == SaveError::DiskFull ? SaveError::DiskFull : SaveError::Failed;
        why = result == SaveError::DiskFull ? std::strerror(error) : sf_strerror(nullptr);
    } else {
        constexpr std::size_t kChunkFrames = 65536;
        std::vector<std::int16_t> chunk(kChunkFrames * kChannels);
        // result is tested in the condition because a failed write does not break out; the loop
        // stops after the first failure either way.
        for (std::uint64_t at = 0; at < frames && result == SaveError::None;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkFrames, frames - at));
            const std::size_t got = spool.read(at, chunk.data(), want);
            // A short read means the spool no longer yields frames its length promised; the save
            // stops rather than write a shorter file.
            if (got != want) {
                result = SaveError::Failed;
                why = "the recording could not be read back from its temporary file";
                break;
            }
            errno = 0;
            if (sf_writef_short(file, chunk.data(), static_cast<sf_count_t>(got)) != static_cast<sf_count_t>(got)) {
                // A write that fails with errno still zero has no system cause and counts as
                // Failed.
                result = errno != 0 ? fromErrno(errno) : SaveError::Failed;
                why = sf_strerror(file);
            }
            at += got;
        }
        if (result == SaveError::None) {
            // Rewrites the header with the final sizes; a failure here means the file is not complete.
            sf_write_sync(file);
            if (sf_error(file) != SF_ERR_NO_ERROR) {
                result = SaveError::DiskFull;
                why = sf_strerror(file);
            }
        }
        if (sf_close(file) != 0 && result == SaveError::None) {
            result = SaveError::DiskFull;
            why = "the file's header could not be written";
        }
    }
    if (result == SaveError::None) {
        // The file must hold at least the sample data, and the header only adds to that, so only a
        // smaller size points to lost writes.
        const off_t expected = static_cast<off_t>(frames * kBlockAlign);
        struct stat written {};
        if (fstat(fd, &written) != 0 || written.st_size < expected) {
            result = SaveError::DiskFull;
            why = "the file came out shorter than the recording";
        } else if (fsync(fd) != 0) {
            const int error = errno;
            // An fsync error that fromErrno cannot sort counts as DiskFull rather than Failed.
            result = fromErrno(error) == SaveError::Failed ? SaveError::DiskFull : fromErrno(error);
            why = std::strerror(error);
        }
    }
    // The descriptor is closed whatever happened before; a close error changes the result only
    // when nothing failed earlier.
    if (close(fd) != 0 && result == SaveError::None) {
        const int error = errno;
        result = SaveError::DiskFull;
        why = std::strerror(error);
    }
    // Only a complete, synced file replaces path, and the temporary name lies in the same folder,
    // so the rename stays within one file system.
    if (result == SaveError::None && rename(tempPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        result = fromErrno(error);
        why = std::strerror(error);
    }
    if (result != SaveError::None) {
        // Removes the temporary file; an earlier file at path was never opened and stays as it
        // was.
        unlink(tempPath.c_str());
        return fail(result, detail, why);
    }
    return SaveError::None;
}

}  // namespace sonabar::sound
