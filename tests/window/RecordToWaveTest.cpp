#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "platform/mci/MediaControl.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

// The whole main path through the real media service on the virtual card: record, stop, save, and read it back.
TEST(RecordToWave, RealServiceOnTheVirtualCardWritesAValidWaveFile) {
    testing::ensureApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString target = folder.filePath(QStringLiteral("take one.wav"));

    std::vector<QString> messages;
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    dialog->answers = {target};
    DateTime now = testing::at(2026, 12, 12, 12, 0, 0);
    {
        Rec rec(RecEnvironment{&mci::sendString, [&](const QString& text) { messages.push_back(text); }, dialog,
                               [&] { return now; }, [] {}});
        rec.Recording_Click();
        // A few tenths of a second of recording as the capture counts them, however slowly a busy machine runs it.
        EXPECT_TRUE(QTest::qWaitFor(
            [] {
                // In frames: the window sets the time format it wants before each of its own queries.
                char length[32] = {};
                return mci::sendString("set capture time format samples", nullptr, 0, 0) == 0 &&
                       mci::sendString("status capture length", length, sizeof length, 0) == 0 &&
                       std::atol(length) >= 44100 * 4 / 10;
            },
            20000));
        now = testing::at(2026, 12, 12, 12, 0, 1);
        rec.StopIt_Click();
        rec.SaveIt_Click();
        rec.close();
    }
    ASSERT_TRUE(QFileInfo::exists(target));

    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(target).constData(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // At least the 0.4 s waited for; the timers and the service's start make it a little longer.
    EXPECT_GE(info.frames, 44100 * 4 / 10);
    EXPECT_LT(info.frames, 44100 * 5);
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);

    // Without a song the virtual card records its own mix, which is silence here: the one box says the file was
    // saved and that what it holds is silent, with no loudness to measure and nothing clipped.
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), static_cast<std::ptrdiff_t>(samples.size()));
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("The recording has been saved\r\nFilename: ") + target +
                                             QStringLiteral("\r\nLoudness too low to measure, silent, no sample "
                                                            "clipped")});
}

// A song that cannot play because the settings file names a SoundFont that is no file is said once, in one box:
// the file, the setting that names it and why; the recording goes on without the song.
TEST(RecordToWave, ASettingsFileSoundFontThatIsNoFileIsSaidOnceWithItsSetting) {
    testing::ensureApplication();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string font = std::getenv("SONABAR_SOUNDFONT") != nullptr ? std::getenv("SONABAR_SOUNDFONT") : "";
    ::unsetenv("SONABAR_SOUNDFONT");
    const std::string config = std::string(std::getenv("XDG_CONFIG_HOME")) + "/Sonabar";
    std::filesystem::create_directories(config);
    const std::string file = config + "/Sonabar.conf";
    std::ofstream(file) << "[synth]\nsoundfont=/dev/zero\n";
    // One note, a tenth of a second long.
    const QString song = folder.filePath(QStringLiteral("song.mid"));
    {
        const char bytes[] = "MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x0c\0\x90\x3c\x40\x0a\x80\x3c\0\0\xff\x2f\0";
        std::ofstream(song.toStdString(), std::ios::binary).write(bytes, sizeof bytes - 1);
    }

    std::vector<QString> messages;
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    DateTime now = testing::at(2026, 12, 12, 12, 0, 0);
    {
        Rec rec(RecEnvironment{&mci::sendString, [&](const QString& text) { messages.push_back(text); }, dialog,
                               [&] { return now; }, [] {},
                               [](std::int32_t code) { return QString::fromStdString(mci::errorTextWithDetail(code)); }});
        rec.chooseSong(song);
        rec.Recording_Click();
        rec.StopIt_Click();
        mci::sendString("close all", nullptr, 0, 0);
    }
    std::filesystem::remove(file);
    ::setenv("SONABAR_SOUNDFONT", font.c_str(), 1);

    ASSERT_EQ(messages.size(), 1u);
    const QString& box = messages.front();
    EXPECT_TRUE(box.startsWith(QStringLiteral("The song cannot be played: The SoundFont /dev/zero (named by "
                                              "synth/soundfont in ") +
                               QString::fromStdString(file) +
                               QStringLiteral(") cannot be used: it is a device, not a file.\r\n")))
        << box.toStdString();
    EXPECT_EQ(box.count(QStringLiteral("cannot be played")), 1) << box.toStdString();
}

}  // namespace
}  // namespace sonabar
