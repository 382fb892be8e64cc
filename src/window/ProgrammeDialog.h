// The programmed-recording dialog: start and stop times, the automatic save, and the arm and disarm commands.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QLineEdit>
#include <QString>
#include <functional>

#include "media/RecorderState.h"

class QCalendarWidget;
class QCheckBox;
class QLabel;
class QPushButton;

namespace sonabar {

// A date and time typed as one text in the display format (or as an ISO date and time, seconds optional), with a
// calendar to pick the date from. A text it cannot read as a whole gives no date-time: it is never read as another
// time, as an editor of separate sections reads a whole date typed into its time.
class DateTimeField : public QLineEdit {
    Q_OBJECT
public:
    explicit DateTimeField(QWidget* parent = nullptr);
    void setDisplayFormat(const QString& format);
    QString displayFormat() const { return format_; }
    bool calendarPopup() const { return true; }
    // The date-time the text says; invalid when the text cannot be read.
    QDateTime dateTime() const;
    void setDateTime(const QDateTime& dateTime);
    // Shows the calendar under the field; a date picked there keeps the time of day.
    void showCalendar();
    QCalendarWidget* calendar() const { return calendar_; }

signals:
    void dateTimeChanged(const QDateTime& dateTime);

private:
    QString format_;
    QCalendarWidget* calendar_;
};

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

    DateTimeField* startEdit() const { return start_; }
    DateTimeField* stopEdit() const { return stop_; }
    QCheckBox* autoSaveBox() const { return autoSave_; }
    QPushButton* armButton() const { return arm_; }
    QPushButton* disarmButton() const { return disarm_; }
    QPushButton* closeButton() const { return close_; }
    QLabel* stateLabel() const { return stateLabel_; }
    QLabel* hintLabel() const { return hint_; }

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
    DateTimeField* start_;
    DateTimeField* stop_;
    QCheckBox* autoSave_;
    QPushButton* arm_;
    QPushButton* disarm_;
    QPushButton* close_;
    QString moved_;  // what the last arming did to times that had passed
};

}  // namespace sonabar
