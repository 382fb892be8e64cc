// Saving a capture as a WAVE, FLAC, Ogg Vorbis, Opus or MP3 file: written beside the target, flushed, then renamed
// over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sound/CaptureSpool.h"
#include "platform/sound/Loudness.h"

namespace sonabar::sound {

enum class SaveError { None, FolderMissing, NoPermission, IsFolder, DiskFull, Failed, NameTooLong };

// A plain WAVE file keeps its sizes in 32 bits; data beyond this goes into an RF64 file instead.
inline constexpr std::uint64_t kWaveDataLimit = 0xFFFFFFFFull - 4096;

// Writes the spool's frames as 16-bit stereo PCM at 44100 Hz to `path`, as played (float frames clipped to 16 bits).
// The file is first written to "PATH.sonabar-PID-XXXXXX.part" in the same folder (PID: the process writing it) and
// renamed over `path` only once complete and on disk, so on failure an older file of that name stays as it was.
// Captures of more than `rf64Above` data bytes are written as RF64.
// `detail` receives the system's words for a failure.
// `level` and `report` as for saveCapture() below.
SaveError saveWave(const CaptureSpool& spool, const std::string& path, std::string* detail = nullptr,
                   std::uint64_t rf64Above = kWaveDataLimit, const Level& level = {}, LevelReport* report = nullptr);

enum class AudioFormat { Wave, Flac, OggVorbis, Opus, Mp3 };

// The format a file name asks for by its extension, in any case: .wav, .flac, .ogg, .opus, .mp3. Any other name
// (or none) gets WAVE, as every save did before there were other formats.
AudioFormat formatForName(const std::string& path);
// The extension of a format's files, without the dot: "wav", "flac", "ogg", "opus", "mp3".
const char* extensionOf(AudioFormat format);

// Saves the capture in the format its name asks for (see formatForName), the same way saveWave() does: 16-bit WAVE
// (RF64 beyond `rf64Above` data bytes) or FLAC at 44100 Hz, Ogg Vorbis and MP3 at 44100 Hz, Opus at 48000 Hz (the
// only rate near the card's that Opus knows). Every file carries `title` (empty: the file's name without folder and
// extension) and Sonabar with its version as the software that made it (in the comment for MP3, whose tags
// libsndfile writes have no such field); FLAC, Ogg Vorbis, Opus and MP3 files carry ReplayGain 2.0 track tags
// measured on what was written. The frames get the one gain `level` asks for (see levelGainDb) before they are
// rounded to 16 bits; `report`, when given, receives the loudness and true peak of what was written, the gain and
// the samples that had to be clipped. With `loop`, the file holds the loop's points (see LoopPoints.h).
struct LoopPoints;
SaveError saveCapture(const CaptureSpool& spool, const std::string& path, const std::string& title = {},
                      std::string* detail = nullptr, std::uint64_t rf64Above = kWaveDataLimit,
                      const Level& level = {}, LevelReport* report = nullptr, const LoopPoints* loop = nullptr);

// Makes every save of this process under way give up at its next chunk of frames, and every later one before it
// writes: each fails (SaveError::Failed, and says it was stopped), its unfinished file removed and an older file of
// its name untouched. For a program that is ending at its user's word; nothing takes it back.
void abandonSaves();

// The process that was writing `name` (a file name without its folder) when it is an unfinished save, as every
// save above names it while it writes: "NAME.sonabar-PID-XXXXXX.part"; 0 for any other name. A process that is gone
// left it behind unfinished, and nobody else writes such names.
long unfinishedSaveOwner(std::string_view name);

}  // namespace sonabar::sound
