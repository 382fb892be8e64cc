// The programmed-recording dialog: start and stop times, the automatic save, and the arm and disarm commands.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "media/RecorderState.h"

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;

namespace sonabar {

// The programme's state in one line, beginning "Programmed recording:": disarmed, armed, running or done, with the
// times and whether the capture is saved by hand or automatically.
QString programmeText(const RecorderState& state);

// A small modal dialog that edits StartTime, StopTime and AutoSave. "Arm" takes the shown values into the state and
// then runs `arm`; "Disarm" runs `disarm`. Both show the state as the window left it afterwards, so a start in the
// past that arming moved shows its new times.
class ProgrammeDialog : public QDialog {
    Q_OBJECT
public:
    ProgrammeDialog(RecorderState& state, std::function<void()> arm, std::function<void()> disarm,
                    QWidget* parent = nullptr);

    QDateTimeEdit* startEdit() const { return start_; }
    QDateTimeEdit* stopEdit() const { return stop_; }
    QCheckBox* autoSaveBox() const { return autoSave_; }
    QPushButton* armButton() const { return arm_; }
    QPushButton* disarmButton() const { return disarm_; }
    QPushButton* closeButton() const { return close_; }
    QLabel* stateLabel() const { return stateLabel_; }

    // Shows the programme as the state record holds it now; the window calls it on every tick, so that an open
    // dialog follows a programme that starts or ends while the user looks at it.
    void showState();

private:
    void armProgramme();
    void disarmProgramme();
    void checkTimes();

    RecorderState& state_;
    std::function<void()> armAction_;
    std::function<void()> disarmAction_;
    QLabel* stateLabel_;
    QLabel* hint_;
    QDateTimeEdit* start_;
    QDateTimeEdit* stop_;
    QCheckBox* autoSave_;
    QPushButton* arm_;
    QPushButton* disarm_;
    QPushButton* close_;
};

}  // namespace sonabar
