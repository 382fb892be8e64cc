/*
 * Writes loudness tags into finished audio files and measures files for them. fields() turns one
 * loudness reading into tag name/value pairs, adding the Opus R128 gain when the format is Opus.
 * tag() opens the file with the TagLib class for its format, replaces those fields and saves.
 * writeReplayGain and writeAlbumGain differ only in the TRACK or ALBUM kind they pass, and
 * measureFile decodes a stereo file with libsndfile and feeds a LoudnessMeter.
 */
#include "platform/sound/ReplayGain.h"

#include <sndfile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace sonabar::sound {

namespace {

struct Field {
    std::string name;
    std::string value;
};

// Opus's own gain tag: a Q7.8 integer counted from -23 LUFS (RFC 7845).
std::string r128Text(double lufs) {
    // For example, -14 LUFS gives (-23 + 14) * 256 = -2304; the clamp keeps extreme readings
    // inside a signed 16-bit value.
    const long q78 = std::lround((-23.0 - lufs) * 256.0);
    return std::to_string(std::clamp<long>(q78, -32768, 32767));
}

std::vector<Field> fields(const char* kind, const LoudnessReading& reading, AudioFormat format) {
    std::vector<Field> result;
    const std::string prefix = std::string("REPLAYGAIN_") + kind + "_";
    // The peak is written even for a reading without loudness; only the gain is left out.
    if (reading.hasLoudness()) {
        result.push_back({prefix + "GAIN", replayGainText(reading.lufs)});
        if (format == AudioFormat::Opus) {
            result.push_back({std::string("R128_") + kind + "_GAIN", r128Text(reading.lufs)});
        }
    }
    result.push_back({prefix + "PEAK", replayPeakText(reading.truePeak)});
    return result;
}

bool tagXiph(TagLib::Ogg::XiphComment* comment, const std::vector<Field>& fields) {
    if (comment == nullptr) {
        return false;
    }
    for (const Field& field : fields) {
        // The true argument replaces any earlier values of the same field instead of adding a
        // second one.
        comment->addField(field.name, TagLib::String(field.value, TagLib::String::UTF8), true);
    }
    return true;
}

bool tag(const std::string& path, AudioFormat format, const std::vector<Field>& fields) {
    switch (format) {
        case AudioFormat::Wave:
            // WAVE files are reported as tagged without being opened.
            return true;
        case AudioFormat::Flac: {
            TagLib::FLAC::File file(path.c_str(), false);
            // xiphComment(true) creates the comment block when the file has none, so a FLAC file
            // without tags still gets them.
            return file.isValid() && tagXiph(file.xiphComment(true), fields) && file.save();
        }
        case AudioFormat::OggVorbis: {
            TagLib::Ogg::Vorbis::File file(path.c_str(), false);
            return file.isValid() && tagXiph(file.tag(), fields) && file.save();
        }
        case AudioFormat::Opus: {
            TagLib::Ogg::Opus::File file(path.c_str(), false);
            return file.isValid() && tagXiph(file.tag(), fields) && file.save();
        }
        case AudioFormat::Mp3: {
            TagLib::MPEG::File file(path.c_str(), false);
            TagLib::ID3v2::Tag* id3 = file.isValid() ? file.ID3v2Tag(true) : nullptr;
            if (id3 == nullptr) {
                return false;
            }
            for (const Field& field : fields) {
                // An earlier TXXX frame with the same description is removed first, so tagging
                // again replaces the frame instead of stacking a second one; the new frame is
                // owned by the tag once added.
                if (auto* old = TagLib::ID3v2::UserTextIdentificationFrame::find(id3, field.name)) {
                    id3->removeFrame(old);
                }
                auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
                frame->setDescription(field.name);
                frame->setText(TagLib::String(field.value, TagLib::String::UTF8));
                id3->addFrame(frame);
            }
            // Only the ID3v2 tag: the encoder's other tags stay as they are, and no ID3v1 copy is added.
            return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                             TagLib::File::DoNotDuplicate);
        }
    }
    // Reached only for a format value outside the enumerators handled above.
    return false;
}

}  // namespace

std::string replayGainText(double lufs) {
    char text[32];
    // With a reference of -18 LUFS, a reading of -14 LUFS gives "-4.00 dB": a louder recording
    // gets a negative gain.
    std::snprintf(text, sizeof text, "%.2f dB", kReplayGainReferenceLufs - lufs);
    return text;
}

std::string replayPeakText(double peak) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", peak);
    return text;
}

bool writeReplayGain(const std::string& path, AudioFormat format, const LoudnessReading& track) {
    return tag(path, format, fields("TRACK", track, format));
}

bool writeAlbumGain(const std::string& path, AudioFormat format, const LoudnessReading& album) {
    return tag(path, format, fields("ALBUM", album, format));
}

std::unique_ptr<LoudnessMeter> measureFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return nullptr;
    }
    std::unique_ptr<LoudnessMeter> meter;
    // Only stereo files with a positive rate are measured; any other readable file is closed and
    // null is returned as well.
    if (info.channels == 2 && info.samplerate > 0) {
        meter = std::make_unique<LoudnessMeter>(info.samplerate);
        // The buffer holds 65536 interleaved stereo frames, and sf_readf_float counts frames, so
        // each pass hands got frames to the meter until the read returns zero at the end.
        std::vector<float> chunk(65536 * 2);
        sf_count_t got = 0;
        while ((got = sf_readf_float(file, chunk.data(), 65536)) > 0) {
            meter->add(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    sf_close(file);
    return meter;
}

}  // namespace sonabar::sound
