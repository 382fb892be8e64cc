// A capture saved as each format the name asks for, read back by libsndfile: format, rate, length, sound and tags.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/sound/TestSupport.h"
#include "platform/sound/CaptureSaver.h"

namespace sonabar::sound {
namespace {

constexpr std::size_t kFrames = 44100;  // one second
constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 1000.0;

double tone(double hz, double seconds) { return 0.5 * std::sin(2.0 * std::numbers::pi * hz * seconds); }

// One second of a 440 Hz tone on the left and a 1 kHz tone on the right, at half scale.
std::unique_ptr<CaptureSpool> toneSpool() {
    auto spool = CaptureSpool::create();
    std::vector<std::int16_t> samples(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        samples[2 * i] = static_cast<std::int16_t>(std::lround(32767 * tone(kLeftHz, i / 44100.0)));
        samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(32767 * tone(kRightHz, i / 44100.0)));
    }
    spool->write(0, samples.data(), kFrames);
    return spool;
}

struct ReadBack {
    SF_INFO info{};
    std::vector<float> samples;
    std::string title;
    std::string software;
    std::string comment;
};

ReadBack readBack(const std::string& path) {
    ReadBack back;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &back.info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) {
        return back;
    }
    back.samples.resize(static_cast<std::size_t>(back.info.frames) * 2);
    back.samples.resize(static_cast<std::size_t>(sf_readf_float(file, back.samples.data(), back.info.frames)) * 2);
    for (auto [kind, text] : {std::pair{SF_STR_TITLE, &back.title}, std::pair{SF_STR_SOFTWARE, &back.software},
                              std::pair{SF_STR_COMMENT, &back.comment}}) {
        const char* value = sf_get_string(file, kind);
        *text = value != nullptr ? value : "";
    }
    sf_close(file);
    return back;
}

// How closely one channel follows the tone, as a correlation, over the middle of the file (the ends of a lossy
// file ramp in and out). An encoder may delay the sound: shifts over one period of the tone cover any delay.
double bestCorrelation(const ReadBack& back, int channel, double hz) {
    const std::size_t frames = back.samples.size() / 2;
    const double rate = back.info.samplerate;
    double best = -1.0;
    for (int shift = 0; shift <= int(rate / hz) + 1; ++shift) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = frames / 4; i < frames * 3 / 4; i += 3) {
            const double x = back.samples[2 * i + channel];
            const double y = tone(hz, (double(i) + shift) / rate);
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0 && yy > 0) {
            best = std::max(best, xy / std::sqrt(xx * yy));
        }
    }
    return best;
}

TEST(SaveFormats, FormatComesFromTheNamesExtensionInAnyCase) {
    const struct {
        const char* name;
        AudioFormat format;
    } cases[] = {
        {"take.wav", AudioFormat::Wave},       {"take.WAV", AudioFormat::Wave},
        {"take.flac", AudioFormat::Flac},      {"Take.FLAC", AudioFormat::Flac},
        {"take.ogg", AudioFormat::OggVorbis},  {"take.Opus", AudioFormat::Opus},
        {"take.mp3", AudioFormat::Mp3},        {"/music/a.b/take.Mp3", AudioFormat::Mp3},
        {"take", AudioFormat::Wave},           {"take.aiff", AudioFormat::Wave},
        {"flac/take", AudioFormat::Wave},      {".mp3", AudioFormat::Wave},
        {"take.mp3.txt", AudioFormat::Wave},   {"take.", AudioFormat::Wave},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatForName(c.name), c.format) << c.name;
    }
}

TEST(SaveFormats, EachFormatReadsBackWithItsRateLengthSoundAndTags) {
    testing::TempFolder folder;
    auto spool = toneSpool();
    const struct {
        const char* name;
        int format;  // libsndfile's major format and subtype
        int rate;
        bool exact;  // lossless: every sample as recorded
    } cases[] = {
        {"song.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, true},
        {"song.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, true},
        {"song.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, false},
        {"song.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, false},
        {"song.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, false},
        {"song.unknown", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string detail;
        ASSERT_EQ(saveCapture(*spool, folder.file(c.name), "Chugga Chugga", &detail), SaveError::None) << detail;
        const ReadBack back = readBack(folder.file(c.name));
        EXPECT_EQ(back.info.format, c.format);
        EXPECT_EQ(back.info.samplerate, c.rate);
        EXPECT_EQ(back.info.channels, 2);
        // One second at the file's rate; lossy decoders may pad or trim a frame block at the ends.
        const double expectedFrames = c.rate;
        EXPECT_NEAR(double(back.samples.size() / 2), expectedFrames, c.exact ? 0.0 : 0.03 * expectedFrames);
        if (c.exact) {
            for (std::size_t i = 0; i < kFrames; ++i) {
                ASSERT_EQ(std::lround(back.samples[2 * i] * 32768), std::lround(32767 * tone(kLeftHz, i / 44100.0)))
                    << i;
            }
        } else {
            EXPECT_GT(bestCorrelation(back, 0, kLeftHz), 0.99);
            EXPECT_GT(bestCorrelation(back, 1, kRightHz), 0.99);
        }
        EXPECT_EQ(back.title, "Chugga Chugga");
        // MP3 tags as libsndfile writes them have no software field: it goes into the comment.
        const std::string& software = c.format == (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III) ? back.comment
                                                                                              : back.software;
        EXPECT_EQ(software.rfind(std::string("Sonabar ") + SONABAR_VERSION, 0), 0u) << software;
    }
    EXPECT_EQ(folder.entryCount(), std::size(cases));  // no temporary files left beside them
}

TEST(SaveFormats, TitleDefaultsToTheFileNameAndEmptyCapturesSaveInEveryFormat) {
    testing::TempFolder folder;
    auto empty = CaptureSpool::create();
    for (const char* name : {"My Song.v2.flac", "My Song.v2.ogg", "My Song.v2.opus", "My Song.v2.mp3", "My Song.v2.wav"}) {
        SCOPED_TRACE(name);
        std::string detail;
        ASSERT_EQ(saveCapture(*empty, folder.file(name), {}, &detail), SaveError::None) << detail;
        const ReadBack back = readBack(folder.file(name));
        EXPECT_EQ(back.title, "My Song.v2");
        EXPECT_LE(back.samples.size() / 2, 2048u);  // nothing, or at most an encoder's block of silence
    }
}

TEST(SaveFormats, AFailedSaveOfAnyFormatKeepsTheOlderFileAndLeavesNoLitter) {
    testing::TempFolder folder;
    auto spool = toneSpool();
    for (const char* name : {"missing/take.flac", "missing/take.mp3", "missing/take.opus"}) {
        EXPECT_EQ(saveCapture(*spool, folder.file(name)), SaveError::FolderMissing) << name;
    }
    // A folder where the file should go: nothing is written, and the folder stays as it was.
    std::filesystem::create_directory(folder.path() / "take.ogg");
    EXPECT_EQ(saveCapture(*spool, folder.file("take.ogg")), SaveError::IsFolder);
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "take.ogg"));
    EXPECT_EQ(folder.entryCount(), 1u);
}

}  // namespace
}  // namespace sonabar::sound
