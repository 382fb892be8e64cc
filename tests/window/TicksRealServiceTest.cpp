#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <sndfile.h>

#include "FileSizeLimit.h"
#include "media/NumberText.h"
#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

// One second of middle C at 120 beats a minute: a format 0 file with 480 ticks a beat.
QByteArray oneSecondSong() {
    const unsigned char bytes[] = {
        'M',  'T',  'h',  'd',  0,    0,    0,    6,  0, 0, 0, 1, 0x01, 0xE0,  //
        'M',  'T',  'r',  'k',  0,    0,    0,    23,                          //
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,                              // tempo 500000 us a beat
        0x00, 0xC0, 0x00,                                                      // piano
        0x00, 0x90, 0x3C, 0x64,                                                // note on
        0x87, 0x40, 0x80, 0x3C, 0x40,                                          // 960 ticks later, note off
        0x00, 0xFF, 0x2F, 0x00,                                                // end of track
    };
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string status(const char* command) {
    char reply[128] = {};
    EXPECT_EQ(mci::sendString(command, reply, sizeof reply, 0), 0) << command;
    return reply;
}

// The song recorded through the real service on the virtual card ends the recording by itself: the playback
// monitor sees the position reach the length and stops the capture and the song.
TEST(TicksRealService, SongRecordingStopsByItselfAtTheSongsEnd) {
    testing::ensureApplication();
    // A raised card speed makes the song end sooner; it counts only if this process has not used the card yet.
    const bool speedSet = std::getenv("SONABAR_CARD_SPEED") == nullptr && setenv("SONABAR_CARD_SPEED", "4", 0) == 0;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString song = folder.filePath(QStringLiteral("tune.mid"));
    {
        QFile file(song);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(oneSecondSong());
    }

    std::vector<QString> messages;
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    dialog->answers = {song};
    const DateTime now = testing::at(2026, 12, 12, 12, 0, 0);
    {
        Rec rec(RecEnvironment{&mci::sendString, [&](const QString& text) { messages.push_back(text); }, dialog,
                               [&] { return now; }, [] {}});
        rec.GetMidiFile_Click();
        ASSERT_EQ(rec.state.MidiFile, song);
        rec.Recording_Click();
        ASSERT_TRUE(rec.Timer1->isActive());

        EXPECT_TRUE(QTest::qWaitFor([&] { return !rec.Timer1->isActive(); }, 30000));
        EXPECT_FALSE(rec.StopIt->isEnabled());
        EXPECT_TRUE(rec.SaveIt->isEnabled());
        EXPECT_TRUE(rec.PlayWave->isEnabled());
        // The labels show the song's length as the device reports it, and a position that reached it.
        const std::string length = status("status midi length");
        EXPECT_EQ(rec.RecInfo(14)->text().toStdString(), length);
        EXPECT_GE(leadingNumber(rec.RecInfo(15)->text()), leadingNumber(QString::fromStdString(length)));
        EXPECT_GT(rec.Slider1->maximum(), 0);
        // The status tick sees the stopped capture and its length.
        EXPECT_TRUE(QTest::qWaitFor([&] { return rec.windowTitle() == QStringLiteral("Sonabar: stopped"); }, 5000));
        EXPECT_NE(rec.RecInfo(9)->text(), QStringLiteral(" 0 s ( 0 bytes)\r\n"));
        rec.close();
    }
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
    // The song device stays open until the next "close all"; close it before its file goes.
    char none[1] = {};
    mci::sendString("close all", none, 0, 0);
    if (speedSet) {
        unsetenv("SONABAR_CARD_SPEED");
    }
}

// What the window tests on the real service share: a window on the process's service whose boxes are recorded.
struct RealWindow {
    std::vector<QString> messages;
    std::shared_ptr<testing::ScriptedDialog> dialog = std::make_shared<testing::ScriptedDialog>();
    DateTime now = testing::at(2026, 12, 12, 12, 0, 0);
    Rec rec{RecEnvironment{&mci::sendString, [this](const QString& text) { messages.push_back(text); }, dialog,
                           [this] { return now; }, [] {},
                           [](std::int32_t code) { return QString::fromStdString(mci::errorText(code)); }}};
};

// Frames in a saved file, read back by libsndfile.
sf_count_t framesIn(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (file == nullptr) {
        return -1;
    }
    sf_close(file);
    return info.frames;
}

// True when libsndfile reads the file and finds only zero samples in it.
bool silentFile(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (file == nullptr) {
        return false;
    }
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return got == info.frames && std::count(samples.begin(), samples.end(), 0) == static_cast<std::ptrdiff_t>(samples.size());
}

// The box a save by clicking shows for a silent recording: its name, and that it holds no sound and lost none.
QString savedSilenceText(const QString& target) {
    return QStringLiteral("The recording has been saved\r\nFilename: ") + target +
           QStringLiteral("\r\nLoudness too low to measure, silent, no sample clipped");
}

// A capture stopped by a file size limit, as by a full disk: the window says why, once, and the capture can then be
// played and saved by clicking.
TEST(TicksRealService, ACaptureStoppedByAFileSizeLimitIsPlayedAndSavedByClicking) {
    testing::ensureApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RealWindow window;
    Rec& rec = window.rec;
    {
        sonabar::testing::FileSizeLimit limit(256 * 1024, sonabar::testing::FileSizeLimit::Signal::LeftToTheProgram);
        rec.Recording_Click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return rec.SaveIt->isEnabled(); }, 20000));
    }
    EXPECT_EQ(rec.windowTitle(), QStringLiteral("Sonabar: stopped"));
    EXPECT_FALSE(rec.StopIt->isEnabled());
    EXPECT_TRUE(rec.PlayWave->isEnabled());
    EXPECT_TRUE(rec.Recording->isEnabled());
    ASSERT_EQ(window.messages.size(), 1u);
    EXPECT_TRUE(window.messages[0].contains(QString::fromStdString(mci::errorText(mci::kRecordingWriteFailed))))
        << window.messages[0].toStdString();

    QTest::mouseClick(rec.PlayWave, Qt::LeftButton);
    EXPECT_EQ(status("status capture mode"), "playing");
    QTest::mouseClick(rec.StopIt, Qt::LeftButton);
    const QString target = folder.filePath(QStringLiteral("kept.wav"));
    window.dialog->answers = {target};
    QTest::mouseClick(rec.SaveIt, Qt::LeftButton);
    const sf_count_t frames = framesIn(target);
    EXPECT_GT(frames, 0);
    EXPECT_LE(frames * 4, 256 * 1024);
    // The virtual card records silence without a song; the save's box says so, after the box of the limit.
    EXPECT_TRUE(silentFile(target));
    ASSERT_EQ(window.messages.size(), 2u);
    EXPECT_EQ(window.messages[1], savedSilenceText(target));
    rec.close();
}

// A song that cannot be played, here for want of its SoundFont: its text is shown once, the recording runs without
// it and is stopped and saved by clicking.
TEST(TicksRealService, AMissingSoundFontIsSaidOnceAndTheRecordingCanBeStoppedAndSaved) {
    testing::ensureApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString song = folder.filePath(QStringLiteral("tune.mid"));
    {
        QFile file(song);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(oneSecondSong());
    }
    const std::string oldFont = std::getenv("SONABAR_SOUNDFONT") != nullptr ? std::getenv("SONABAR_SOUNDFONT") : "";
    setenv("SONABAR_SOUNDFONT", folder.filePath(QStringLiteral("gone.sf2")).toLocal8Bit().constData(), 1);
    RealWindow window;
    Rec& rec = window.rec;
    window.dialog->answers = {song};
    rec.GetMidiFile_Click();
    rec.Recording_Click();
    QTest::qWait(1500);
    setenv("SONABAR_SOUNDFONT", oldFont.c_str(), 1);
    ASSERT_EQ(window.messages.size(), 1u);
    EXPECT_TRUE(window.messages[0].contains(QStringLiteral("SONABAR_SOUNDFONT"))) << window.messages[0].toStdString();
    EXPECT_EQ(rec.windowTitle(), QStringLiteral("Sonabar: recording"));
    EXPECT_EQ(rec.RecInfo(10)->text(), QStringLiteral("None: the song cannot be played"));
    ASSERT_TRUE(rec.StopIt->isEnabled());
    QTest::mouseClick(rec.StopIt, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rec.windowTitle() == QStringLiteral("Sonabar: stopped"); }, 5000));
    const QString target = folder.filePath(QStringLiteral("take.wav"));
    window.dialog->answers = {target};
    QTest::mouseClick(rec.SaveIt, Qt::LeftButton);
    EXPECT_GT(framesIn(target), 44100);
    // The song could not sound, so the recording is silent, and the save's box says so.
    EXPECT_TRUE(silentFile(target));
    ASSERT_EQ(window.messages.size(), 2u);
    EXPECT_EQ(window.messages[1], savedSilenceText(target));
    rec.close();
}

}  // namespace
}  // namespace sonabar
