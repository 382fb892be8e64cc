#include "window/KeysAndNames.h"

#include <QShortcut>

#include "window/Rec.h"

namespace sonabar {

void setUpKeysAndNames(Rec& rec) {
    const auto keys = [](std::initializer_list<QKeySequence> list) { return QList<QKeySequence>(list); };
    setButtonKeys(rec.ResetIt, QStringLiteral("New recording"), keys({QKeySequence(Qt::CTRL | Qt::Key_N)}));
    setButtonKeys(rec.GetMidiFile, QStringLiteral("Choose a song"), keys({QKeySequence(Qt::CTRL | Qt::Key_O)}));
    setButtonKeys(rec.Recording, QStringLiteral("Record"), keys({QKeySequence(Qt::CTRL | Qt::Key_R)}));
    setButtonKeys(rec.StopIt, QStringLiteral("Stop"),
                  keys({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_Period)}));
    setButtonKeys(rec.PlayWave, QStringLiteral("Play the recording"), keys({QKeySequence(Qt::CTRL | Qt::Key_P)}));
    setButtonKeys(rec.SaveIt, QStringLiteral("Save the recording"), keys({QKeySequence(Qt::CTRL | Qt::Key_S)}));
    setButtonKeys(rec.Volume, QStringLiteral("Volume control"), keys({QKeySequence(Qt::CTRL | Qt::Key_M)}));
    setButtonKeys(rec.HelpInfo, QStringLiteral("Help"), keys({QKeySequence(Qt::Key_F1)}));
    setButtonKeys(rec.AboutMe, QStringLiteral("About Sonabar"), keys({QKeySequence(Qt::SHIFT | Qt::Key_F1)}));
    setButtonKeys(rec.ExitMe, QStringLiteral("Exit"), keys({QKeySequence(Qt::CTRL | Qt::Key_Q)}));
    setButtonKeys(rec.SoundSettings, QStringLiteral("Sound settings"), keys({QKeySequence(Qt::CTRL | Qt::Key_Comma)}));
    // The programme line's text, and with it a button's own shortcut, is set anew on every tick: its key lives on
    // the window, and its tooltip names it.
    rec.Programme->setAccessibleName(QStringLiteral("Programmed recording"));
    rec.Programme->setAccessibleDescription(QString::fromLatin1(Rec::kProgrammeToolTip));
    auto* programmeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), &rec);
    QObject::connect(programmeKey, &QShortcut::activated, rec.Programme, [line = rec.Programme] {
        if (line->isVisible() && line->isEnabled()) {
            line->animateClick();
        }
    });

    // The help panel's button has no tooltip; its keys leave the panel as they came (F1) or as a dialog is left.
    rec.Ok->setToolTip(QString());
    setButtonKeys(rec.Ok, QStringLiteral("Back to the recorder"),
                  keys({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::Key_F1)}), false);
    rec.Ok->setAccessibleDescription(QStringLiteral("Leaves the help and shows the recorder again"));

    // The main panel's captions are drawn on its picture too: each information label tells what it shows.
    rec.Pico->setAccessibleName(QStringLiteral("Recorder"));
    const char* const captions[] = {"Length",         "Recording source:", "Recording target:", "Start recording",
                                    "Stop recording", "Max Position",      "Current position"};
    for (int index = 9; index <= 15; ++index) {
        rec.RecInfo(index)->setAccessibleDescription(QLatin1String(captions[index - 9]));
    }

    rec.Slider1->setAccessibleName(QStringLiteral("Starting position for play (in milliseconds)"));
    rec.Slider1->setAccessibleDescription(rec.Slider1->toolTip());

    // The help panel's words are drawn on its picture, where no screen reader can read them.
    rec.Compis->setAccessibleName(QStringLiteral("Help"));
    rec.Compis->setAccessibleDescription(
        QStringLiteral("Sonabar, written by the Sonabar developers\n"
                       "HELP INFO\n"
                       "1. Reset\n"
                       "2. Choose a midi file\n"
                       "3. Recording\n"
                       "4. (Automatic stop)\n"
                       "5. (Play the wave)\n"
                       "6. Save the recorded stuff\n"
                       "7. Wait until the program have control\n"
                       "8. Goto 1 or Exit"));
}

}  // namespace sonabar
