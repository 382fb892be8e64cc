// The window's recording of a song that marks a loop: it plays the loop as the settings file says and stops where
// the fade ends, and its save holds the loop when the settings ask for it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QTest>
#include <filesystem>
#include <fstream>

#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/MidiSong.h"
#include "platform/midi/SmfBuilder.h"
#include "text/FileNames.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

TEST(LoopedSongRecording, StopsWhereTheFadeEndsAndItsSaveHoldsTheLoop) {
    testing::ensureApplication();
    testing::UserFolders user;
    std::filesystem::create_directories(user.configHome() + "/Sonabar");
    std::ofstream(user.configHome() + "/Sonabar/Sonabar.conf")
        << "[loop]\ncount=2\nfade-s=1\nfade-delay-s=0.25\nwrite-points=true\n";
    // The program hands the service the settings in force as its window starts (see makeMainWindow()).
    mci::MediaService::useProcessSettings(mci::ServiceSettings::load());
    // At 120 bpm, 480 ticks a quarter: controller 111 at tick 240 (250 ms), the song's end at tick 720 (750 ms).
    midi::testing::TempFolder folder;
    midi::testing::TrackBody t;
    t.event(0, {0xc0, 19})
        .event(0, {0x90, 60, 110})
        .event(240, {0xb0, 111, 0})
        .event(0, {0x90, 64, 110})
        .event(480, {0x80, 64, 0})
        .event(0, {0x80, 60, 0});
    const std::string song = folder.file("loop.mid", midi::testing::smf(0, 480, {t.end()}));

    std::vector<QString> messages;
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    const QString target = QString::fromStdString((folder.path() / "loop.wav").string());
    {
        RecEnvironment environment{&mci::sendString, [&](const QString& text) { messages.push_back(text); }, dialog,
                                   [] { return testing::at(2026, 12, 12, 12, 0, 0); }, [] {}};
        Rec rec(std::move(environment));
        rec.chooseSong(nameFromBytes(QByteArray::fromStdString(song)));
        rec.Recording_Click();
        // The song's end, with its loops and fade, stops the recording.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !rec.StopIt->isEnabled(); }, 30000));
        dialog->answers = {target};
        rec.SaveIt_Click();
        rec.close();
    }
    std::filesystem::remove(user.configHome() + "/Sonabar/Sonabar.conf");
    mci::MediaService::useProcessSettings(mci::ServiceSettings::load());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("The recording has been saved"))) << messages[0].toStdString();
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(target).constData(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    SF_INSTRUMENT instrument{};
    const bool hasLoop = sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE;
    sf_close(file);
    // By hand: 0.25 s of intro, two passes of 0.5 s, 0.25 s more, a fade of 1 s: 2.5 s, 110250 frames.
    EXPECT_EQ(info.frames, 110250);
    // The loop: from frame 11025 (0.25 s) to 33075 (0.75 s), libsndfile giving the frame after it.
    ASSERT_TRUE(hasLoop);
    ASSERT_EQ(instrument.loop_count, 1);
    EXPECT_EQ(instrument.loops[0].start, 11025u);
    EXPECT_EQ(instrument.loops[0].end, 33075u);
}

}  // namespace
}  // namespace sonabar
