#include <gtest/gtest.h>
#include <sndfile.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <optional>

#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/MidiSong.h"
#include "platform/midi/SmfBuilder.h"
#include "text/FileNames.h"
#include "window/CommandLine.h"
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

// A song named with a double quote, a line break, ESC and bytes that are not UTF-8, given on the command line:
// it is chosen, played and recorded, and saved under a name made from it, byte for byte.
TEST(RecordToWave, ASongNamedWithAnyBytesIsRecordedAndSavedUnderItsName) {
    testing::ensureApplication();
    testing::UserFolders user;
    midi::testing::TempFolder folder;
    const std::string stem = "so \"q\"\nng\x1b\xff\xfe";
    midi::testing::TrackBody t;
    t.event(0, {0xc0, 0}).event(0, {0x90, 60, 120}).event(480, {0x80, 60, 0});
    const std::string song = folder.file(stem + ".mid", midi::testing::smf(0, 480, {t.end()}));
    char program[] = "sonabar";
    std::string argument = song;
    char* argv[] = {program, argument.data(), nullptr};
    const CommandLine line = readCommandLine(argumentsOf(2, argv));
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.text.toStdString();
    EXPECT_EQ(bytesOfName(line.song).toStdString(), song);

    std::vector<QString> messages;
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    {
        RecEnvironment environment{&mci::sendString, [&](const QString& text) { messages.push_back(text); }, dialog,
                                   [] { return testing::at(2026, 12, 12, 12, 0, 0); }, [] {}};
        // The song is read when it is chosen, as the program reads it.
        environment.checkSong = [](const QString& path) {
            return QString::fromStdString(midi::songProblem(bytesOfName(path).toStdString()));
        };
        Rec rec(std::move(environment));
        rec.chooseSong(line.song);
        ASSERT_EQ(rec.state.MidiFile, line.song);
        rec.Recording_Click();
        // The song's own end stops the recording.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !rec.StopIt->isEnabled(); }, 30000));
        // The save dialog offers the song's name with .Wav; it is taken as offered.
        dialog->answers = {std::nullopt};
        rec.SaveIt_Click();
        ASSERT_FALSE(dialog->shown.empty());
        const QString offered = dialog->shown.back().fileName;
        EXPECT_EQ(bytesOfName(offered).toStdString(), (folder.path() / (stem + ".Wav")).string());
        dialog->answers = {offered};
        rec.SaveIt_Click();
        rec.close();
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("The recording has been saved"))) << messages[0].toStdString();
    const std::string saved = (folder.path() / (stem + ".Wav")).string();
    SF_INFO info{};
    SNDFILE* file = sf_open(saved.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    // Half a second of piano, not the silence of a recording without its song.
    EXPECT_GT(info.frames, 44100 / 2);
    EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 1000);
}

// Sets a file size limit for the length of a test; writing past it fails with EFBIG, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // The process would be killed by SIGXFSZ otherwise; the write is to fail as on a full disk.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

// A save that fails, through the real service: the box says why and what stays true, and nothing afterwards says
// the recording was saved. The boxes here let the window's timers run while they are open, as a modal box does.
TEST(RecordToWave, AFailedSaveSaysWhyAndIsNeverCalledSaved) {
    testing::ensureApplication();
    testing::UserFolders user;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        const char* name;
        QString target;
        bool older;           // a file of that name is there before the save
        bool limitFileSize;   // the save meets a full disk (a file size limit below the recording's size)
        const char* why;      // the service's reason, in its words
    };
    const Case cases[] = {
        {"a folder that does not exist", folder.filePath(QStringLiteral("no such folder/take.wav")), false, false,
         "its folder does not exist"},
        {"a full disk, over an older file", folder.filePath(QStringLiteral("take.wav")), true, true,
         "the disk is full or the file is too large"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.older) {
            QFile older(test.target);
            ASSERT_TRUE(older.open(QIODevice::WriteOnly));
            older.write("older take");
        }
        std::vector<QString> messages;
        auto dialog = std::make_shared<testing::ScriptedDialog>();
        dialog->answers = {test.target};
        DateTime now = testing::at(2026, 12, 12, 12, 0, 0);
        {
            RecEnvironment environment{&mci::sendString,
                                       [&](const QString& text) {
                                           messages.push_back(text);
                                           // The status tick comes five times a second; a box stays up longer.
                                           QTest::qWait(700);
                                       },
                                       dialog, [&] { return now; }, [] {}};
            // The service's own sentences, as the program gives the window.
            environment.errorText = [](std::int32_t code) {
                return QString::fromStdString(mci::errorTextWithDetail(code));
            };
            Rec rec(std::move(environment));
            rec.Recording_Click();
            ASSERT_TRUE(QTest::qWaitFor(
                [] {
                    char length[32] = {};
                    return mci::sendString("set capture time format samples", nullptr, 0, 0) == 0 &&
                           mci::sendString("status capture length", length, sizeof length, 0) == 0 &&
                           std::atol(length) >= 44100 / 2;
                },
                20000));
            now = testing::at(2026, 12, 12, 12, 0, 1);
            rec.StopIt_Click();
            QTest::qWait(300);
            const QString targetBefore = rec.RecInfo(11)->text();
            {
                std::optional<FileSizeLimit> limit;
                if (test.limitFileSize) {
                    limit.emplace(16 * 1024);
                }
                rec.SaveIt_Click();
            }
            QTest::qWait(300);
            EXPECT_EQ(rec.RecInfo(11)->text(), targetBefore);
            EXPECT_TRUE(rec.state.SavedName.isEmpty());
            rec.close();
        }
        ASSERT_EQ(messages.size(), 1u) << messages.back().toStdString();
        const QString& box = messages.front();
        EXPECT_TRUE(box.startsWith(QStringLiteral("Saving file failed, file name was: ") + test.target));
        EXPECT_TRUE(box.contains(QLatin1String(test.why))) << box.toStdString();
        EXPECT_TRUE(box.contains(QStringLiteral("The recording is still there"))) << box.toStdString();
        EXPECT_EQ(box.contains(QStringLiteral("The file that was there before is untouched")), test.older);
        if (test.older) {
            QFile older(test.target);
            ASSERT_TRUE(older.open(QIODevice::ReadOnly));
            EXPECT_EQ(older.readAll(), QByteArray("older take"));
        } else {
            EXPECT_FALSE(QFileInfo::exists(test.target));
        }
        // Nothing is left beside the target.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), test.older ? 1 : 0);
    }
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
    // The program hands the service the settings in force as its window starts (see makeMainWindow()).
    mci::MediaService::useProcessSettings(mci::ServiceSettings::load());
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
    mci::MediaService::useProcessSettings(mci::ServiceSettings::load());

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
