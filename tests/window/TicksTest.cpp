#include <gtest/gtest.h>

#include <filesystem>

#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LocaleGuard.h"
#include "window/ProgrammeDialog.h"
#include "window/RecordingLabels.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::at;

constexpr double kOneSecond = 1.0 / 86400.0;

// A media service that keeps a capture's length, mode and time format and a song's length and position, and
// answers the status queries from them; the capture's commands move its mode as a device's would. A command listed
// in `codes` fails and writes nothing into the reply.
struct FakeService {
    std::vector<std::string> commands;
    std::map<std::string, std::int32_t> codes;
    std::string format = "ms";
    std::string lengthMs = "0";
    std::string lengthBytes = "0";
    std::string mode = "stopped";
    std::optional<std::string> songLength;  // nothing: no song device open
    std::string songPosition = "0";
    std::string songMode = "playing";
    std::string stopReason = "0";  // the reply to "status capture error"
    std::string product = "Sonabar virtual sound card";  // the reply to "info capture product"
    std::map<std::string, std::string> replies;             // of other commands, by their whole text

    MediaSend send() {
        return [this](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
            const std::string text = command;
            commands.push_back(text);
            const auto failure = codes.find(text);
            if (failure != codes.end()) {
                return failure->second;
            }
            std::optional<std::string> answer = std::string();
            if (text == "record capture") {
                mode = "recording";
            } else if (text == "play capture from 0") {
                mode = "playing";
            } else if (text == "stop capture" || text == "close all keep" || text == "close capture keep") {
                mode = "stopped";
            } else if (text == "status capture error") {
                answer = stopReason;
            } else if (text == "info capture product") {
                answer = product;
            } else if (text.rfind("set capture time format ", 0) == 0) {
                format = text.substr(std::strlen("set capture time format "));
            } else if (text == "status capture length") {
                answer = format == "bytes" ? lengthBytes : lengthMs;
            } else if (text == "status capture mode") {
                answer = mode;
            } else if (text == "status capture channels") {
                answer = "2";
            } else if (text == "status capture bitspersample") {
                answer = "16";
            } else if (text == "status capture samplespersec") {
                answer = "44100";
            } else if (text == "status midi length") {
                if (!songLength) {
                    return 263;
                }
                answer = songLength;
            } else if (text == "status midi position") {
                answer = songPosition;
            } else if (text == "status midi mode") {
                answer = songMode;
            } else if (const auto fixed = replies.find(text); fixed != replies.end()) {
                answer = fixed->second;
            }
            if (reply != nullptr && capacity > answer->size()) {
                std::memcpy(reply, answer->c_str(), answer->size() + 1);
            }
            return 0;
        };
    }

    std::size_t count(const std::string& command) const {
        return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
    }
};

using sonabar::testing::LocaleGuard;

class TicksTest : public ::testing::Test {
protected:
    // A private music folder: the programme's automatic save makes it, never one in the home of whoever runs this.
    testing::UserFolders folders;

    void SetUp() override {
        testing::ensureApplication();
        rec = std::make_unique<Rec>(RecEnvironment{service.send(),
                                                   [this](const QString& text) {
                                                       messages.push_back(text);
                                                       ++openBoxes;
                                                       maxOpenBoxes = std::max(maxOpenBoxes, openBoxes);
                                                       if (whileBoxOpen) {
                                                           whileBoxOpen();
                                                       }
                                                       --openBoxes;
                                                   },
                                                   std::make_shared<testing::ScriptedDialog>(),
                                                   [this] { return now; },
                                                   {}});
        // Ticks are run by hand here.
        rec->Timer1->stop();
        rec->Timer2->stop();
        service.commands.clear();
    }

    std::size_t mark() const { return service.commands.size(); }
    bool sentSince(std::size_t from, const std::string& command) const {
        return std::find(service.commands.begin() + static_cast<std::ptrdiff_t>(from), service.commands.end(),
                         command) != service.commands.end();
    }
    // Arms a programme from `start` to `stop`, as the programme dialog does.
    void arm(DateTime start, DateTime stop, bool autoSave = false) {
        rec->state.StartTime = start;
        rec->state.StopTime = stop;
        rec->state.AutoSave = toFlag(autoSave);
        rec->ProgrammedRecording();
    }

    FakeService service;
    std::vector<QString> messages;
    int openBoxes = 0;
    int maxOpenBoxes = 0;
    std::function<void()> whileBoxOpen;
    DateTime now = at(2026, 12, 12, 10, 0, 0);
    std::unique_ptr<Rec> rec;
};

// --- playback monitor ----------------------------------------------------------------------------------------------

TEST_F(TicksTest, MonitorWithoutASongEndsEachTickAfterTheLengthQuery) {
    rec->state.LastResult = 77;
    for (int i = 0; i < 3; ++i) {
        rec->Timer1_Timer();
    }
    EXPECT_EQ(service.commands, std::vector<std::string>(3, "status midi length"));
    EXPECT_EQ(rec->RecInfo(14)->text(), QStringLiteral("0"));
    EXPECT_EQ(rec->RecInfo(15)->text(), QStringLiteral("0"));
    EXPECT_EQ(rec->state.LastResult, 77);
    EXPECT_TRUE(messages.empty());

    // A length that reads as 0 ends the tick the same way.
    service.songLength = "0";
    rec->Timer1_Timer();
    EXPECT_EQ(service.count("status midi position"), 0u);
    EXPECT_EQ(rec->state.LastResult, 77);
}

TEST_F(TicksTest, MonitorShowsLengthAndPositionAndStopsWhenTheSongNoLongerPlays) {
    struct Case {
        const char* length;
        const char* position;
        const char* mode;
        const char* lengthText;
        const char* positionText;
        int sliderValue;
        bool stops;
    };
    const Case cases[] = {
        {"95000", "94000", "playing", "95000", "94000", 94000, false},
        {"95000", "94999.5", "playing", "95000", "94999.5", 95000, false},
        // At its end, its reverb still ringing: the recording goes on, so that the tail stays whole.
        {"95000", "95000", "playing", "95000", "95000", 95000, false},
        {"95000", "95000", "stopped", "95000", "95000", 95000, true},
        {"95000", "40000", "stopped", "95000", "40000", 40000, true},  // stopped by someone else
        {"95000", "40000", "paused", "95000", "40000", 40000, true},
        {"95000.4", "95000", "stopped", "95000", "95000", 95000, true},  // the length is rounded for its label
        {"1e3", "1000", "stopped", "1000", "1000", 1000, true},
    };
    for (const Case& c : cases) {
        SetUp();
        rec->Recording_Click();
        service.songLength = c.length;
        service.songPosition = c.position;
        service.songMode = c.mode;
        const std::size_t from = mark();
        rec->Timer1_Timer();
        EXPECT_EQ(rec->RecInfo(14)->text(), QString::fromLatin1(c.lengthText)) << c.length << " " << c.position;
        EXPECT_EQ(rec->RecInfo(15)->text(), QString::fromLatin1(c.positionText)) << c.position;
        EXPECT_EQ(rec->Slider1->Value(), c.sliderValue) << c.position;
        EXPECT_EQ(rec->Slider1->maximum(), static_cast<int>(std::lround(std::stod(c.length)))) << c.length;
        EXPECT_EQ(sentSince(from, "stop capture"), c.stops) << c.position;
        EXPECT_EQ(rec->StopIt->isEnabled(), !c.stops) << c.position;
        EXPECT_EQ(rec->SaveIt->isEnabled(), c.stops) << c.position;
    }
}

TEST_F(TicksTest, MonitorStopSwitchesTheMonitorOffAndEndsARunningProgramme) {
    rec->Recording_Click();
    rec->state.ProgramRunning = kTrue;
    ASSERT_TRUE(rec->Timer1->isActive());
    service.songLength = "95000";
    service.songPosition = "95000";
    service.songMode = "stopped";
    now = at(2026, 12, 12, 10, 3, 0);
    rec->Timer1_Timer();
    EXPECT_FALSE(rec->Timer1->isActive());
    EXPECT_FALSE(rec->StopIt->isEnabled());
    EXPECT_EQ(rec->state.ProgramDone, kTrue);
    EXPECT_EQ(rec->state.StopTime, now);
    EXPECT_EQ(service.count("stop capture"), 1u);
}

TEST_F(TicksTest, MonitorStopsWhenTheSongDeviceNoLongerAnswers) {
    // A failed position query reads as the length; a failed mode query as a song that no longer plays.
    rec->Recording_Click();
    service.songLength = "95000";
    service.codes["status midi position"] = 263;
    rec->Timer1_Timer();
    EXPECT_EQ(rec->RecInfo(15)->text(), QStringLiteral("95000"));
    EXPECT_EQ(service.count("stop capture"), 0u);
    service.codes["status midi mode"] = 263;
    rec->Timer1_Timer();
    EXPECT_EQ(rec->state.LastResult, 0);  // overwritten by the stop's own commands
    EXPECT_EQ(service.count("stop capture"), 1u);
}

TEST_F(TicksTest, MonitorSetsThePositionBeyondTheOldMaximumFirst) {
    // The bar still has its start maximum of 10 when the first position arrives.
    service.songLength = "95000";
    service.songPosition = "40000";
    rec->Timer1_Timer();
    EXPECT_EQ(rec->Slider1->Value(), 40000);
    EXPECT_EQ(rec->Slider1->maximum(), 95000);
    EXPECT_EQ(rec->Slider1->value(), 40000);
}

// --- status tick: labels, caption, StopIt ----------------------------------------------------------------------

TEST_F(TicksTest, StatusTickShowsTheLengthAndTheSourceAndTargetNames) {
    service.lengthMs = "2500";
    service.lengthBytes = "441000";
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(9)->text(), QStringLiteral(" 2.5 s ( 441000 bytes)\r\n"));
    // Before a song is chosen the source says what a recording without a song takes in, and there is no target.
    EXPECT_EQ(rec->RecInfo(10)->text(), QStringLiteral("Sonabar's own sound (virtual card; silence without a song)"));
    EXPECT_EQ(rec->RecInfo(11)->text(), QStringLiteral("None"));

    const std::pair<const char*, const char*> songs[] = {
        {"C:\\Songs\\tune.mid", "C:\\Songs\\tune.Wav"},
        {"C:\\Songs\\tune.midi", "C:\\Songs\\tune.mWav"},
        {"/home/ann/music/tune.mid", "/home/ann/music/tune.Wav"},
    };
    for (const auto& [source, target] : songs) {
        rec->chooseSong(QString::fromLatin1(source));
        rec->Timer2_Timer();
        EXPECT_EQ(rec->RecInfo(10)->text(), QString::fromLatin1(source));
        EXPECT_EQ(rec->RecInfo(11)->text(), QString::fromLatin1(target));
    }
    // The statistics and the mode: eight commands a tick.
    const std::size_t from = mark();
    rec->Timer2_Timer();
    EXPECT_EQ(service.commands.size() - from, 8u);
    EXPECT_EQ(service.commands.back(), "status capture mode");
}

// The statistics box speaks of one recording at a time: the one made since the last reset, or the next one.
TEST_F(TicksTest, StatisticsSpeakOfTheRecordingThroughPlaybackSaveAndNew) {
    LocaleGuard guard(QLocale(QLocale::English, QLocale::UnitedKingdom));
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    rec->env.dialog = dialog;
    auto labels = [this] {
        rec->Timer2_Timer();
        return std::vector<QString>{rec->RecInfo(10)->text(), rec->RecInfo(11)->text(), rec->RecInfo(12)->text(),
                                    rec->RecInfo(13)->text()};
    };
    const QString ownSound = QStringLiteral("Sonabar's own sound (virtual card; silence without a song)");
    rec->chooseSong(QStringLiteral("/music/tune.mid"));
    now = at(2026, 12, 12, 10, 1, 0);
    rec->Recording_Click();
    // No programme stops this recording: it has no stop time yet.
    EXPECT_EQ(labels(),
              (std::vector<QString>{"/music/tune.mid", "/music/tune.Wav", "12/12/2026 10:01:00", "still recording"}));
    now = at(2026, 12, 12, 10, 2, 30);
    rec->StopIt_Click();
    EXPECT_EQ(labels()[3], QStringLiteral("12/12/2026 10:02:30"));

    // Stopping a playback is no stop of the recording.
    rec->PlayWave_Click();
    now = at(2026, 12, 12, 10, 3, 0);
    rec->StopIt_Click();
    EXPECT_EQ(labels()[3], QStringLiteral("12/12/2026 10:02:30"));

    // A song chosen after the recording neither renames it nor becomes its source.
    rec->chooseSong(QStringLiteral("/music/other.mid"));
    dialog->answers.push_back(QStringLiteral("/home/ann/x.flac"));
    rec->SaveIt_Click();
    ASSERT_EQ(dialog->shown.size(), 1u);
    EXPECT_EQ(dialog->shown[0].fileName, QStringLiteral("/music/tune.Wav"));  // only a backslash ends a folder
    EXPECT_EQ(labels(), (std::vector<QString>{"/music/tune.mid", "/home/ann/x.flac", "12/12/2026 10:01:00",
                                              "12/12/2026 10:02:30"}));
    // A save that fails names no target.
    service.codes["save capture \"/home/ann/y.wav\""] = 263;
    dialog->answers.push_back(QStringLiteral("/home/ann/y.wav"));
    rec->SaveIt_Click();
    EXPECT_EQ(labels()[1], QStringLiteral("/home/ann/x.flac"));

    // After New the next recording has no song: the labels say what it takes in.
    rec->ResetIt_Click();
    EXPECT_EQ(labels(), (std::vector<QString>{ownSound, "None", "12/12/2026 10:01:00", "12/12/2026 10:02:30"}));
    now = at(2026, 12, 12, 10, 4, 0);
    rec->Recording_Click();
    EXPECT_FALSE(sentSince(0, "open \"/music/other.mid\" type sequencer alias midi"));
    EXPECT_EQ(labels(), (std::vector<QString>{ownSound, "None", "12/12/2026 10:04:00", "still recording"}));
    now = at(2026, 12, 12, 10, 5, 0);
    rec->StopIt_Click();
    // Stopped, it goes where its save offers to put it, a name made of its own start and stop.
    EXPECT_EQ(labels(), (std::vector<QString>{ownSound, "Radio_from_12-12-2026_10.04.00_to_12-12-2026_10.05.00.wav",
                                              "12/12/2026 10:04:00", "12/12/2026 10:05:00"}));
    rec->SaveIt_Click();
    EXPECT_EQ(dialog->shown.back().fileName,
              QStringLiteral("Radio_from_12-12-2026_10.04.00_to_12-12-2026_10.05.00.wav"));
}

TEST(RecordingLabels, TheSourceOfARecordingWithoutASongIsWhatTheCardRecords) {
    const std::pair<const char*, const char*> cases[] = {
        {"Sonabar virtual sound card", "Sonabar's own sound (virtual card; silence without a song)"},
        {"PulseAudio sound card, recording alsa_output.pci-0000_00_1b.0.analog-stereo.monitor",
         "what the default output plays (alsa_output.pci-0000_00_1b.0.analog-stereo.monitor)"},
        {"", "the sound card"},
    };
    for (const auto& [product, text] : cases) {
        EXPECT_EQ(cardSourceText(QString::fromLatin1(product)), QString::fromLatin1(text)) << product;
    }
}

TEST_F(TicksTest, StatusTickShowsTheTimesAsDateTimeTexts) {
    LocaleGuard guard(QLocale(QLocale::French, QLocale::France));
    rec->state.StartTime = at(1999, 12, 31, 23, 45, 0);
    rec->state.StopTime = at(2000, 1, 1, 0, 0, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(12)->text(), QStringLiteral("31/12/1999 23:45:00"));
    EXPECT_EQ(rec->RecInfo(13)->text(), QStringLiteral("01/01/2000"));
}

TEST_F(TicksTest, CaptionFollowsTheModeAndStoppedDisablesStopIt) {
    QSignalSpy titles(rec.get(), &QWidget::windowTitleChanged);
    service.mode = "recording";
    rec->StopIt->setEnabled(true);
    rec->Timer2_Timer();
    EXPECT_EQ(rec->windowTitle(), QStringLiteral("Sonabar: recording"));
    EXPECT_TRUE(rec->StopIt->isEnabled());
    rec->Timer2_Timer();
    EXPECT_EQ(titles.count(), 1);  // an unchanged caption is left alone

    // A recording command whose capture failed to start: the device still reports "stopped".
    service.mode = "stopped";
    service.codes["record capture"] = 263;
    rec->Recording_Click();
    EXPECT_TRUE(rec->StopIt->isEnabled());
    rec->Timer2_Timer();
    EXPECT_EQ(rec->windowTitle(), QStringLiteral("Sonabar: stopped"));
    EXPECT_FALSE(rec->StopIt->isEnabled());
    EXPECT_EQ(titles.count(), 2);
    // And on every tick, also right after a command has enabled it again.
    rec->StopIt->setEnabled(true);
    rec->Timer2_Timer();
    EXPECT_FALSE(rec->StopIt->isEnabled());
}

// A capture that the device reports stopped without a stop command ends in the state of a stop, with everything
// ready to listen, save or record anew, and its reason said once in the service's words.
TEST_F(TicksTest, ACaptureThatStopsByItselfCanBePlayedSavedAndRecordedAgain) {
    auto dialog = std::make_shared<testing::ScriptedDialog>();
    rec->env.dialog = dialog;
    rec->state.MidiFile = QStringLiteral("/music/tune.mid");
    rec->Recording_Click();
    rec->Timer2_Timer();
    EXPECT_TRUE(rec->StopIt->isEnabled());
    EXPECT_TRUE(messages.empty());

    service.mode = "stopped";
    service.stopReason = "41";
    now = at(2026, 12, 12, 10, 4, 0);
    const std::size_t from = mark();
    rec->Timer2_Timer();
    rec->Timer2_Timer();
    EXPECT_EQ(rec->windowTitle(), QStringLiteral("Sonabar: stopped"));
    EXPECT_FALSE(rec->StopIt->isEnabled());
    EXPECT_TRUE(rec->PlayWave->isEnabled());
    EXPECT_TRUE(rec->SaveIt->isEnabled());
    EXPECT_TRUE(rec->Recording->isEnabled());
    EXPECT_FALSE(rec->Timer1->isActive());
    EXPECT_EQ(rec->state.StopTime, now);
    // The song still playing is stopped with the capture.
    EXPECT_TRUE(sentSince(from, "stop midi"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("The media service reported error 41.")))
        << messages[0].toStdString();

    rec->PlayWave_Click();
    EXPECT_EQ(service.mode, "playing");
    dialog->answers = {QStringLiteral("/music/tune.wav")};
    rec->SaveIt_Click();
    EXPECT_EQ(service.count("save capture \"/music/tune.wav\""), 1u);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], QStringLiteral("The recording has been saved\r\nFilename: /music/tune.wav"));
}

// Neither a stop the user gave nor a capture that could not start counts as a stop by itself.
TEST_F(TicksTest, OnlyACaptureThatRanAndStoppedUnaskedIsReported) {
    service.stopReason = "41";
    rec->Recording_Click();
    rec->StopIt_Click();
    rec->Timer2_Timer();
    service.codes["record capture"] = 263;
    rec->ResetIt_Click();
    rec->Recording_Click();
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("status capture error"), 0u);
    EXPECT_FALSE(rec->Recording->isEnabled());
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Recording not possible, please restart your computer...")});
}

// A capture that reached its own end without a failure is no failure: no box. Without a song the window ends as
// after a stop; a song's end is left to the monitor, which stops once the song no longer plays.
TEST_F(TicksTest, ACaptureThatEndsWithoutAFailureSaysNothing) {
    rec->Recording_Click();
    service.mode = "stopped";
    rec->Timer2_Timer();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(rec->SaveIt->isEnabled());
    EXPECT_TRUE(rec->PlayWave->isEnabled());
    EXPECT_FALSE(rec->Timer1->isActive());

    rec->ResetIt_Click();
    rec->state.MidiFile = QStringLiteral("/music/tune.mid");
    rec->Recording_Click();
    service.mode = "stopped";
    service.songLength = "1000";
    service.songPosition = "999";
    rec->Timer2_Timer();
    EXPECT_TRUE(rec->Timer1->isActive());
    EXPECT_FALSE(rec->SaveIt->isEnabled());
    service.songPosition = "1000";
    rec->Timer1_Timer();
    EXPECT_FALSE(rec->SaveIt->isEnabled());  // at its end, still ringing out
    service.songMode = "stopped";
    rec->Timer1_Timer();
    EXPECT_TRUE(rec->SaveIt->isEnabled());
    EXPECT_EQ(rec->RecInfo(15)->text(), QStringLiteral("1000"));
    EXPECT_TRUE(messages.empty());
}

// A reset during a capture stops it, as the stop command does, instead of leaving it to grow unseen.
TEST_F(TicksTest, ResetDuringACaptureStopsItFirst) {
    rec->state.MidiFile = QStringLiteral("/music/tune.mid");
    rec->Recording_Click();
    now = at(2026, 12, 12, 10, 7, 0);
    const std::size_t from = mark();
    rec->ResetIt_Click();
    EXPECT_EQ(std::vector<std::string>(service.commands.begin() + static_cast<std::ptrdiff_t>(from),
                                       service.commands.end()),
              (std::vector<std::string>{"stop capture", "stop midi"}));
    EXPECT_EQ(service.mode, "stopped");
    EXPECT_EQ(rec->state.StopTime, now);
    rec->Timer2_Timer();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(rec->Recording->isEnabled());
    // A reset with nothing running touches no device.
    const std::size_t again = mark();
    rec->ResetIt_Click();
    EXPECT_EQ(mark(), again);
}

// A song that cannot be played is said once at the start; the recording runs on without it, the labels say that no
// song plays, and the stop button ends it.
TEST_F(TicksTest, ASongThatCannotBePlayedIsSaidOnceAndTheRecordingRunsWithoutIt) {
    rec->state.MidiFile = QStringLiteral("/music/tune.mid");
    rec->state.SourceFile = rec->state.MidiFile;
    service.codes["open \"/music/tune.mid\" type sequencer alias midi"] = 60;
    rec->Recording_Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("The media service reported error 60."))) << messages[0].toStdString();
    for (int i = 0; i < 5; ++i) {
        rec->Timer1_Timer();
        rec->Timer2_Timer();
    }
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(rec->windowTitle(), QStringLiteral("Sonabar: recording"));
    EXPECT_EQ(rec->RecInfo(10)->text(), QStringLiteral("None: the song cannot be played"));
    EXPECT_EQ(rec->RecInfo(11)->text(), QStringLiteral("None"));
    EXPECT_TRUE(rec->StopIt->isEnabled());
    const std::size_t from = mark();
    rec->StopIt_Click();
    EXPECT_EQ(std::vector<std::string>(service.commands.begin() + static_cast<std::ptrdiff_t>(from),
                                       service.commands.end()),
              std::vector<std::string>{"stop capture"});
    EXPECT_TRUE(rec->SaveIt->isEnabled());
}

TEST_F(TicksTest, CaptionOfAFailedModeQueryIsTheNameAndNeverEnablesStopIt) {
    service.codes["status capture mode"] = 263;
    rec->StopIt->setEnabled(false);
    rec->Timer2_Timer();
    EXPECT_TRUE(rec->windowTitle().startsWith(QStringLiteral("Sonabar: ")));
    EXPECT_FALSE(rec->windowTitle().contains(QChar(u'\0')));
    EXPECT_FALSE(rec->StopIt->isEnabled());
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Failure getting wave status...")});
}

// --- status tick: failure boxes ----------------------------------------------------------------------------------

TEST_F(TicksTest, LastingFailureOpensOneBoxAtATimeAndIsNotRepeatedWhileItLasts) {
    // No capture device: every capture command fails, on every tick.
    for (const char* command : {"set capture time format ms", "status capture length", "set capture time format bytes",
                                "status capture channels", "status capture bitspersample",
                                "status capture samplespersec", "status capture mode"}) {
        service.codes[command] = 263;
    }
    // While a box is open the timers go on ticking.
    int nested = 0;
    whileBoxOpen = [&] {
        for (int i = 0; i < 5; ++i) {
            ++nested;
            rec->Timer2_Timer();
        }
    };
    for (int i = 0; i < 20; ++i) {
        rec->Timer2_Timer();
    }
    EXPECT_EQ(maxOpenBoxes, 1);
    EXPECT_EQ(nested, 5);
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Setting time format in milliseconds failed!")});
    EXPECT_EQ(service.count("status capture mode"), 25u);  // every tick still ran whole

    // Once the failure has stayed away for a tick, its return is shown again.
    whileBoxOpen = nullptr;
    const auto failing = service.codes;
    service.codes.clear();
    rec->Timer2_Timer();
    service.codes = failing;
    rec->Timer2_Timer();
    // The first box, then the seven statistics failures and the mode failure of that tick, one box after another.
    EXPECT_EQ(messages.size(), 1u + 8u);
    EXPECT_EQ(maxOpenBoxes, 1);
}

TEST_F(TicksTest, FailuresOfOneTickAreShownInTurn) {
    service.codes["status capture channels"] = 263;
    service.codes["status capture mode"] = 263;
    rec->Timer2_Timer();
    EXPECT_EQ(messages, (std::vector<QString>{QStringLiteral("Finding number of channels failed!"),
                                              QStringLiteral("Failure getting wave status...")}));
    rec->Timer2_Timer();
    EXPECT_EQ(messages.size(), 2u);
}

// --- programmed recording --------------------------------------------------------------------------------------

TEST_F(TicksTest, DisarmedProgrammeNeverStartsOrStops) {
    rec->state.StartTime = at(2026, 12, 12, 9, 0, 0);
    rec->state.StopTime = at(2026, 12, 12, 9, 15, 0);
    ASSERT_EQ(rec->state.ManualMode, kTrue);
    for (int i = 0; i < 3; ++i) {
        rec->Timer2_Timer();
    }
    EXPECT_EQ(service.count("record capture"), 0u);
    EXPECT_EQ(service.count("stop capture"), 0u);
    EXPECT_TRUE(messages.empty());
}

TEST_F(TicksTest, ProgrammeStartsOnceAfterItsStartTimeHasPassed) {
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    EXPECT_FALSE(rec->Recording->isEnabled());
    now = at(2026, 12, 12, 10, 15, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("record capture"), 0u);  // equal is not later
    EXPECT_EQ(rec->state.ProgramRunning, kFalse);

    now += kOneSecond;
    std::size_t from = mark();
    rec->Timer2_Timer();
    const std::vector<std::string> start = {"close all keep", "open new type waveaudio alias capture",
                                            "seek capture to start",
                                            "set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 "
                                            "bytespersec 176400",
                                            "record capture"};
    const auto found = std::search(service.commands.begin() + static_cast<std::ptrdiff_t>(from), service.commands.end(),
                                   start.begin(), start.end());
    EXPECT_NE(found, service.commands.end());
    EXPECT_EQ(rec->state.ProgramRunning, kTrue);
    EXPECT_TRUE(rec->StopIt->isEnabled());  // the fake reports "stopped" before the start, but the start comes after
    EXPECT_FALSE(rec->PlayWave->isEnabled());
    EXPECT_FALSE(rec->SaveIt->isEnabled());
    EXPECT_FALSE(rec->Recording->isEnabled());

    now += kOneSecond;
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("record capture"), 1u);
    EXPECT_EQ(service.count("stop capture"), 0u);
    EXPECT_TRUE(messages.empty());
}

TEST_F(TicksTest, ProgrammeStopsAfterItsStopTimeAndRemindsToSave) {
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    now = at(2026, 12, 12, 10, 20, 0);
    rec->Timer2_Timer();
    now = at(2026, 12, 12, 10, 30, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("stop capture"), 0u);
    now = at(2026, 12, 12, 10, 30, 1);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("stop capture"), 1u);
    EXPECT_EQ(service.count("save capture"), 0u);
    EXPECT_EQ(messages,
              std::vector<QString>{QStringLiteral("Recording is ready\r\nDon't forget to save recording...")});
    EXPECT_EQ(rec->state.ProgramRunning, kFalse);
    EXPECT_EQ(rec->state.ProgramDone, kTrue);
    EXPECT_TRUE(rec->SaveIt->isEnabled());
    EXPECT_TRUE(rec->PlayWave->isEnabled());
    EXPECT_FALSE(rec->StopIt->isEnabled());
    // Done: later ticks do nothing more.
    now = at(2026, 12, 12, 11, 0, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("stop capture"), 1u);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(TicksTest, StartAndStopInOneTickWhenBothTimesHavePassed) {
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    now = at(2026, 12, 12, 11, 0, 0);
    rec->Timer2_Timer();
    const auto record = std::find(service.commands.begin(), service.commands.end(), "record capture");
    const auto stop = std::find(service.commands.begin(), service.commands.end(), "stop capture");
    ASSERT_NE(record, service.commands.end());
    ASSERT_NE(stop, service.commands.end());
    EXPECT_LT(record, stop);
    EXPECT_EQ(rec->state.ProgramDone, kTrue);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(TicksTest, StopBeforeStartStopsWithoutStarting) {
    arm(at(2026, 12, 12, 11, 0, 0), at(2026, 12, 12, 10, 30, 0));
    now = at(2026, 12, 12, 10, 45, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("record capture"), 0u);
    EXPECT_EQ(service.count("stop capture"), 1u);
    now = at(2026, 12, 12, 11, 30, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("record capture"), 0u);
}

TEST_F(TicksTest, ProgrammedRecordingRearmsTimesInThePast) {
    struct Case {
        DateTime start;
        DateTime stop;
        DateTime expectedStart;
        DateTime expectedStop;
    };
    const Case cases[] = {
        {at(2026, 12, 12, 9, 0, 0), at(2026, 12, 12, 9, 5, 0), at(2026, 12, 12, 10, 15, 0),
         at(2026, 12, 12, 10, 30, 0)},
        {at(2026, 12, 12, 11, 0, 0), at(2026, 12, 12, 10, 0, 0), at(2026, 12, 12, 11, 0, 0),
         at(2026, 12, 12, 10, 0, 0)},
        // A start equal to now is not in the past.
        {at(2026, 12, 12, 10, 0, 0), at(2026, 12, 12, 12, 0, 0), at(2026, 12, 12, 10, 0, 0),
         at(2026, 12, 12, 12, 0, 0)},
    };
    for (const Case& c : cases) {
        rec->state.StartTime = c.start;
        rec->state.StopTime = c.stop;
        rec->ProgrammedRecording();
        EXPECT_EQ(toQDateTime(rec->state.StartTime), toQDateTime(c.expectedStart));
        EXPECT_EQ(toQDateTime(rec->state.StopTime), toQDateTime(c.expectedStop));
        EXPECT_EQ(rec->state.ManualMode, kFalse);
        EXPECT_FALSE(rec->Recording->isEnabled());
    }
    rec->ManualRecording();
    EXPECT_EQ(rec->state.ManualMode, kTrue);
    EXPECT_TRUE(rec->Recording->isEnabled());
}

TEST_F(TicksTest, DoneProgrammeArmsAgainOnlyAfterTheReset) {
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    now = at(2026, 12, 12, 11, 0, 0);
    rec->Timer2_Timer();
    ASSERT_EQ(rec->state.ProgramDone, kTrue);

    arm(at(2026, 12, 12, 11, 15, 0), at(2026, 12, 12, 11, 30, 0));
    now = at(2026, 12, 12, 12, 0, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("record capture"), 1u);

    rec->ResetIt_Click();
    arm(at(2026, 12, 12, 12, 15, 0), at(2026, 12, 12, 12, 30, 0));
    now = at(2026, 12, 12, 12, 20, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(service.count("record capture"), 2u);
}

TEST_F(TicksTest, StopCommandEndsARunningProgrammeWithoutTheMessage) {
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    now = at(2026, 12, 12, 10, 20, 0);
    rec->Timer2_Timer();
    rec->StopIt_Click();
    EXPECT_EQ(rec->state.ProgramDone, kTrue);
    now = at(2026, 12, 12, 10, 40, 0);
    rec->Timer2_Timer();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(service.count("stop capture"), 1u);
}

// The automatic save goes into the user's music folder, made when it is missing, whatever folder the program was
// started from, and the message names the whole path.
TEST_F(TicksTest, AutomaticSaveNamesTheFileByBothTimesInEveryLocaleInTheMusicFolder) {
    LocaleGuard guard(QLocale(QLocale::French, QLocale::France));
    ASSERT_FALSE(std::filesystem::exists(folders.music()));
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0), true);
    const QString name = QString::fromStdString(folders.music()) +
                         QStringLiteral("/Radio_from_12-12-2026_10.15.00_to_12-12-2026_10.30.00.wav");
    // The target is known while the programme waits and while it runs, not "None".
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(11)->fullText(), name);
    now = at(2026, 12, 12, 10, 20, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(rec->RecInfo(11)->fullText(), name);
    service.replies["save capture \"" + name.toStdString() + "\""] = "loudness -23.4 LUFS, true peak -9.0 dBTP, no "
                                                                     "sample clipped";
    now = at(2026, 12, 12, 10, 30, 5);
    rec->Timer2_Timer();
    EXPECT_EQ(rec->state.ProgramFileName, name);
    EXPECT_TRUE(std::filesystem::is_directory(folders.music()));
    EXPECT_EQ(service.count("save capture \"" + name.toStdString() + "\""), 1u);
    // The message names the file and says what the save wrote, as the service replied.
    EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("Recording has been saved\r\nFilename: ") + name +
                                             QStringLiteral("\r\nLoudness -23.4 LUFS, true peak -9.0 dBTP, no "
                                                            "sample clipped")});
}

TEST_F(TicksTest, FailedAutomaticSaveSaysTheRecordingIsStillThere) {
    LocaleGuard guard(QLocale(QLocale::English, QLocale::UnitedStates));
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0), true);
    const QString name = QString::fromStdString(folders.music()) +
                         QStringLiteral("/Radio_from_12-12-26_10.15.00_AM_to_12-12-26_10.30.00_AM.wav");
    service.codes["save capture \"" + name.toStdString() + "\""] = 263;
    now = at(2026, 12, 12, 11, 0, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(messages,
              (std::vector<QString>{
                  QStringLiteral("Saving file failed, file name was: ") + name +
                      QStringLiteral("\r\nThe media service reported error 263.\r\nThe recording is still there: "
                                     "save it again, under another name or in another folder."),
                  QStringLiteral("Recording could not be saved\r\nFilename: ") + name +
                      QStringLiteral("\r\nThe recording is still there: save it by hand with the save button."),
              }));
    EXPECT_TRUE(rec->SaveIt->isEnabled());
}

TEST_F(TicksTest, TicksWhileTheEndMessageIsOpenDoNotRepeatTheStop) {
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    now = at(2026, 12, 12, 11, 0, 0);
    service.codes["status capture mode"] = 263;  // a failure that comes up in every tick
    int nestedTicks = 0;
    whileBoxOpen = [&] {
        if (messages.back().startsWith(QStringLiteral("Recording is ready"))) {
            ++nestedTicks;
            rec->Timer2_Timer();
        }
    };
    rec->Timer2_Timer();
    EXPECT_EQ(nestedTicks, 1);
    EXPECT_EQ(service.count("stop capture"), 1u);
    // The end message is shown; the nested tick's failure waits while its box is open.
    EXPECT_EQ(messages,
              (std::vector<QString>{QStringLiteral("Failure getting wave status..."),
                                    QStringLiteral("Recording is ready\r\nDon't forget to save recording...")}));
}

TEST_F(TicksTest, ProgrammeButtonShowsTheStateOnEveryTick) {
    LocaleGuard guard(QLocale(QLocale::Swedish, QLocale::Sweden));
    rec->Timer2_Timer();
    EXPECT_EQ(rec->Programme->text(), QStringLiteral("Programmed recording: disarmed (manual save)"));
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0), true);
    EXPECT_EQ(rec->Programme->text(),
              QStringLiteral("Programmed recording: armed 2026-12-12 10:15:00 to 10:30:00 (automatic save)"));
    now = at(2026, 12, 12, 10, 20, 0);
    rec->Timer2_Timer();
    EXPECT_EQ(rec->Programme->text(),
              QStringLiteral("Programmed recording: running 2026-12-12 10:15:00 to 10:30:00 (automatic save)"));
    rec->StopIt_Click();
    rec->Timer2_Timer();
    EXPECT_EQ(rec->Programme->text(),
              QStringLiteral("Programmed recording: done 2026-12-12 10:15:00 to 10:20:00 (automatic save)"));
    rec->ResetIt_Click();
    rec->Timer2_Timer();
    EXPECT_EQ(rec->Programme->text(), QStringLiteral("Programmed recording: disarmed (manual save)"));
}

TEST_F(TicksTest, ProgrammeLineShowsItsWholeTextInsideThePanelLine) {
    // The English locale's dates are among the longer short dates; a programme over midnight names both days.
    LocaleGuard guard(QLocale(QLocale::English, QLocale::UnitedKingdom));
    QPushButton* line = rec->Programme;
    const auto room = [line] {
        QStyleOptionButton option;
        option.initFrom(line);
        return line->style()->subElementRect(QStyle::SE_PushButtonContents, &option, line).width();
    };
    const auto shownWhole = [&] {
        EXPECT_EQ(line->text(), programmeText(rec->state));
        EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), room());
        EXPECT_EQ(line->toolTip(), QStringLiteral("Set up a programmed recording (Ctrl+T)"));
    };
    rec->Timer2_Timer();
    shownWhole();
    EXPECT_EQ(line->font().pixelSize(), 11);
    arm(at(2026, 12, 12, 23, 50, 0), at(2026, 12, 13, 0, 5, 30), true);
    now = at(2026, 12, 12, 23, 55, 0);
    rec->Timer2_Timer();
    ASSERT_NE(rec->state.ProgramRunning, kFalse);
    shownWhole();
    // Back at the short text, the line is lettered at the picture's size again.
    rec->StopIt_Click();
    rec->ResetIt_Click();
    rec->Timer2_Timer();
    shownWhole();
    EXPECT_EQ(line->font().pixelSize(), 11);
}

TEST_F(TicksTest, AnOpenProgrammeDialogFollowsTheProgrammeThroughItsStartAndEnd) {
    LocaleGuard guard(QLocale(QLocale::Swedish, QLocale::Sweden));
    ProgrammeDialog dialog(rec->state, {}, {}, rec.get());
    arm(at(2026, 12, 12, 10, 15, 0), at(2026, 12, 12, 10, 30, 0));
    dialog.showState();
    EXPECT_EQ(dialog.stateLabel()->text(),
              QStringLiteral("Programmed recording: armed 2026-12-12 10:15:00 to 10:30:00 (manual save)"));
    now = at(2026, 12, 12, 10, 15, 1);
    rec->Timer2_Timer();
    EXPECT_EQ(dialog.stateLabel()->text(),
              QStringLiteral("Programmed recording: running 2026-12-12 10:15:00 to 10:30:00 (manual save)"));
    now = at(2026, 12, 12, 10, 30, 1);
    rec->Timer2_Timer();
    EXPECT_EQ(dialog.stateLabel()->text(),
              QStringLiteral("Programmed recording: done 2026-12-12 10:15:00 to 10:30:00 (manual save)"));
    EXPECT_EQ(dialog.stateLabel()->text(), rec->Programme->text());
}

TEST(FittedText, ATextTooLongForAnySizeIsCutAndShownWholeInTheTooltip) {
    testing::ensureApplication();
    QPushButton button;
    button.resize(120, 17);
    const QString text = QStringLiteral("Programmed recording: running 2026-12-12 23:50:00 to 2026-12-13 00:05:30");
    setFittedText(&button, text, 11, QStringLiteral("Set up"));
    EXPECT_TRUE(button.text().endsWith(QChar(0x2026))) << button.text().toStdString();
    EXPECT_EQ(button.toolTip(), QStringLiteral("Set up\n") + text);
    setFittedText(&button, QStringLiteral("Short"), 11, QStringLiteral("Set up"));
    EXPECT_EQ(button.text(), QStringLiteral("Short"));
    EXPECT_EQ(button.font().pixelSize(), 11);
    EXPECT_EQ(button.toolTip(), QStringLiteral("Set up"));
}

}  // namespace
}  // namespace sonabar
