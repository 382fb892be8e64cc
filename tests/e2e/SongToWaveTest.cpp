#include <gtest/gtest.h>
#include <ebur128.h>
#include <sndfile.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mci/MediaControl.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/ui/Clock.h"
#include "platform/ui/FileDialog.h"
#include "window/Rec.h"

namespace sonabar {
namespace {

using midi::testing::TrackBody;

constexpr int kRate = 44100;
constexpr int kDivision = 480;

// The song: two tracks, 120 beats a minute for the first beat, then 240. Track one rests for that beat and one
// more, so its first note crosses the tempo change and is due at 0.5 s + 0.25 s. Its last event, the end of both
// tracks, is at 3.25 s: a quarter second past a whole second of the monitor, so that the tick at 3 s finds the
// song still playing and the recording runs on to the next tick, as it does for most songs.
constexpr double kFirstNoteSeconds = 0.75;
constexpr double kSongSeconds = 3.25;
constexpr std::uint32_t kFirstNoteTick = 2 * kDivision;

midi::testing::Bytes twoTrackSong() {
    TrackBody melody;
    melody.tempo(0, 500000).tempo(kDivision, 250000).event(0, {0xC0, 0});
    const std::uint8_t notes[] = {60, 64, 67, 72, 67, 64, 60, 62, 65, 69, 74, 69, 65, 62, 60, 67};
    std::uint32_t delta = kDivision;
    for (const std::uint8_t note : notes) {
        melody.event(delta, {0x90, note, 100}).event(kDivision / 2, {0x80, note, 64});
        delta = 0;
    }
    // 16 eighths end at 8 beats after the first note; a chord holds the last two beats up to the end.
    melody.event(0, {0x90, 60, 90}).event(0, {0x90, 64, 90}).event(2 * kDivision, {0x80, 60, 64});
    melody.event(0, {0x80, 64, 64}).end(0);

    TrackBody bass;
    bass.event(0, {0xC1, 33});
    std::uint32_t bassDelta = kFirstNoteTick + kDivision;
    for (const std::uint8_t note : {36, 43, 41, 43, 36, 41, 43, 36, 31}) {
        bass.event(bassDelta, {0x91, note, 110}).event(kDivision, {0x81, note, 64});
        bassDelta = 0;
    }
    bass.end(0);
    return midi::testing::smf(1, kDivision, {melody, bass});
}

// The desktop's dialogs as a user answers them: the open dialog picks the song, the save dialog takes the name it
// offers, in the folder it offers it in (the current one for a bare name).
class UserDialog : public FileDialog {
public:
    explicit UserDialog(QString song) : song_(std::move(song)) {}
    std::vector<QString> offeredForSave;

protected:
    std::optional<QString> ask(QWidget*, Kind kind) override {
        if (kind == Kind::Open) {
            return song_;
        }
        offeredForSave.push_back(FileName);
        return QFileInfo(FileName).absoluteFilePath();
    }

private:
    QString song_;
};

void ensureApplication() {
    if (QApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "test_e2e";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

// The current folder for the length of a test, put back afterwards.
class CurrentFolder {
public:
    explicit CurrentFolder(const QString& path) : saved_(QDir::currentPath()) { QDir::setCurrent(path); }
    ~CurrentFolder() { QDir::setCurrent(saved_); }

private:
    QString saved_;
};

std::uint32_t le32(const QByteArray& bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const QByteArray& bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
    return std::uint16_t(p[0] | (p[1] << 8));
}

// A WAVE file read chunk by chunk, as a player would find its format and its samples.
struct WaveFile {
    bool riff = false;
    std::uint32_t riffSize = 0;
    std::uint16_t formatTag = 0, channels = 0, blockAlign = 0, bitsPerSample = 0;
    std::uint32_t samplesPerSec = 0, bytesPerSec = 0;
    std::optional<std::uint32_t> dataSize;
    std::vector<std::int16_t> samples;  // interleaved left, right
};

WaveFile readWave(const QString& path) {
    QFile file(path);
    WaveFile wave;
    if (!file.open(QIODevice::ReadOnly)) {
        return wave;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        return wave;
    }
    wave.riff = true;
    wave.riffSize = le32(bytes, 4);
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const std::uint32_t size = le32(bytes, at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
            wave.formatTag = le16(bytes, body);
            wave.channels = le16(bytes, body + 2);
            wave.samplesPerSec = le32(bytes, body + 4);
            wave.bytesPerSec = le32(bytes, body + 8);
            wave.blockAlign = le16(bytes, body + 12);
            wave.bitsPerSample = le16(bytes, body + 14);
        } else if (id == "data") {
            wave.dataSize = size;
            const qsizetype present = std::min<qsizetype>(size, bytes.size() - body) / 2;
            wave.samples.resize(static_cast<std::size_t>(present));
            for (qsizetype i = 0; i < present; ++i) {
                wave.samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(le16(bytes, body + 2 * i));
            }
        }
        at = body + size + (size & 1);
    }
    return wave;
}

// The byte count in the length label, " 3.5 s ( 617400 bytes)\r\n".
std::optional<std::uint64_t> labelBytes(const QString& text) {
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("\\(\\s*(\\d+) bytes\\)")).match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toULongLong();
}

int peakOf(const std::vector<std::int16_t>& samples, std::size_t fromFrame, std::size_t toFrame) {
    int peak = 0;
    for (std::size_t i = 2 * fromFrame; i < std::min(samples.size(), 2 * toFrame); ++i) {
        peak = std::max(peak, std::abs(int(samples[i])));
    }
    return peak;
}

std::size_t firstSoundingFrame(const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0) {
            return i / 2;
        }
    }
    return samples.size() / 2;
}

// The main use from the user's side, on the real window, the real media service and the virtual card: choose a
// song, press the recording button, let the monitor end the recording at the song's end, listen, save under the
// offered name, and find in the file the song that was chosen.
TEST(SongToWave, ARecordedSongIsSavedUnderTheOfferedNameAsTheWholeSongAndLittleMore) {
    // Card time runs at wall speed: the monitor looks every second of wall time, and the bound on what is recorded
    // after the song's end is in card time, so a faster card would stretch it.
    ASSERT_EQ(setenv("SONABAR_CARD_SPEED", "1", 1), 0);
    ensureApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const CurrentFolder inFolder(folder.path());
    const QString song = folder.filePath(QStringLiteral("Twin Tracks.mid"));
    {
        const midi::testing::Bytes bytes = twoTrackSong();
        QFile file(song);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    }

    std::vector<QString> messages;
    auto dialog = std::make_shared<UserDialog>(song);
    QString lengthLabel;
    bool sawRecording = false;
    bool sawPlaying = false;
    {
        Rec rec(RecEnvironment{&mci::sendString, [&](const QString& text) { messages.push_back(text); }, dialog,
                               &currentDateTime, [] { QCoreApplication::processEvents(); }});
        rec.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&rec));

        QTest::mouseClick(rec.GetMidiFile, Qt::LeftButton);
        EXPECT_EQ(rec.state.MidiFile, song);

        ASSERT_TRUE(rec.Recording->isEnabled());
        QTest::mouseClick(rec.Recording, Qt::LeftButton);
        EXPECT_FALSE(rec.Recording->isEnabled());
        EXPECT_TRUE(rec.StopIt->isEnabled());
        sawRecording = QTest::qWaitFor([&] { return rec.windowTitle() == QStringLiteral("Sonabar: recording"); }, 2000);

        // The monitor ends the recording by itself; nobody presses the stop button.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec.SaveIt->isEnabled(); }, 20000));
        EXPECT_TRUE(rec.PlayWave->isEnabled());
        EXPECT_FALSE(rec.StopIt->isEnabled());
        EXPECT_EQ(rec.RecInfo(14)->text(), QStringLiteral("3250"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return rec.windowTitle() == QStringLiteral("Sonabar: stopped"); }, 2000));
        // A stopped capture keeps its length; the tick after the stop shows it.
        QTest::qWait(400);
        lengthLabel = rec.RecInfo(9)->text();

        QTest::mouseClick(rec.PlayWave, Qt::LeftButton);
        sawPlaying = QTest::qWaitFor([&] { return rec.windowTitle() == QStringLiteral("Sonabar: playing"); }, 2000);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rec.windowTitle() == QStringLiteral("Sonabar: stopped"); }, 20000));

        ASSERT_TRUE(rec.SaveIt->isEnabled());
        QTest::mouseClick(rec.SaveIt, Qt::LeftButton);
        rec.close();
    }
    EXPECT_TRUE(sawRecording);
    EXPECT_TRUE(sawPlaying);
    ASSERT_EQ(messages.size(), 1u);
    // The song device stays open until the next "close all"; close it before its file goes.
    mci::sendString("close all", nullptr, 0, 0);

    // The save dialog offered the song's name with the wave ending, and the file is there under it.
    ASSERT_EQ(dialog->offeredForSave.size(), 1u);
    const QString offered = dialog->offeredForSave.front();
    EXPECT_EQ(QFileInfo(offered).fileName(), QStringLiteral("Twin Tracks.Wav"));
    const QString saved = QFileInfo(offered).absoluteFilePath();
    ASSERT_TRUE(QFileInfo::exists(saved));

    const WaveFile wave = readWave(saved);
    ASSERT_TRUE(wave.riff);
    EXPECT_EQ(wave.riffSize, QFileInfo(saved).size() - 8);
    EXPECT_EQ(wave.formatTag, 1);  // PCM
    EXPECT_EQ(wave.samplesPerSec, 44100u);
    EXPECT_EQ(wave.bitsPerSample, 16);
    EXPECT_EQ(wave.channels, 2);
    EXPECT_EQ(wave.blockAlign, 4);
    EXPECT_EQ(wave.bytesPerSec, 176400u);
    ASSERT_TRUE(wave.dataSize.has_value());
    ASSERT_EQ(wave.samples.size() * 2, *wave.dataSize);

    // What the length label showed is what the file holds.
    const std::optional<std::uint64_t> shownBytes = labelBytes(lengthLabel);
    ASSERT_TRUE(shownBytes.has_value()) << lengthLabel.toStdString();
    EXPECT_EQ(*shownBytes, *wave.dataSize) << lengthLabel.toStdString();

    // The whole song is there, and at most 1.2 s after its last event.
    const std::size_t frames = wave.samples.size() / 2;
    EXPECT_GE(frames, std::size_t(kSongSeconds * kRate));
    EXPECT_LE(frames, std::size_t((kSongSeconds + 1.2) * kRate))
        << "recorded after the song's end: " << double(frames) / kRate - kSongSeconds << " s";
    RecordProperty("SecondsAfterSongEnd", QString::number(double(frames) / kRate - kSongSeconds).toStdString());

    // Not silent: the melody and the bass sound up to the song's last beat.
    EXPECT_GT(peakOf(wave.samples, 0, frames), 3000);
    EXPECT_GT(peakOf(wave.samples, std::size_t((kSongSeconds - 0.5) * kRate), std::size_t(kSongSeconds * kRate)), 1000);

    // The first note, due at 33075 after the rest that crosses the tempo change, starts where the synthesizer
    // plays it: on its first 64-frame block at or after the due frame, which begins at 33088. The capture is
    // silent up to there, so the first frame that is not zero belongs to the note; the piano's attack takes a few
    // dozen frames to reach one step of 16 bits, so it falls inside that block, not at its first frame. A capture
    // that began one block early or late against the song, or a tempo change applied at the wrong tick, misses.
    const auto due = std::size_t(kFirstNoteSeconds * kRate);
    const std::size_t block = (due + 63) / 64 * 64;
    const std::size_t onset = firstSoundingFrame(wave.samples);
    EXPECT_GE(onset, block);
    EXPECT_LT(onset, block + 64);
    RecordProperty("FirstNoteFrame", int(onset));

    // libsndfile, the library the service writes with, reads the same file back to the same length.
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(saved).constData(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    sf_close(file);

    // The one box says what was saved: the file, and the loudness and true peak that the file, measured here on
    // its samples, has; the song stays below full scale as played, so no sample is clipped.
    const QRegularExpressionMatch said =
        QRegularExpression(QStringLiteral("^The recording has been saved\\r\\nFilename: (.+)\\r\\nLoudness "
                                          "(-?\\d+\\.\\d) LUFS, true peak (-?\\d+\\.\\d) dBTP, no sample clipped$"))
            .match(messages.front());
    ASSERT_TRUE(said.hasMatch()) << messages.front().toStdString();
    EXPECT_EQ(QFileInfo(said.captured(1)).absoluteFilePath(), saved);
    ebur128_state* meter = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(meter, nullptr);
    ASSERT_EQ(ebur128_add_frames_short(meter, wave.samples.data(), frames), EBUR128_SUCCESS);
    double lufs = 0;
    double left = 0;
    double right = 0;
    ASSERT_EQ(ebur128_loudness_global(meter, &lufs), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_true_peak(meter, 0, &left), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_true_peak(meter, 1, &right), EBUR128_SUCCESS);
    ebur128_destroy(&meter);
    // One decimal is said: within half a step of it, and a little for the last bit of a float.
    EXPECT_NEAR(said.captured(2).toDouble(), lufs, 0.051);
    EXPECT_NEAR(said.captured(3).toDouble(), 20 * std::log10(std::max(left, right)), 0.051);
    EXPECT_EQ(std::count_if(wave.samples.begin(), wave.samples.end(),
                            [](std::int16_t v) { return v == 32767 || v == -32768; }),
              0);
}

}  // namespace
}  // namespace sonabar
