// ReplayGain 2.0 tags (gains counted from -18 LUFS, true peaks) in FLAC, Ogg Vorbis, Opus and MP3 files, so that
// players can level them without changing them.
#pragma once

#include <memory>
#include <string>

#include "platform/sound/Loudness.h"
#include "platform/sound/CaptureSaver.h"

namespace sonabar::sound {

// "-3.21 dB": the gain that brings `lufs` to kReplayGainReferenceLufs, as the tags spell it.
std::string replayGainText(double lufs);
// "0.912345": a linear peak, as the tags spell it.
std::string replayPeakText(double peak);

// Adds (or replaces) the track gain and peak of a file of `format`: Vorbis comments REPLAYGAIN_TRACK_GAIN and
// REPLAYGAIN_TRACK_PEAK in FLAC, Ogg Vorbis and Opus (Opus also gets R128_TRACK_GAIN, its own tag counted from
// -23 LUFS), TXXX frames of the same names in MP3's ID3v2 tag. WAVE files get none. A recording without loudness
// (silence) gets no gain, only its peak. False when the file could not be tagged.
bool writeReplayGain(const std::string& path, AudioFormat format, const LoudnessReading& track);

// As above, the album gain and peak (REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK; R128_ALBUM_GAIN in Opus).
bool writeAlbumGain(const std::string& path, AudioFormat format, const LoudnessReading& album);

// The loudness and true peak of a stereo audio file as a player decodes it: the meter that measured it (to gate an
// album together), or null when libsndfile cannot read it.
std::unique_ptr<LoudnessMeter> measureFile(const std::string& path);

}  // namespace sonabar::sound
