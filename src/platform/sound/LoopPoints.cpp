/*
 * Converts a loop to the frame count of the target file's format and writes it as Xiph comments
 * through TagLib, leaving WAVE and MP3 files untouched here.
 */
#include "platform/sound/LoopPoints.h"

#include <taglib/flacfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <cmath>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

namespace {

constexpr std::uint64_t kOpusRate = 48000;

bool tagXiph(TagLib::Ogg::XiphComment* comment, const LoopPoints& loop) {
    if (comment == nullptr) {
        return false;
    }
    // The final true replaces any LOOPSTART or LOOPLENGTH already present, so tagging twice leaves
    // one of each; the length is end minus start in file frames.
    comment->addField("LOOPSTART", TagLib::String(std::to_string(loop.start)), true);
    comment->addField("LOOPLENGTH", TagLib::String(std::to_string(loop.end - loop.start)), true);
    return true;
}

}  // namespace

LoopPoints loopInFileFrames(const LoopPoints& loop, AudioFormat format) {
    if (format != AudioFormat::Opus) {
        return loop;
    }
    auto at48k = [](std::uint64_t frame) {
        // Rounds to the nearest frame: were the card rate 44100, frame 44100 would become 48000.
        return std::uint64_t(std::llround(double(frame) * double(kOpusRate) / double(kSampleRate)));
    };
    return {at48k(loop.start), at48k(loop.end)};
}

bool writeLoopTags(const std::string& path, AudioFormat format, const LoopPoints& loop) {
    const LoopPoints inFile = loopInFileFrames(loop, format);
    switch (format) {
        case AudioFormat::Flac: {
            // The false skips reading audio properties, which tagging does not need;
            // xiphComment(true) creates a comment block when the FLAC file has none.
            TagLib::FLAC::File file(path.c_str(), false);
            return file.isValid() && tagXiph(file.xiphComment(true), inFile) && file.save();
        }
        case AudioFormat::OggVorbis: {
            TagLib::Ogg::Vorbis::File file(path.c_str(), false);
            return file.isValid() && tagXiph(file.tag(), inFile) && file.save();
        }
        case AudioFormat::Opus: {
            TagLib::Ogg::Opus::File file(path.c_str(), false);
            return file.isValid() && tagXiph(file.tag(), inFile) && file.save();
        }
        case AudioFormat::Wave:
        case AudioFormat::Mp3:
            // These formats take no loop comments here, so they report success.
            return true;
    }
    // Reached only by a value outside the enum's named cases.
    return false;
}

}  // namespace sonabar::sound
