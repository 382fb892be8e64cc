/*
 * Tests the main recorder window Rec against a scripted media service and a scripted file dialog.
 * The checks cover the exact commands it sends, the messages it shows, its layout and the state it
 * keeps. The fixture's make() connects the window to the service's command and message hooks, to a
 * shared ScriptedDialog whose queued answers are returned as the user's picks, to a clock that
 * reads the fixture's now, and to a counter of event passes. Tests change now, call click handlers
 * and timer slots directly, and compare service.since(mark) with the commands sent after a mark.
 * The last group tests the file dialog helpers: cancel handling, fitting on a small screen, and
 * splitting and matching filter strings.
 */
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>

#include "media/CaptureOperations.h"
#include "platform/midi/MidiSong.h"
#include "side/Credit.h"
#include "window/CaptureName.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::at;
using testing::ScriptedDialog;
using testing::ScriptedService;

// The capture format command. Two channels of 16 bits give 4 bytes per block, and 44100 blocks a
// second give 176400 bytes per second.
const char* const kFormat =
    "set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400";
// One second as a fraction of a day; a tenth of it is the tolerance when EXPECT_NEAR compares
// DateTime values.
constexpr double kOneSecond = 1.0 / 86400.0;

// Each test builds its window through make(), after it has set the service's codes, the dialog's
// answers or the clock as needed.
class RecTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ensureApplication(); }

    // The window asks this fixture's clock, so assigning now before a handler sets the time that
    // handler sees.
    std::unique_ptr<Rec> make() {
        return std::make_unique<Rec>(
            RecEnvironment{service.send(), service.sink(), dialog, [this] { return now; }, [this] { ++eventPasses; }});
    }

    ScriptedService service;
    // Shared with the window, so the test queues answers and reads what was shown through the same
    // object.
    std::shared_ptr<ScriptedDialog> dialog = std::make_shared<ScriptedDialog>();
    // Ten minutes before midnight, so adding a quarter hour crosses into the next day.
    DateTime now = at(2026, 12, 12, 23, 50, 0);
    int eventPasses = 0;
};

// --- start-up ---------------------------------------------------------------------------------------------------

TEST_F(RecTest, StartUpOpensAFreshCaptureAndSetsTheStartValues) {
    // Building the window alone sends the start-up commands.
    auto rec = make();
    // The capture is closed, opened anew, rewound and given its format, in this order.
    EXPECT_EQ(service.commands, (std::vector<std::string>{"close all keep", "open new type waveaudio alias capture",
                                                          "seek capture to start", kFormat}));
    EXPECT_TRUE(service.messages.empty());
    const RecorderState& s = rec->state;
    EXPECT_EQ(s.MidiFile, QString());
    EXPECT_EQ(s.ManualMode, kTrue);
    EXPECT_EQ(s.ProgramRunning, kFalse);
    EXPECT_EQ(s.ProgramDone, kFalse);
    EXPECT_EQ(s.AutoSave, kFalse);
    EXPECT_EQ(s.ProgramFileName, QString());
    EXPECT_EQ(s.BlockAlign, 4);
    EXPECT_EQ(s.ReplyBuffer.size(), 260);
    EXPECT_EQ(rec->Tag, CreditTag());
    // 23:50:00 gives 00:05:00 and 00:20:00 of the next day.
    EXPECT_NEAR(s.StartTime, at(2026, 12, 13, 0, 5, 0), kOneSecond / 10);
    EXPECT_NEAR(s.StopTime, at(2026, 12, 13, 0, 20, 0), kOneSecond / 10);
    // Converted to QDateTime, the start lands exactly on the whole second.
    EXPECT_EQ(toQDateTime(s.StartTime), QDateTime(QDate(2026, 12, 13), QTime(0, 5, 0)));

    EXPECT_TRUE(rec->Timer1->isActive());
    EXPECT_TRUE(rec->Timer2->isActive());
    // Timer3 is idle at start-up, although its interval is already set.
    EXPECT_FALSE(rec->Timer3->isActive());
    EXPECT_EQ(rec->Timer1->interval(), 1000);
    EXPECT_EQ(rec->Timer2->interval(), 200);
    EXPECT_EQ(rec->Timer3->interval(), 1000);
}

TEST_F(RecTest, StartUpFailuresAreShownInTurnWhileNoTimerRuns) {
    // Every start-up command fails with the same non-zero code.
    for (const char* command :
         {"close all keep", "open new type waveaudio alias capture", "seek capture to start", kFormat}) {
        service.codes[command] = 11;
    }
    std::vector<bool> timerRunning;
    service.messages.clear();
    // Each message records whether any timer of any top-level widget is running at the moment the
    // box would be shown.
    MessageSink sink = [&](const QString& text) {
        service.messages.push_back(text);
        bool running = false;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            for (const QTimer* timer : top->findChildren<QTimer*>()) {
                running = running || timer->isActive();
            }
        }
        timerRunning.push_back(running);
    };
    Rec rec(RecEnvironment{service.send(), sink, dialog, [this] { return now; }, [] {}});
    EXPECT_EQ(service.messages,
              (std::vector<QString>{"Closing all MCI operations failed!", "Opening new wave failed!",
                                    "Starting recording failed!", "Settings for recording not consistent"}));
    // No timer runs while the four failure messages are shown, so the timers start only after the
    // start-up commands.
    EXPECT_EQ(timerRunning, (std::vector<bool>{false, false, false, false}));
    // The window still opens with every start value.
    EXPECT_EQ(rec.state.ManualMode, kTrue);
    // Even after every failure, the start is still now plus a quarter hour.
    EXPECT_NEAR(rec.state.StartTime, now + kFifteenMinutes, kOneSecond / 10);
    EXPECT_TRUE(rec.Timer1->isActive());
    EXPECT_TRUE(rec.Timer2->isActive());
}

// --- layout -------------------------------------------------------------------------------------------------------

TEST_F(RecTest, WindowIsFixedAtItsClientSizeWithACloseBoxOnly) {
    auto rec = make();
    EXPECT_EQ(rec->windowTitle(), QStringLiteral("Sonabar"));
    // Equal minimum and maximum sizes, so the window cannot be resized.
    EXPECT_EQ(rec->minimumSize(), QSize(497, 297));
    EXPECT_EQ(rec->maximumSize(), QSize(497, 297));
    const Qt::WindowFlags flags = rec->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(rec->windowIcon().isNull());

    // Both panels cover the same rectangle, and only Pico is shown at first.
    EXPECT_EQ(rec->Pico->geometry(), QRect(0, 0, 500, 300));
    EXPECT_EQ(rec->Compis->geometry(), QRect(0, 0, 500, 300));
    EXPECT_FALSE(rec->Pico->isHidden());
    EXPECT_TRUE(rec->Compis->isHidden());
}

TEST_F(RecTest, ButtonsStandInOneRowWithTheirTooltipsAndStartStates) {
    auto rec = make();
    struct Row {
        PictureButton* button;
        int left;
        const char* toolTip;
        bool enabled;
    };
    // Every button sits at y 8 and is 36 pixels square, from left 40 to 434. StopIt and SaveIt
    // start disabled.
    const Row rows[] = {
        {rec->ResetIt, 40, "To start a new recording and adjusting all settings", true},
        {rec->GetMidiFile, 82, "Get The Midi File", true},
        {rec->Recording, 126, "Start recording immediate", true},
        {rec->StopIt, 170, "Stop recording or playing", false},
        {rec->PlayWave, 214, "To listed a recorded wave", true},
        {rec->SaveIt, 258, "Save the recording as as WAV file", false},
        {rec->Volume, 302, "Set the volume according to recording", true},
        {rec->HelpInfo, 346, "Help Info", true},
        {rec->AboutMe, 390, "About The Programmer", true},
        {rec->ExitMe, 434, "Exit the program", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.toolTip);
        EXPECT_EQ(row.button->parentWidget(), rec->Pico);
        EXPECT_EQ(row.button->geometry(), QRect(row.left, 8, 36, 36));
        // The tooltip's words, then the keys that click the button.
        EXPECT_TRUE(row.button->toolTip().startsWith(QString::fromLatin1(row.toolTip) + QStringLiteral(" (")))
            << row.button->toolTip().toStdString();
        EXPECT_EQ(row.button->isEnabled(), row.enabled);
        // The buttons carry pictures, with no text.
        EXPECT_TRUE(row.button->text().isEmpty());
    }
    EXPECT_EQ(rec->HelpInfo->palette().color(QPalette::Button), QColor(192, 192, 192));
    EXPECT_EQ(rec->Ok->parentWidget(), rec->Compis);
    EXPECT_EQ(rec->Ok->geometry(), QRect(192, 24, 129, 57));
    // Ok, on the help panel, has no tooltip.
    EXPECT_TRUE(rec->Ok->toolTip().isEmpty());
}

TEST_F(RecTest, LabelsSliderImagesAndProgrammeLineStartAsLaidOut) {
    auto rec = make();
    struct Row {
        int index;
        int top;
        int width;
        const char* caption;
        bool sizesToText;
    };
    // Indices 9 to 15, at tops from 104 in steps of 16, the last two steps 14. Indices 14 and 15
    // keep a fixed width of 31; the others size to their text.
    const Row rows[] = {{9, 104, 6, "0", true},   {10, 120, 26, "None", true}, {11, 136, 26, "None", true},
                        {12, 152, 6, "0", true},  {13, 168, 6, "0", true},     {14, 184, 31, "0", false},
                        {15, 198, 31, "0", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        InfoLabel* label = rec->RecInfo(row.index);
        EXPECT_EQ(label->pos(), QPoint(120, row.top));
        EXPECT_EQ(label->height(), 13);
        if (row.sizesToText) {
            // At least the layout's width, and wide enough that the caption is not cut.
            EXPECT_GE(label->width(), row.width);
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
        } else {
            EXPECT_EQ(label->width(), row.width);
        }
        EXPECT_EQ(label->text(), QString::fromLatin1(row.caption));
        EXPECT_EQ(label->sizesToText(), row.sizesToText);
        // Every label is yellow on black.
        EXPECT_EQ(label->palette().color(QPalette::Window), QColor(0, 0, 0));
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(255, 255, 0));
    }
    EXPECT_EQ(rec->Slider1->geometry(), QRect(10, 258, 480, 28));
    EXPECT_EQ(rec->Slider1->toolTip(), QStringLiteral("Current position of song playback"));
    EXPECT_TRUE(rec->Slider1->isEnabled());
    EXPECT_EQ(rec->Bild1->geometry(), QRect(103, 49, 40, 40));
    EXPECT_EQ(rec->Bild1->parentWidget(), rec->Compis);
    // Store1 and Store2 sit at y 480, below the 297-pixel window, and are hidden.
    for (PictureImage* lamp : {rec->Store1, rec->Store2}) {
        EXPECT_EQ(lamp->geometry(), QRect(8, 480, 14, 14));
        EXPECT_TRUE(lamp->isHidden());
    }
    EXPECT_EQ(rec->Programme->geometry(), QRect(12, 74, 471, 17));
    EXPECT_EQ(rec->Programme->toolTip(), QStringLiteral("Set up a programmed recording (Ctrl+T)"));
    EXPECT_TRUE(rec->Programme->isFlat());
    // The programme line is flat, but can still be reached with Tab.
    EXPECT_TRUE(rec->Programme->focusPolicy() & Qt::TabFocus);
}

TEST_F(RecTest, SelfSizingLabelsFollowTheirTextAndTheOthersKeepTheirWidth) {
    auto rec = make();
    InfoLabel* source = rec->RecInfo(10);
    source->setText(QStringLiteral("/home/me/Music/a rather long song name.mid"));
    const int longWidth = source->width();
    EXPECT_GT(longWidth, 150);
    source->setText(QStringLiteral("x"));
    // Shrinks again for a short text, and the left edge stays at 120.
    EXPECT_LT(source->width(), 20);
    EXPECT_EQ(source->x(), 120);

    // A text of several lines is as wide as its widest line, not as all lines in a row.
    const QString lines = QStringLiteral("12.5 s ( 2205000 bytes)\r\nStereo 16 bits");
    source->setText(lines);
    // Well under the width of the whole text laid out as a single line.
    EXPECT_LT(source->width(), source->fontMetrics().horizontalAdvance(lines) - 20);
    EXPECT_GE(source->width(), source->fontMetrics().horizontalAdvance(QStringLiteral("12.5 s ( 2205000 bytes)")));

    // A text too long for the red border around the labels (x = 483) is cut in the middle, so that the start of
    // the path and the file's own name with its extension stay in sight, and can be read whole in the tooltip.
    const QString longPath = QStringLiteral(
        "/home/me/Music/Songs of the old railway game, collected from the base set/the long "
        "journey/flying_scotsman.mid");
    for (int index : {10, 11}) {
        InfoLabel* label = rec->RecInfo(index);
        label->setText(longPath);
        EXPECT_EQ(label->x(), 120);
        // QRect::right() is the last pixel column, left plus width minus one, so 482 keeps the
        // label clear of the border at 483; above 462 shows the label uses the room it has.
        EXPECT_LE(label->geometry().right(), 482);
        EXPECT_GT(label->geometry().right(), 482 - 20);
        EXPECT_TRUE(label->text().startsWith(QStringLiteral("/home/me/"))) << label->text().toStdString();
        EXPECT_TRUE(label->text().endsWith(QStringLiteral("scotsman.mid"))) << label->text().toStdString();
        // The cut is marked with the ellipsis character.
        EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
        // fullText() keeps the uncut path, which is also the tooltip.
        EXPECT_EQ(label->fullText(), longPath);
        EXPECT_EQ(label->toolTip(), longPath);
    }
    source->setText(QStringLiteral("/home/me/tune.mid"));
    EXPECT_EQ(source->text(), QStringLiteral("/home/me/tune.mid"));
    // A text that fits gets no tooltip.
    EXPECT_EQ(source->toolTip(), QString());

    // The position labels keep their width; a song's length in milliseconds still shows whole up to six digits,
    // in smaller letters, and back in the set-up letters for a short number.
    for (int index : {14, 15}) {
        InfoLabel* position = rec->RecInfo(index);
        // The letter size from set-up, compared after long numbers have shrunk the letters.
        const int setUpSize = position->font().pixelSize();
        for (const QString& number : {QStringLiteral("0"), QStringLiteral("95000"), QStringLiteral("999999")}) {
            position->setText(number);
            EXPECT_EQ(position->width(), 31);
            // The number fits inside the fixed width less the margin on both sides.
            EXPECT_LE(position->fontMetrics().horizontalAdvance(number), 31 - 2 * position->margin()) << number.toStdString();
            EXPECT_EQ(position->toolTip(), QString()) << number.toStdString();
        }
        position->setText(QStringLiteral("7"));
        EXPECT_EQ(position->font().pixelSize(), setUpSize);
        // Ten digits cannot fit even in smaller letters, so the width stays 31 and the whole
        // number goes into the tooltip.
        position->setText(QStringLiteral("1234567890"));
        EXPECT_EQ(position->width(), 31);
        EXPECT_EQ(position->toolTip(), QStringLiteral("1234567890"));
    }
}

// During a song the position and the length are lettered in one size, whether a position has four digits or five.
TEST_F(RecTest, PositionsOfASongShareOneLetterSizeWithItsLength) {
    auto rec = make();
    // Timers stopped, so only the Timer1_Timer() calls below read the service.
    rec->Timer1->stop();
    rec->Timer2->stop();
    rec->state.MidiFile = QStringLiteral("song.mid");
    std::string position = "9999";
    service.replies["status midi length"] = "60002";
    // The reply is read through the pointer, so assigning position changes the reply to the next
    // tick.
    service.replyFrom["status midi position"] = &position;
    service.replies["status midi mode"] = "playing";
    // The first tick shows a four-digit position with a five-digit length and sets the letter size
    // for both.
    rec->Timer1_Timer();
    const int size = rec->RecInfo(15)->font().pixelSize();
    EXPECT_EQ(rec->RecInfo(14)->font().pixelSize(), size);
    // A five-digit position, then the length itself, must keep the size chosen by the first tick.
    for (const char* later : {"10000", "60002"}) {
        position = later;
        rec->Timer1_Timer();
        EXPECT_EQ(rec->RecInfo(15)->text(), QString::fromLatin1(later));
        EXPECT_EQ(rec->RecInfo(15)->font().pixelSize(), size) << later;
        EXPECT_EQ(rec->RecInfo(14)->font().pixelSize(), size) << later;
        EXPECT_LE(rec->RecInfo(15)->fontMetrics().horizontalAdvance(QString::fromLatin1(later)), 31);
    }
}

// Value() keeps the given position while the slider's own value is clamped to the maximum, and the
// slider shows it again once a larger maximum allows it.
TEST_F(RecTest, TrackBarKeepsAPositionBeyondItsMaximum) {
    auto rec = make();
    TrackBar* bar = rec->Slider1;
    bar->setMaximum(100);
    bar->setValue(250);
    EXPECT_EQ(bar->Value(), 250);
    // QSlider's own value is clamped to the maximum of 100.
    EXPECT_EQ(bar->QSlider::value(), 100);
    bar->setMaximum(300);
    EXPECT_EQ(bar->Value(), 250);
    EXPECT_EQ(bar->QSlider::value(), 250);
    bar->setMaximum(10);
    // Lowering the maximum below the position still keeps 250.
    EXPECT_EQ(bar->Value(), 250);
}

// --- recording commands -------------------------------------------------------------------------------------------

struct Controls {
    // The enabled states of four buttons and whether Timer1 and Timer3 run, compared as one value.
    bool recording, stopIt, playWave, saveIt, timer1, timer3;
    // The defaulted comparison compares the six members one by one.
    bool operator==(const Controls&) const = default;
};

Controls controlsOf(const Rec& rec) {
    return {rec.Recording->isEnabled(), rec.StopIt->isEnabled(), rec.PlayWave->isEnabled(),
            rec.SaveIt->isEnabled(),    rec.Timer1->isActive(),  rec.Timer3->isActive()};
}

// Lets gtest print both sides of a failed Controls comparison.
std::ostream& operator<<(std::ostream& out, const Controls& c) {
    return out << "Recording " << c.recording << " StopIt " << c.stopIt << " PlayWave " << c.playWave << " SaveIt "
               << c.saveIt << " Timer1 " << c.timer1 << " Timer3 " << c.timer3;
}

TEST_F(RecTest, ButtonsAndTimersFollowEachCommand) {
    auto rec = make();
    // At start-up, Recording and PlayWave are on, StopIt and SaveIt off, Timer1 runs and Timer3 is
    // idle.
    EXPECT_EQ(controlsOf(*rec), (Controls{true, false, true, false, true, false}));
    rec->Timer3->start();  // only the stop command touches it
    struct Step {
        const char* name;
        void (Rec::*handler)();
        Controls after;
    };
    // Each row gives the controls right after its handler. Record runs Timer1 and enables only
    // StopIt. Stop enables PlayWave and SaveIt and halts both timers. Play adds StopIt. Reset
    // turns Recording back on and everything else off, even during a capture. Recording again
    // leaves Timer3 off, since only the hand start above turned it on.
    const Step steps[] = {
        {"record", &Rec::Recording_Click, {false, true, false, false, true, true}},
        {"stop", &Rec::StopIt_Click, {false, false, true, true, false, false}},
        {"play", &Rec::PlayWave_Click, {false, true, true, true, false, false}},
        {"stop during play", &Rec::StopIt_Click, {false, false, true, true, false, false}},
        {"reset", &Rec::ResetIt_Click, {true, false, false, false, false, false}},
        {"record again", &Rec::Recording_Click, {false, true, false, false, true, false}},
        {"reset during a capture", &Rec::ResetIt_Click, {true, false, false, false, false, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        (rec.get()->*step.handler)();
        EXPECT_EQ(controlsOf(*rec), step.after);
    }
    // These six stay enabled through every step.
    for (PictureButton* always :
         {rec->GetMidiFile, rec->ResetIt, rec->Volume, rec->HelpInfo, rec->AboutMe, rec->ExitMe}) {
        EXPECT_TRUE(always->isEnabled());
    }
}

TEST_F(RecTest, RecordingStartsTheSongThenTheCaptureAndNotesTheTime) {
    auto rec = make();
    // A path with a space, which the open command must quote.
    rec->state.MidiFile = QStringLiteral("/home/me/Music/a b.mid");
    now = at(2026, 12, 13, 1, 0, 0);
    const std::size_t mark = service.commands.size();
    rec->Recording_Click();
    // The capture is opened afresh, then the song is opened and played, and only then does the
    // capture record.
    EXPECT_EQ(service.since(mark),
              (std::vector<std::string>{"close all keep", "open new type waveaudio alias capture", "seek capture to start",
                                        kFormat, "open \"/home/me/Music/a b.mid\" type sequencer alias midi",
                                        "play midi", "record capture"}));
    // The start time is the clock reading at the click.
    EXPECT_EQ(rec->state.StartTime, now);
}

TEST_F(RecTest, RecordingGoesOnThroughFailures) {
    // Only the record command fails.
    service.codes["record capture"] = 5;
    auto rec = make();
    rec->Recording_Click();
    EXPECT_EQ(service.messages, (std::vector<QString>{"Recording not possible, please restart your computer..."}));
    // The controls end as after a successful record; Timer3 stays off because nothing started it.
    EXPECT_EQ(controlsOf(*rec), (Controls{false, true, false, false, true, false}));
}

TEST_F(RecTest, StopStopsCaptureAndSongAndEndsARunningProgramme) {
    auto rec = make();
    rec->state.MidiFile = QStringLiteral("song.mid");
    rec->Recording_Click();
    // Set by hand, as if a programme had started the recording.
    rec->state.ProgramRunning = kTrue;
    now = at(2026, 12, 13, 0, 3, 30);
    const std::size_t mark = service.commands.size();
    rec->StopIt_Click();
    // The capture is stopped before the song.
    EXPECT_EQ(service.since(mark), (std::vector<std::string>{"stop capture", "stop midi"}));
    // The stop time is the clock at the stop, 00:03:30.
    EXPECT_EQ(rec->state.StopTime, now);
    EXPECT_EQ(rec->state.ProgramDone, kTrue);
    EXPECT_EQ(rec->state.ProgramRunning, kFalse);

    // A stop with no programme running leaves ProgramDone as it was.
    rec->state.ProgramDone = kFalse;
    rec->StopIt_Click();
    EXPECT_EQ(rec->state.ProgramDone, kFalse);
}

TEST_F(RecTest, ResetSendsNothingAndDisarmsTheProgramme) {
    auto rec = make();
    rec->state.MidiFile = QStringLiteral("song.mid");
    rec->state.SourceFile = QStringLiteral("song.mid");
    rec->state.WaveName = QStringLiteral("song.Wav");
    rec->state.ManualMode = kFalse;
    rec->state.ProgramDone = kTrue;
    rec->state.ProgramRunning = kTrue;
    rec->state.AutoSave = kTrue;
    rec->state.ProgramFileName = QStringLiteral("x.wav");
    const std::size_t mark = service.commands.size();
    rec->ResetIt_Click();
    // Not a single command is sent, not even a close of the capture.
    EXPECT_TRUE(service.since(mark).empty());
    EXPECT_EQ(rec->state.MidiFile, QString());
    EXPECT_EQ(rec->state.ManualMode, kTrue);
    EXPECT_EQ(rec->state.ProgramDone, kFalse);
    EXPECT_EQ(rec->state.ProgramRunning, kFalse);
    EXPECT_EQ(rec->state.AutoSave, kFalse);
    EXPECT_EQ(rec->state.ProgramFileName, QString());
    // The names taken from the last song are kept.
    EXPECT_EQ(rec->state.SourceFile, QStringLiteral("song.mid"));
    EXPECT_EQ(rec->state.WaveName, QStringLiteral("song.Wav"));
}

TEST_F(RecTest, PlayRewindsTheSliderAndPlaysTheCapture) {
    // The play fails, yet the slider is still rewound and StopIt enabled.
    service.codes["play capture from 0"] = 3;
    auto rec = make();
    rec->Slider1->setValue(7);
    const std::size_t mark = service.commands.size();
    rec->PlayWave_Click();
    EXPECT_EQ(rec->Slider1->Value(), 0);
    EXPECT_TRUE(rec->StopIt->isEnabled());
    EXPECT_EQ(service.since(mark), (std::vector<std::string>{"play capture from 0"}));
    EXPECT_EQ(service.messages, (std::vector<QString>{"Start playing failed!"}));
}

TEST_F(RecTest, ChoosingASongSetsItsNamesWithoutTouchingTheService) {
    auto rec = make();
    // Left over from before, to show that the dialog opens with the name it already holds.
    dialog->FileName = QStringLiteral("left from before");
    dialog->answers = {QStringLiteral("C:\\Music\\Song.mid")};
    const std::size_t mark = service.commands.size();
    rec->GetMidiFile_Click();
    ASSERT_EQ(dialog->shown.size(), 1u);
    const ScriptedDialog::Shown& shown = dialog->shown[0];
    EXPECT_FALSE(shown.save);
    EXPECT_EQ(shown.filter, QStringLiteral("Midi file (*.mid*)|*.mid;*.midi;*.kar"));
    EXPECT_EQ(shown.flags, 1026);
    EXPECT_EQ(shown.fileName, QStringLiteral("left from before"));
    // Cancel is asked to be reported, so a cancelled pick can be told apart from a choice.
    EXPECT_NE(shown.cancelError, kFalse);
    EXPECT_EQ(rec->state.MidiFile, QStringLiteral("C:\\Music\\Song.mid"));
    EXPECT_EQ(rec->state.SourceFile, QStringLiteral("C:\\Music\\Song.mid"));
    // The wave name is the part after the last backslash, with its extension replaced by Wav.
    EXPECT_EQ(rec->state.WaveName, QStringLiteral("Song.Wav"));
    // Events were let through while the song was being chosen.
    EXPECT_GT(eventPasses, 0);
    EXPECT_TRUE(service.since(mark).empty());
    // The controls are as at start-up.
    EXPECT_EQ(controlsOf(*rec), (Controls{true, false, true, false, true, false}));
}

// A song that cannot be played is refused when it is chosen, in the reader's plain words, and the song chosen
// before stays; the real reader looks at the file.
TEST_F(RecTest, ADamagedSongIsRefusedWhenChosen) {
    QTemporaryDir folder;
    const QString good = folder.filePath(QStringLiteral("good.mid"));
    const QString bad = folder.filePath(QStringLiteral("x.mid"));
    {
        QFile file(good);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One track holding End of Track alone.
        file.write(QByteArray::fromHex("4d546864000000060000000100604d54726b0000000400ff2f00"));
        QFile noise(bad);
        ASSERT_TRUE(noise.open(QIODevice::WriteOnly));
        // Filled with a fixed arithmetic pattern, which the reader refuses because the file does
        // not start as a MIDI file.
        QByteArray bytes(100, '\0');
        for (int i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 73 + 41) % 251);
        }
        noise.write(bytes);
    }
    RecEnvironment environment{service.send(), service.sink(), dialog, [this] { return now; }, [] {}};
    // Songs here are checked by the MIDI reader, and the problem it describes for a path becomes
    // the window's message.
    environment.checkSong = [](const QString& path) {
        return QString::fromStdString(midi::songProblem(path.toStdString()));
    };
    Rec rec(std::move(environment));
    const std::size_t mark = service.commands.size();
    dialog->answers = {bad};
    rec.GetMidiFile_Click();
    // The refusal quotes the path and the reader's words, and says no song is chosen, since none
    // was before.
    EXPECT_EQ(service.messages, (std::vector<QString>{bad + QStringLiteral(" cannot be played: not a Standard MIDI "
                                                                           "File: it does not start with MThd.\r\n"
                                                                           "No song is chosen.")}));
    EXPECT_EQ(rec.state.MidiFile, QString());

    // Only the first answer is taken, by the single click below.
    dialog->answers = {good, bad};
    rec.GetMidiFile_Click();
    EXPECT_EQ(rec.state.MidiFile, good);
    EXPECT_EQ(service.messages.size(), 1u);
    // chooseSong() checks the song just as the open dialog does.
    rec.chooseSong(bad);  // dropped on the window, or given on the command line
    ASSERT_EQ(service.messages.size(), 2u);
    // With a song already chosen, the refusal names the one that is kept.
    EXPECT_TRUE(service.messages[1].endsWith(QStringLiteral("The song chosen before stays: ") + good));
    EXPECT_EQ(rec.state.MidiFile, good);
    EXPECT_EQ(rec.state.WaveName, good.left(good.size() - 3) + QStringLiteral("Wav"));  // no backslash in the path
    // Checking songs sends no command to the service.
    EXPECT_TRUE(service.since(mark).empty());
}

// With no volume control program on the machine, the volume button says which package to install.
TEST_F(RecTest, VolumeWithoutAMixerSaysWhatToInstall) {
    QTemporaryDir empty;
    const QByteArray savedPath = qgetenv("PATH");
    // PATH holds only an empty folder, so no program can be found on it.
    qputenv("PATH", empty.path().toLocal8Bit());
    auto rec = make();
    rec->Volume_Click();
    // Restored before any ASSERT can return early and leave PATH empty for later tests.
    qputenv("PATH", savedPath);
    ASSERT_EQ(service.messages.size(), 1u);
    EXPECT_TRUE(service.messages[0].startsWith(QStringLiteral("No volume control program is installed.")));
    EXPECT_TRUE(service.messages[0].contains(QStringLiteral("sudo apt install pavucontrol")));
}

// The about box names the card, what a recording without a song takes in from it, and the SoundFont in use.
TEST_F(RecTest, AboutBoxSaysWhatIsRecordedAndTheSoundFont) {
    // The card's name comes from the service's reply to this query.
    service.replies["info capture product"] = "Sonabar virtual sound card";
    RecEnvironment environment{service.send(), service.sink(), dialog, [this] { return now; }, [] {}};
    environment.soundFontInUse = [] { return QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2"); };
    Rec rec(std::move(environment));
    QStringList texts;
    QTimer look;
    // Every 20 ms, while the about box runs its modal loop, collects the box's label texts and
    // closes it, so that AboutMe_Click() returns.
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                texts.append(label->text());
            }
            box->close();
        }
    });
    look.start(20);
    rec.AboutMe_Click();
    const QString all = texts.join(QLatin1Char('\n'));
    // The three lines are checked in order, joined by line breaks, whether they come from one
    // label or from several in a row.
    EXPECT_TRUE(
        all.contains(QStringLiteral("Sound card: Sonabar virtual sound card\nA recording without a song takes in: "
                                    "Sonabar's own sound (virtual card; silence without a song)\n"
                                    "SoundFont: /usr/share/sounds/sf2/TimGM6mb.sf2")))
        << all.toStdString();
}

// The open dialog starts in the music folder, not where the program was started, and then in the last song's folder;
// the save dialog in the song's folder, which the user may write to here.
TEST_F(RecTest, TheFileDialogsStartInTheMusicFolderThenTheSongs) {
    // folders.music() gives the folder the first open dialog must start in.
    testing::UserFolders folders;
    QTemporaryDir songs;
    const QString song = songs.filePath(QStringLiteral("tune.mid"));
    auto rec = make();
    // One song, then a cancel each for the second open and for the save.
    dialog->answers = {song, std::nullopt, std::nullopt};
    rec->GetMidiFile_Click();
    ASSERT_EQ(dialog->shown.size(), 1u);
    EXPECT_EQ(dialog->shown[0].initDir.toStdString(), folders.music());
    rec->GetMidiFile_Click();
    ASSERT_EQ(dialog->shown.size(), 2u);
    // The second open starts in the folder of the song chosen first.
    EXPECT_EQ(dialog->shown[1].initDir, songs.path());
    rec->SaveIt_Click();
    ASSERT_EQ(dialog->shown.size(), 3u);
    // The save starts in the song's folder too.
    EXPECT_EQ(dialog->shown[2].initDir, songs.path());
}

TEST_F(RecTest, CancellingTheOpenDialogChangesNothing) {
    auto rec = make();
    rec->state.MidiFile = QStringLiteral("old.mid");
    rec->state.SourceFile = QStringLiteral("old.mid");
    rec->state.WaveName = QStringLiteral("old.Wav");
    // An empty answer is a cancel.
    dialog->answers = {std::nullopt};
    rec->GetMidiFile_Click();
    EXPECT_EQ(dialog->shown.size(), 1u);
    EXPECT_EQ(rec->state.MidiFile, QStringLiteral("old.mid"));
    EXPECT_EQ(rec->state.SourceFile, QStringLiteral("old.mid"));
    EXPECT_EQ(rec->state.WaveName, QStringLiteral("old.Wav"));
}

TEST_F(RecTest, SaveOffersTheSongsWaveNameAndSavesUnderTheChosenOne) {
    auto rec = make();
    // The song, the save name typed without an extension, and a cancel for the open dialog at the
    // end.
    dialog->answers = {QStringLiteral("C:\\Music\\Song.mid"), QStringLiteral("/tmp/takes/Take1"), std::nullopt};
    // The service answers the save with a loudness report, which the message repeats with a
    // capital first letter.
    service.replies["save capture \"/tmp/takes/Take1\""] = "loudness -16.0 LUFS, true peak -2.4 dBTP, gain -1.0 dB";
    rec->GetMidiFile_Click();
    rec->Recording_Click();
    rec->StopIt_Click();
    // The controls after the stop, to show that the save leaves them as they were.
    const Controls stopped = controlsOf(*rec);

    std::size_t mark = service.commands.size();
    rec->SaveIt_Click();
    ASSERT_EQ(dialog->shown.size(), 2u);
    EXPECT_TRUE(dialog->shown[1].save);
    // WAVE first, then the other formats a save knows by the name's extension.
    const QList<FileFilter> filters = splitFilters(dialog->shown[1].filter);
    // Five filters, each description naming its own pattern.
    ASSERT_EQ(filters.size(), 5);
    const char* patterns[] = {"*.wav", "*.flac", "*.ogg", "*.opus", "*.mp3"};
    for (qsizetype i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(filters[i].pattern, QLatin1String(patterns[i]));
        EXPECT_TRUE(filters[i].description.contains(QLatin1String(patterns[i]))) << filters[i].description.toStdString();
    }
    EXPECT_EQ(dialog->shown[1].flags, 1026);
    // The name offered is the song's wave name.
    EXPECT_EQ(dialog->shown[1].fileName, QStringLiteral("Song.Wav"));
    EXPECT_NE(dialog->shown[1].cancelError, kFalse);
    // No extension is added to a name typed without one.
    EXPECT_EQ(service.since(mark), (std::vector<std::string>{"save capture \"/tmp/takes/Take1\""}));
    // The chosen path is kept as the dialog's file name.
    EXPECT_EQ(rec->state.DialogFileName, QStringLiteral("/tmp/takes/Take1"));
    EXPECT_EQ(controlsOf(*rec), stopped);
    // One box says where the recording went and what the service says it wrote.
    EXPECT_EQ(service.messages, (std::vector<QString>{QStringLiteral("The recording has been saved\r\nFilename: "
                                                                     "/tmp/takes/Take1\r\nLoudness -16.0 LUFS, true "
                                                                     "peak -2.4 dBTP, gain -1.0 dB")}));

    // The dialog keeps the saved path for the next open dialog.
    rec->GetMidiFile_Click();
    EXPECT_EQ(dialog->shown[2].fileName, QStringLiteral("/tmp/takes/Take1"));
}

TEST_F(RecTest, CancellingTheSaveDialogSavesNothing) {
    auto rec = make();
    dialog->answers = {QStringLiteral("C:\\Music\\Song.mid"), std::nullopt, std::nullopt};
    rec->GetMidiFile_Click();
    rec->Recording_Click();
    rec->StopIt_Click();
    const Controls stopped = controlsOf(*rec);
    const std::size_t mark = service.commands.size();
    rec->SaveIt_Click();
    EXPECT_TRUE(service.since(mark).empty());
    // A cancelled save still leaves the offered name in DialogFileName.
    EXPECT_EQ(rec->state.DialogFileName, QStringLiteral("Song.Wav"));
    EXPECT_EQ(controlsOf(*rec), stopped);
    // The next open dialog starts with the name that was offered.
    rec->GetMidiFile_Click();
    EXPECT_EQ(dialog->shown[2].fileName, QStringLiteral("Song.Wav"));
}

TEST_F(RecTest, ACaptureWithoutASongIsOfferedANameFromItsTimes) {
    // The default locale before the test, put back before the checks so no failure leaves it
    // changed.
    const QLocale before;
    // A UK locale gives day-month-year dates with 24-hour times, which fileNameSafe() turns into
    // the dashes, dots and underscores of the expected name.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    auto rec = make();
    now = at(2026, 12, 13, 9, 15, 0);
    rec->Recording_Click();
    now = at(2026, 12, 13, 9, 20, 30);
    rec->StopIt_Click();
    dialog->answers = {std::nullopt};
    rec->SaveIt_Click();
    QLocale::setDefault(before);
    ASSERT_EQ(dialog->shown.size(), 1u);
    // Radio_from_, the record time, _to_, the stop time, then .wav.
    EXPECT_EQ(dialog->shown[0].fileName, QStringLiteral("Radio_from_13-12-2026_09.15.00_to_13-12-2026_09.20.30.wav"));
}

// The status tick runs while the failure box is open, as it does under a modal box, and its commands succeed: the
// save is still not called saved, and the target label keeps what it showed.
TEST_F(RecTest, AFailedSaveIsReportedWithTheNameAndNeverCalledSaved) {
    // A folder that does not exist, with the save made to fail with a code the message quotes.
    const QString target = QStringLiteral("/nonexistent folder/take.wav");
    service.codes["save capture \"" + target.toStdString() + "\""] = 9;
    auto rec = make();
    dialog->answers = {QStringLiteral("song.mid"), target};
    rec->GetMidiFile_Click();
    rec->Recording_Click();
    rec->StopIt_Click();
    // One tick before the save, so the target label shows what the window puts there after the
    // stop.
    rec->Timer2_Timer();
    const QString targetShown = rec->RecInfo(11)->text();
    std::vector<QString> boxes;
    // Each message ticks the status timer while it is shown, as a modal box would let the timer
    // run.
    rec->env.message = [&](const QString& text) {
        boxes.push_back(text);
        rec->Timer2_Timer();
    };
    // The media part holds its own copy of the message hook, so it is replaced too.
    rec->media.message = rec->env.message;
    rec->SaveIt_Click();
    rec->Timer2_Timer();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Saving file failed, file name was: ") + target +
                                    QStringLiteral("\r\nThe media service reported error 9.\r\nThe recording is "
                                                   "still there")))
        << boxes[0].toStdString();
    // No saved name is recorded for a failed save.
    EXPECT_EQ(rec->state.SavedName, QString());
    EXPECT_EQ(rec->RecInfo(11)->text(), targetShown);
}

TEST(CaptureFileName, ReplacesEveryCharacterThatCannotStandInAFileName) {
    // Slashes and backslashes become dashes, colons dots and spaces underscores, while dots stay
    // as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"12/31/1999 11:45:00 PM", "12-31-1999_11.45.00_PM"},
        {"31.12.1999 23:45:00", "31.12.1999_23.45.00"},
        {"1999\\12\\31 23:45:00", "1999-12-31_23.45.00"},
        {"", ""},
    };
    for (const auto& [text, safe] : cases) {
        EXPECT_EQ(fileNameSafe(QString::fromLatin1(text)), QString::fromLatin1(safe)) << text;
    }
}

// --- closing and the panels ---------------------------------------------------------------------------------------

TEST_F(RecTest, ExitAndTheCloseBoxBothCloseTheCaptureOnceAndStopTheTimers) {
    // Runs once through the Exit button and once through the close box, each time with a fresh
    // window and an empty command list.
    for (const bool byButton : {true, false}) {
        SCOPED_TRACE(byButton ? "exit button" : "close box");
        service.commands.clear();
        auto rec = make();
        rec->show();
        rec->Recording_Click();
        const std::size_t mark = service.commands.size();
        if (byButton) {
            rec->ExitMe_Click();
        } else {
            rec->close();
        }
        // A single close of the capture, whichever way the window closes.
        EXPECT_EQ(service.since(mark), (std::vector<std::string>{"close capture keep"}));
        EXPECT_FALSE(rec->isVisible());
        EXPECT_FALSE(rec->Timer1->isActive());
        EXPECT_FALSE(rec->Timer2->isActive());
    }
}

TEST_F(RecTest, AFailedCloseIsReportedAndTheWindowClosesAllTheSame) {
    // The close fails, yet the window still hides.
    service.codes["close capture keep"] = 4;
    auto rec = make();
    rec->show();
    rec->ExitMe_Click();
    EXPECT_EQ(service.messages, (std::vector<QString>{"Closing MCI failed!"}));
    EXPECT_FALSE(rec->isVisible());
}

TEST_F(RecTest, HelpAndOkSwapThePanelsBothWaysAndAgain) {
    auto rec = make();
    rec->show();
    // Two rounds show that the swap works again after coming back.
    for (int round = 0; round < 2; ++round) {
        // A second click on Help keeps the help panel; it does not toggle back.
        rec->HelpInfo_Click();
        rec->HelpInfo_Click();
        EXPECT_FALSE(rec->Pico->isVisible());
        EXPECT_TRUE(rec->Compis->isVisible());
        EXPECT_FALSE(rec->Recording->isVisible());
        // Timer2 keeps running under the help panel.
        EXPECT_TRUE(rec->Timer2->isActive());
        // The keyboard focus goes with the shown panel, so that a key press can swap back at once.
        EXPECT_EQ(rec->focusWidget(), rec->Ok);
        rec->Ok_Click();
        // A second click on Ok likewise keeps the button panel.
        rec->Ok_Click();
        EXPECT_TRUE(rec->Pico->isVisible());
        EXPECT_FALSE(rec->Compis->isVisible());
        EXPECT_EQ(rec->focusWidget(), rec->HelpInfo);
    }
}

// --- the file dialog component ------------------------------------------------------------------------------------

TEST(FileDialog, CancelIsAnErrorOnlyWhenAskedFor) {
    ScriptedDialog dialog;
    dialog.FileName = QStringLiteral("kept.wav");
    // Two cancels, then a path.
    dialog.answers = {std::nullopt, std::nullopt, QStringLiteral("/tmp/new.wav")};
    dialog.CancelError = kTrue;
    // With CancelError set, a cancel throws DialogCancelled.
    EXPECT_THROW(dialog.ShowSave(nullptr), DialogCancelled);
    dialog.CancelError = kFalse;
    EXPECT_NO_THROW(dialog.ShowOpen(nullptr));
    // Without CancelError, a cancel returns quietly and FileName keeps its value.
    EXPECT_EQ(dialog.FileName, QStringLiteral("kept.wav"));
    dialog.ShowOpen(nullptr);
    EXPECT_EQ(dialog.FileName, QStringLiteral("/tmp/new.wav"));
}

// At a scale factor of 2 a 1280 x 800 screen has 640 x 400 of the dialog's own pixels: the whole dialog, its
// Cancel button included, fits on it.
TEST(FileDialog, FitsIntoAScreenSmallerThanItsNaturalSize) {
    testing::ensureApplication();
    QFileDialog dialog;
    // Qt's own dialog rather than a native one, so its geometry and button box are Qt widgets that
    // can be checked.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    const QRect screen(0, 0, 640, 400);
    fitIntoScreen(dialog, screen);
    dialog.show();
    // Lets the show and the resize take effect before anything is measured.
    QCoreApplication::processEvents();
    // Leaves at least 40 pixels of the 400-pixel screen height to spare.
    EXPECT_LE(dialog.height() + 40, screen.height());
    EXPECT_TRUE(screen.contains(dialog.geometry())) << dialog.geometry().y() << " " << dialog.geometry().height();
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel);
    ASSERT_NE(cancel, nullptr);
    const QRect cancelInDialog(cancel->mapTo(&dialog, QPoint(0, 0)), cancel->size());
    EXPECT_TRUE(dialog.rect().contains(cancelInDialog)) << cancelInDialog.bottom() << " > " << dialog.height();
    dialog.hide();
}

TEST(FileDialog, FilterListsItsPatternsWhateverTheCase) {
    // The description is the part before the bar, and the pattern list the part after it.
    const FileFilter midi = splitFilter(QStringLiteral("Midi file (*.mid*)|*.mid;*.midi;*.kar"));
    EXPECT_EQ(midi.description, QStringLiteral("Midi file (*.mid*)"));
    EXPECT_EQ(midi.pattern, QStringLiteral("*.mid;*.midi;*.kar"));
    // Matching ignores case and needs the whole name to end in one of the listed extensions. A
    // semicolon inside a name is not taken as a separator, and a bare extension with no dot does
    // not match.
    const std::pair<const char*, bool> names[] = {
        {"Song.mid", true},      {"SONG.MID", true},  {"a b.Mid", true},      {"Song.midi", true},
        {"Song.Kar", true},      {"Song.wav", false}, {"mid", false},         {"Song.mid.txt", false},
        {"Song.midifile", false}, {"kar", false},      {"Song.mid;x", false},
    };
    for (const auto& [name, listed] : names) {
        EXPECT_EQ(matchesPattern(QString::fromLatin1(name), midi.pattern), listed) << name;
    }
    EXPECT_TRUE(matchesPattern(QStringLiteral("Take.WAV"), QStringLiteral("*.wav")));
}

TEST(FileDialog, FilterHoldsSeveralDescriptionsWithTheirPatterns) {
    // Each case gives a filter string and the description and pattern pairs it splits into.
    const struct {
        const char* filter;
        std::vector<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"WAV file (*.wav)|*.wav|FLAC file (*.flac)|*.flac", {{"WAV file (*.wav)", "*.wav"}, {"FLAC file (*.flac)", "*.flac"}}},
        {"Midi file (*.mid*)|*.mid;*.midi", {{"Midi file (*.mid*)", "*.mid;*.midi"}}},
        {"*.txt", {{"*.txt", "*.txt"}}},
        {"A (*.a)|*.a|B (*.b)", {{"A (*.a)", "*.a"}, {"B (*.b)", "B (*.b)"}}},
        {"", {}},
    };
    // A lone pattern is its own description, a last description without a pattern serves as its
    // own pattern, and an empty string gives no filter.
    for (const auto& c : cases) {
        const QList<FileFilter> filters = splitFilters(QString::fromLatin1(c.filter));
        ASSERT_EQ(std::size_t(filters.size()), c.expected.size()) << c.filter;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(filters[qsizetype(i)].description, QLatin1String(c.expected[i].first)) << c.filter;
            EXPECT_EQ(filters[qsizetype(i)].pattern, QLatin1String(c.expected[i].second)) << c.filter;
        }
        // The first filter is the one splitFilter() gives.
        EXPECT_EQ(splitFilter(QString::fromLatin1(c.filter)).pattern, filters.isEmpty() ? QString() : filters[0].pattern);
    }
}

}  // namespace
}  // namespace sonabar
