#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "media/NumberText.h"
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

}  // namespace
}  // namespace sonabar
