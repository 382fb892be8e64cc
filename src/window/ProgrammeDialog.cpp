#include "window/ProgrammeDialog.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "platform/ui/Clock.h"

namespace sonabar {

namespace {

// The span of a programme; the stop shows its time alone when it falls on the start's day.
QString spanText(DateTime start, DateTime stop) {
    const QDateTime from = toQDateTime(start);
    const QDateTime to = toQDateTime(stop);
    const QString stopText = from.date() == to.date() && to.time() != QTime(0, 0)
                                 ? QLocale().toString(to.time(), timeFormatWithSeconds())
                                 : dateTimeText(stop);
    return dateTimeText(start) + QStringLiteral(" to ") + stopText;
}

// The editors show the locale's date with four-digit years, so that typing a year never guesses its century.
QString editorFormat() {
    QString date = shortDateFormat();
    date.replace(QRegularExpression(QStringLiteral("(?<!y)yy(?!y)")), QStringLiteral("yyyy"));
    return date + QLatin1Char(' ') + timeFormatWithSeconds();
}

QDateTimeEdit* makeEditor(const QString& toolTip, QWidget* parent) {
    auto* editor = new QDateTimeEdit(parent);
    editor->setDisplayFormat(editorFormat());
    editor->setCalendarPopup(true);
    editor->setToolTip(toolTip);
    return editor;
}

}  // namespace

QString programmeText(const RecorderState& state) {
    QString body;
    if (state.ManualMode != kFalse) {
        body = QStringLiteral("disarmed");
    } else if (state.ProgramDone != kFalse) {
        body = QStringLiteral("done ") + spanText(state.StartTime, state.StopTime);
    } else if (state.ProgramRunning != kFalse) {
        body = QStringLiteral("running ") + spanText(state.StartTime, state.StopTime);
    } else {
        body = QStringLiteral("armed ") + spanText(state.StartTime, state.StopTime);
    }
    const QString save =
        state.AutoSave != kFalse ? QStringLiteral("(automatic save)") : QStringLiteral("(manual save)");
    return QStringLiteral("Programmed recording: ") + body + QLatin1Char(' ') + save;
}

ProgrammeDialog::ProgrammeDialog(RecorderState& state, std::function<void()> arm, std::function<void()> disarm,
                                 QWidget* parent)
    : QDialog(parent), state_(state), armAction_(std::move(arm)), disarmAction_(std::move(disarm)) {
    setObjectName(QStringLiteral("ProgrammeDialog"));
    setWindowTitle(QStringLiteral("Programmed recording"));
    setModal(true);

    stateLabel_ = new QLabel(this);
    stateLabel_->setWordWrap(true);
    stateLabel_->setToolTip(QStringLiteral("The programme as it stands now"));

    start_ = makeEditor(QStringLiteral("When the capture starts by itself"), this);
    stop_ = makeEditor(QStringLiteral("When the capture stops by itself"), this);
    autoSave_ = new QCheckBox(QStringLiteral("Sa&ve automatically when the programme stops"), this);
    autoSave_->setToolTip(
        QStringLiteral("Save the capture under a name made of its start and stop times, in the current folder"));

    hint_ = new QLabel(this);
    hint_->setWordWrap(true);

    arm_ = new QPushButton(QStringLiteral("&Arm"), this);
    arm_->setToolTip(QStringLiteral("Take these times and the save choice, and record between them"));
    disarm_ = new QPushButton(QStringLiteral("&Disarm"), this);
    disarm_->setToolTip(QStringLiteral("Record only when the recording button is pressed"));
    close_ = new QPushButton(QStringLiteral("&Close"), this);
    close_->setToolTip(QStringLiteral("Close this dialog; what was not armed is dropped"));
    // Enter in an editor must not arm by accident.
    for (QPushButton* button : {arm_, disarm_, close_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    auto* form = new QFormLayout;
    auto* startLabel = new QLabel(QStringLiteral("&Start:"), this);
    startLabel->setBuddy(start_);
    auto* stopLabel = new QLabel(QStringLiteral("S&top:"), this);
    stopLabel->setBuddy(stop_);
    form->addRow(startLabel, start_);
    form->addRow(stopLabel, stop_);
    form->addRow(QString(), autoSave_);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(arm_);
    buttons->addWidget(disarm_);
    buttons->addStretch();
    buttons->addWidget(close_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(stateLabel_);
    layout->addLayout(form);
    layout->addWidget(hint_);
    layout->addLayout(buttons);

    setTabOrder(start_, stop_);
    setTabOrder(stop_, autoSave_);
    setTabOrder(autoSave_, arm_);
    setTabOrder(arm_, disarm_);
    setTabOrder(disarm_, close_);

    connect(arm_, &QPushButton::clicked, this, &ProgrammeDialog::armProgramme);
    connect(disarm_, &QPushButton::clicked, this, &ProgrammeDialog::disarmProgramme);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_, &QDateTimeEdit::dateTimeChanged, this, &ProgrammeDialog::checkTimes);
    connect(stop_, &QDateTimeEdit::dateTimeChanged, this, &ProgrammeDialog::checkTimes);

    start_->setDateTime(toQDateTime(state_.StartTime));
    stop_->setDateTime(toQDateTime(state_.StopTime));
    autoSave_->setChecked(state_.AutoSave != kFalse);
    showState();
    start_->setFocus();
}

void ProgrammeDialog::armProgramme() {
    state_.StartTime = toDateTime(start_->dateTime());
    state_.StopTime = toDateTime(stop_->dateTime());
    state_.AutoSave = toFlag(autoSave_->isChecked());
    if (armAction_) {
        armAction_();
    }
    start_->setDateTime(toQDateTime(state_.StartTime));
    stop_->setDateTime(toQDateTime(state_.StopTime));
    showState();
}

void ProgrammeDialog::disarmProgramme() {
    if (disarmAction_) {
        disarmAction_();
    }
    showState();
}

void ProgrammeDialog::showState() {
    stateLabel_->setText(programmeText(state_));
    checkTimes();
}

void ProgrammeDialog::checkTimes() {
    const bool ordered = stop_->dateTime() > start_->dateTime();
    arm_->setEnabled(ordered);
    if (!ordered) {
        hint_->setText(QStringLiteral("The stop must come after the start."));
    } else if (state_.ManualMode == kFalse && state_.ProgramDone != kFalse) {
        // A finished programme stays finished until the reset button clears it.
        hint_->setText(QStringLiteral("This programme is done: press the reset button before arming a new one."));
    } else {
        hint_->setText(QString());
    }
}

}  // namespace sonabar
