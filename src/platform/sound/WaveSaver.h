// Saving a capture as a WAVE file: written beside the target, flushed, then renamed over it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sound/CaptureSpool.h"

namespace sonabar::sound {

enum class SaveError { None, FolderMissing, NoPermission, IsFolder, DiskFull, Failed, NameTooLong };

// A plain WAVE file keeps its sizes in 32 bits; data beyond this goes into an RF64 file instead.
inline constexpr std::uint64_t kWaveDataLimit = 0xFFFFFFFFull - 4096;

// Writes the spool's frames as 16-bit stereo PCM at 44100 Hz to `path`. The file is first written to
// "PATH.XXXXXX" in the same folder and renamed over `path` only once complete and on disk, so on failure an older
// file of that name stays as it was. Captures of more than `rf64Above` data bytes are written as RF64.
// `detail` receives the system's words for a failure.
SaveError saveWave(const CaptureSpool& spool, const std::string& path, std::string* detail = nullptr,
                   std::uint64_t rf64Above = kWaveDataLimit);

}  // namespace sonabar::sound
