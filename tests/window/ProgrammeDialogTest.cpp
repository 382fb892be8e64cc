/*
 * Tests the dialog that sets up a programmed recording, and the one-line text that describes a
 * programme. Everything runs under a Swedish locale, so dates print in the form the expected
 * strings show. The fixture holds a RecorderState in manual mode with a quarter hour from 10:00 to
 * 10:15, and counts how often the arm and disarm callbacks given to the dialog run. Most tests
 * build a ProgrammeDialog over that state, drive its fields, checkbox and buttons, then read back
 * the state, the counters and the dialog's labels. The last test goes through the main window's
 * programme line and answers the modal dialog from a zero-delay timer.
 */
#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QCheckBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <vector>

#include "LocaleGuard.h"
#include "window/ProgrammeDialog.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::at;

using sonabar::testing::LocaleGuard;

// Each test starts from a disarmed programme of fifteen minutes, and the callbacks given to a
// dialog bump arms or disarms, so a test can tell which button ran its action.
class ProgrammeDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before any test builds a widget, since Qt widgets need an application object to
        // exist first.
        testing::ensureApplication();
        state.ManualMode = kTrue;
        state.StartTime = at(2026, 12, 12, 10, 0, 0);
        state.StopTime = at(2026, 12, 12, 10, 15, 0);
    }

    // Declared before state, so the locale is in force for the whole test and every dialog built
    // in it; the guard's lifetime bounds the change.
    LocaleGuard locale{QLocale(QLocale::Swedish, QLocale::Sweden)};
    RecorderState state;
    int arms = 0;
    int disarms = 0;
};

// Each row sets the four flags and the stop, with the start fixed at 10:00 on the twelfth, and
// gives the whole text programmeText() must return.
TEST(ProgrammeText, NamesTheStateTheTimesAndTheSave) {
    LocaleGuard guard(QLocale(QLocale::Swedish, QLocale::Sweden));
    struct Case {
        Flag manual;
        Flag running;
        Flag done;
        Flag autoSave;
        DateTime stop;
        const char* text;
    };
    const DateTime sameDay = at(2026, 12, 12, 10, 15, 0);
    const DateTime nextDay = at(2026, 12, 13, 0, 5, 0);
    const DateTime midnight = at(2026, 12, 13, 0, 0, 0);
    // Manual mode gives disarmed even with running and done set (second row). Otherwise a set
    // running flag reads as running, a set done flag as done, and neither as armed. A stop on the
    // start's day shows only its time, one on a later day its date and time, and one at exactly
    // midnight only its date: 00:00:00 on the thirteenth prints as 2026-12-13. The last row gives
    // running a value that is neither kTrue nor kFalse, and with done set the text still says
    // done.
    const Case cases[] = {
        {kTrue, kFalse, kFalse, kFalse, sameDay, "Programmed recording: disarmed (manual save)"},
        {kTrue, kTrue, kTrue, kTrue, sameDay, "Programmed recording: disarmed (automatic save)"},
        {kFalse, kFalse, kFalse, kTrue, sameDay,
         "Programmed recording: armed 2026-12-12 10:00:00 to 10:15:00 (automatic save)"},
        {kFalse, kFalse, kFalse, kFalse, nextDay,
         "Programmed recording: armed 2026-12-12 10:00:00 to 2026-12-13 00:05:00 (manual save)"},
        {kFalse, kFalse, kFalse, kFalse, midnight,
         "Programmed recording: armed 2026-12-12 10:00:00 to 2026-12-13 (manual save)"},
        {kFalse, kTrue, kFalse, kFalse, sameDay,
         "Programmed recording: running 2026-12-12 10:00:00 to 10:15:00 (manual save)"},
        {kFalse, kFalse, kTrue, kTrue, sameDay,
         "Programmed recording: done 2026-12-12 10:00:00 to 10:15:00 (automatic save)"},
        {kFalse, -7, kTrue, kFalse, sameDay,
         "Programmed recording: done 2026-12-12 10:00:00 to 10:15:00 (manual save)"},
    };
    for (const Case& c : cases) {
        // A fresh state for every row, so no flag carries over from the case before.
        RecorderState state;
        state.ManualMode = c.manual;
        state.ProgramRunning = c.running;
        state.ProgramDone = c.done;
        state.AutoSave = c.autoSave;
        state.StartTime = at(2026, 12, 12, 10, 0, 0);
        state.StopTime = c.stop;
        EXPECT_EQ(programmeText(state), QString::fromLatin1(c.text));
    }
}

TEST_F(ProgrammeDialogTest, StartsFromTheStateWithSecondsAndCalendars) {
    // The stop gets 30 seconds, so the check below shows the field keeps seconds and does not
    // round them away.
    state.StopTime = at(2026, 12, 12, 10, 15, 30);
    state.AutoSave = kTrue;
    // Empty arm and disarm actions, since nothing in this test presses a button.
    ProgrammeDialog dialog(state, {}, {});
    EXPECT_EQ(dialog.startEdit()->dateTime(), QDateTime(QDate(2026, 12, 12), QTime(10, 0, 0)));
    EXPECT_EQ(dialog.stopEdit()->dateTime(), QDateTime(QDate(2026, 12, 12), QTime(10, 15, 30)));
    EXPECT_TRUE(dialog.autoSaveBox()->isChecked());
    for (DateTimeField* edit : {dialog.startEdit(), dialog.stopEdit()}) {
        EXPECT_TRUE(edit->calendarPopup());
        EXPECT_TRUE(edit->displayFormat().contains(QStringLiteral("ss")));
        EXPECT_TRUE(edit->displayFormat().contains(QStringLiteral("yyyy")));
        EXPECT_FALSE(edit->toolTip().isEmpty());
    }
    // The shown text is year-month-day and hours:minutes:seconds, the same form the hint messages
    // quote.
    EXPECT_EQ(dialog.stopEdit()->text(), QStringLiteral("2026-12-12 10:15:30"));
    // Manual mode is still set, so the label says disarmed although automatic save is checked.
    EXPECT_EQ(dialog.stateLabel()->text(), QStringLiteral("Programmed recording: disarmed (automatic save)"));
    EXPECT_TRUE(dialog.isModal());
}

// Arm first writes the fields and the checkbox into the state, then calls the arm action, and
// afterwards reloads the fields from what the action left.
TEST_F(ProgrammeDialogTest, ArmTakesTheValuesThenShowsWhatArmingMade) {
    ProgrammeDialog dialog(
        state,
        [this] {
            ++arms;
            // The window moves a start in the past to a quarter of an hour from now.
            EXPECT_EQ(state.StartTime, at(2026, 12, 12, 9, 0, 0));
            // The checkbox ticked below has reached the state before the action runs.
            EXPECT_EQ(state.AutoSave, kTrue);
            // Leaves the state armed from 10:15 to 10:30, with manual mode off.
            state.ManualMode = kFalse;
            state.StartTime = at(2026, 12, 12, 10, 15, 0);
            state.StopTime = at(2026, 12, 12, 10, 30, 0);
        },
        [this] { ++disarms; });
    dialog.startEdit()->setDateTime(QDateTime(QDate(2026, 12, 12), QTime(9, 0, 0)));
    dialog.stopEdit()->setDateTime(QDateTime(QDate(2026, 12, 12), QTime(9, 30, 0)));
    dialog.autoSaveBox()->setChecked(true);
    QTest::mouseClick(dialog.armButton(), Qt::LeftButton);
    EXPECT_EQ(arms, 1);
    EXPECT_EQ(disarms, 0);
    // The start field is reloaded from the state: 10:15.
    EXPECT_EQ(dialog.startEdit()->dateTime(), QDateTime(QDate(2026, 12, 12), QTime(10, 15, 0)));
    // The programme keeps the half hour it was given.
    EXPECT_EQ(dialog.stopEdit()->dateTime(), QDateTime(QDate(2026, 12, 12), QTime(10, 45, 0)));
    // The label reports the 10:45 stop as well. The fields gave 09:00 to 09:30, thirty minutes,
    // and 10:15 plus thirty minutes is 10:45, not the 10:30 the action wrote.
    EXPECT_EQ(dialog.stateLabel()->text(),
              QStringLiteral("Programmed recording: armed 2026-12-12 10:15:00 to 10:45:00 (automatic save)"));
    // The move is said, and stays said while the window's ticks refresh the dialog.
    const QString said = QStringLiteral(
        "The start you gave, 2026-12-12 09:00:00, had passed, so the programme was moved to a quarter of an hour from "
        "now, with the length you gave: 2026-12-12 10:15:00 to 10:45:00.");
    EXPECT_EQ(dialog.hintLabel()->text(), said);
    // A refresh of the dialog must not clear the hint about the moved start.
    dialog.showState();
    EXPECT_EQ(dialog.hintLabel()->text(), said);
}

// Disarm runs only its action; the value edited into the start field is never written into the
// state.
TEST_F(ProgrammeDialogTest, DisarmRunsTheDisarmActionAndChangesNoTimes) {
    ProgrammeDialog dialog(
        state, [this] { ++arms; },
        [this] {
            ++disarms;
            state.ManualMode = kTrue;
        });
    // Armed only after the dialog is built, so the disarmed text checked below can only come from
    // the disarm action putting manual mode back.
    state.ManualMode = kFalse;
    dialog.startEdit()->setDateTime(QDateTime(QDate(2026, 12, 24), QTime(18, 0, 0)));
    QTest::mouseClick(dialog.disarmButton(), Qt::LeftButton);
    EXPECT_EQ(disarms, 1);
    EXPECT_EQ(arms, 0);
    // The 24 December start typed into the field did not reach the state.
    EXPECT_EQ(state.StartTime, at(2026, 12, 12, 10, 0, 0));
    EXPECT_EQ(dialog.stateLabel()->text(), QStringLiteral("Programmed recording: disarmed (manual save)"));
}

TEST_F(ProgrammeDialogTest, ArmNeedsAStopAfterTheStart) {
    ProgrammeDialog dialog(state, [this] { ++arms; }, {});
    EXPECT_TRUE(dialog.armButton()->isEnabled());
    // A stop equal to the start is not after it, so Arm turns off.
    dialog.stopEdit()->setDateTime(dialog.startEdit()->dateTime());
    EXPECT_FALSE(dialog.armButton()->isEnabled());
    // click() on a disabled button does nothing, so the action count stays at zero.
    dialog.armButton()->click();
    EXPECT_EQ(arms, 0);
    // One second after the start is enough to turn Arm back on.
    dialog.stopEdit()->setDateTime(dialog.startEdit()->dateTime().addSecs(1));
    EXPECT_TRUE(dialog.armButton()->isEnabled());
}

// A time is read from the whole text the user typed, or refused with the form it must take: a whole date typed
// into the time is never read as another time.
TEST_F(ProgrammeDialogTest, ATimeTheFieldCannotReadIsRefusedWithAMessage) {
    ProgrammeDialog dialog(state, [this] { ++arms; }, {});
    // Shown, so that the field can take keyboard focus and receive the key clicks.
    dialog.show();
    DateTimeField* stop = dialog.stopEdit();
    ASSERT_EQ(stop->text(), QStringLiteral("2026-12-12 10:15:00"));
    stop->setFocus();
    stop->setCursorPosition(11);  // before the hours
    // Inserting at the cursor gives 2026-12-12 2026-12-13 07:30:00 10:15:00: the typed text, its
    // trailing space included, lands between the old date and the old time.
    QTest::keyClicks(stop, QStringLiteral("2026-12-13 07:30:00 "));
    // The mixed text is refused as a whole, so no part of it is picked out and read as a time.
    EXPECT_FALSE(stop->dateTime().isValid()) << stop->dateTime().toString().toStdString();
    EXPECT_FALSE(dialog.armButton()->isEnabled());
    // The hint quotes the text as it stands and gives a full date and time as the form to write.
    EXPECT_EQ(dialog.hintLabel()->text(),
              QStringLiteral("The stop \"2026-12-12 2026-12-13 07:30:00 10:15:00\" cannot be read as a date and time: "
                             "write it as 2026-12-12 10:15:00."));
    dialog.armButton()->click();
    EXPECT_EQ(arms, 0);
    // Nothing from the refused text reached the state.
    EXPECT_EQ(state.StopTime, at(2026, 12, 12, 10, 15, 0));

    // The whole text replaced by a date and time is read as it is written, with or without seconds.
    const std::pair<const char*, QDateTime> typed[] = {
        {"2026-12-13 07:30:00", QDateTime(QDate(2026, 12, 13), QTime(7, 30, 0))},
        {"2026-12-13 07:45", QDateTime(QDate(2026, 12, 13), QTime(7, 45, 0))},
        {" 2026-12-14   08:00:05 ", QDateTime(QDate(2026, 12, 14), QTime(8, 0, 5))},
    };
    // selectAll() makes each typed entry replace the whole field, so each one is read on its own.
    for (const auto& [text, expected] : typed) {
        stop->selectAll();
        QTest::keyClicks(stop, QString::fromLatin1(text));
        EXPECT_EQ(stop->dateTime(), expected) << text;
        EXPECT_TRUE(dialog.armButton()->isEnabled()) << text;
    }
    // A time with no date, a date written with dots, an hour of 25 and a plain word are all
    // refused, and each turns Arm off.
    for (const char* text : {"20:26:05", "13.12.2026", "2026-12-13 25:00:00", "tomorrow"}) {
        stop->selectAll();
        QTest::keyClicks(stop, QString::fromLatin1(text));
        EXPECT_FALSE(stop->dateTime().isValid()) << text;
        EXPECT_FALSE(dialog.armButton()->isEnabled()) << text;
    }
    // The calendar picks a date and keeps the time of day.
    stop->setText(QStringLiteral("2026-12-13 07:30:00"));
    // The popup must be open for its click to count.
    stop->showCalendar();
    ASSERT_TRUE(stop->calendar()->isVisible());
    // Emitting the calendar's clicked signal has the same effect as a click on that day.
    emit stop->calendar()->clicked(QDate(2026, 12, 20));
    EXPECT_EQ(stop->dateTime(), QDateTime(QDate(2026, 12, 20), QTime(7, 30, 0)));
    // Picking a day closes the popup.
    EXPECT_FALSE(stop->calendar()->isVisible());
}

TEST_F(ProgrammeDialogTest, KeyboardReachesEveryControl) {
    ProgrammeDialog dialog(
        state, [this] { ++arms; }, [this] { ++disarms; });
    // Tab order: start, stop, automatic save, Arm, Disarm, Close.
    const std::vector<QWidget*> expected = {dialog.startEdit(), dialog.stopEdit(),     dialog.autoSaveBox(),
                                            dialog.armButton(), dialog.disarmButton(), dialog.closeButton()};
    std::vector<QWidget*> order;
    // Walks the focus chain from the start field. Each expected widget is kept the first time it
    // is met, and any other widget in the chain is skipped.
    QWidget* widget = dialog.startEdit();
    // The 100-step bound ends the walk even if some control is never in the chain, so a failure
    // shows as a wrong order and not as a hang.
    for (int steps = 0; steps < 100 && order.size() < expected.size(); ++steps) {
        if (std::find(expected.begin(), expected.end(), widget) != expected.end() &&
            std::find(order.begin(), order.end(), widget) == order.end()) {
            order.push_back(widget);
        }
        widget = widget->nextInFocusChain();
    }
    EXPECT_EQ(order, expected);
    // Mnemonics on every control, with the buttons' own words.
    EXPECT_EQ(dialog.armButton()->text(), QStringLiteral("&Arm"));
    EXPECT_EQ(dialog.disarmButton()->text(), QStringLiteral("&Disarm"));
    EXPECT_EQ(dialog.closeButton()->text(), QStringLiteral("&Close"));
    EXPECT_TRUE(dialog.autoSaveBox()->text().contains(QLatin1Char('&')));
    for (QPushButton* button : {dialog.armButton(), dialog.disarmButton(), dialog.closeButton()}) {
        EXPECT_FALSE(button->toolTip().isEmpty());
        // With autoDefault off, no button becomes the default when it takes focus, so Enter in a
        // field presses none of them.
        EXPECT_FALSE(button->autoDefault());
    }
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // True when some label that carries a mnemonic has the widget as its buddy, so that label's
    // Alt key moves focus to the field.
    const auto buddyOf = [&](QWidget* target) {
        return std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
            return label->buddy() == target && label->text().contains(QLatin1Char('&'));
        });
    };
    EXPECT_TRUE(buddyOf(dialog.startEdit()));
    EXPECT_TRUE(buddyOf(dialog.stopEdit()));

    dialog.show();
    dialog.activateWindow();
    // Mnemonic shortcuts act only in the active window, so the test waits for the dialog to become
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // A mnemonic presses its button as a click would, a moment later.
    QTest::keyClick(&dialog, Qt::Key_D, Qt::AltModifier);
    // Waits up to two seconds for the delayed press to run the disarm action.
    EXPECT_TRUE(QTest::qWaitFor([this] { return disarms == 1; }, 2000));
    EXPECT_EQ(arms, 0);
    // Escape rejects a QDialog, which hides it with the Rejected result.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(ProgrammeDialogTest, CloseButtonClosesWithoutTakingTheValues) {
    ProgrammeDialog dialog(state, [this] { ++arms; }, {});
    dialog.show();
    dialog.startEdit()->setDateTime(QDateTime(QDate(2027, 1, 1), QTime(8, 0, 0)));
    // Close hides the dialog without writing the 2027 start into the state and without arming.
    dialog.closeButton()->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(state.StartTime, at(2026, 12, 12, 10, 0, 0));
    EXPECT_EQ(arms, 0);
}

TEST_F(ProgrammeDialogTest, WindowsProgrammeLineOpensTheDialogAndArms) {
    testing::ScriptedService service;
    DateTime now = at(2026, 12, 12, 10, 0, 0);
    Rec rec(RecEnvironment{
        service.send(), service.sink(), std::make_shared<testing::ScriptedDialog>(), [&now] { return now; }, {}});
    // Both timers are stopped, so no tick changes the state while the dialog is open.
    rec.Timer1->stop();
    rec.Timer2->stop();
    bool sawDialog = false;
    // Runs once the modal loop of the dialog opened by the click below is spinning; that click
    // does not return until the dialog closes.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<ProgrammeDialog*>(QApplication::activeModalWidget());
        // An ASSERT inside a lambda leaves only the lambda; sawDialog then stays false and the
        // check after the click fails.
        ASSERT_NE(dialog, nullptr);
        sawDialog = true;
        dialog->autoSaveBox()->setChecked(true);
        // Arms with the window's own start values. The clock at 10:00 gave 10:15 to 10:30, which
        // the checks below expect.
        dialog->armButton()->click();
        dialog->closeButton()->click();
    });
    rec.Programme->click();
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(rec.state.ManualMode, kFalse);
    EXPECT_EQ(rec.state.AutoSave, kTrue);
    // An armed programme turns off the button for an immediate recording.
    EXPECT_FALSE(rec.Recording->isEnabled());
    // The programme line shows the same text that programmeText() builds for the armed state.
    EXPECT_EQ(rec.Programme->text(),
              QStringLiteral("Programmed recording: armed 2026-12-12 10:15:00 to 10:30:00 (automatic save)"));
}

}  // namespace
}  // namespace sonabar
