/*
 * Shows and edits the programmed recording held in a RecorderState: start and stop times typed
 * into DateTimeField editors, a line giving the programme's present state, and Arm and Disarm
 * buttons. Arming writes the typed times and the save choice into the shared state, runs the
 * caller's arm action and shows the times as that action left them; disarming runs the caller's
 * disarm action. checkTimes runs on each edit of either time and after each change of state, and
 * decides from the typed text whether Arm is enabled and which hint shows. DateTimeField reads its
 * text against its display format and a few fixed forms, so an unreadable entry becomes an invalid
 * QDateTime rather than a guess.
 */
#include "window/ProgrammeDialog.h"

#include "platform/ui/MessageBox.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/ui/Clock.h"

namespace sonabar {

namespace {

// The span of a programme; the stop shows its time alone when it falls on the start's day.
QString spanText(DateTime start, DateTime stop) {
    const QDateTime from = toQDateTime(start);
    const QDateTime to = toQDateTime(stop);
    // For example, 24 Dec 18:30 to 24 Dec 20:00 gives the start in full and only the stop's time;
    // a stop on another day, or at midnight, gets its date too.
    const QString stopText = from.date() == to.date() && to.time() != QTime(0, 0)
                                 ? QLocale().toString(to.time(), timeFormatWithSeconds())
                                 : dateTimeText(stop);
    return dateTimeText(start) + QStringLiteral(" to ") + stopText;
}

// The editors show the locale's date with four-digit years, so that typing a year never guesses its century.
QString editorFormat() {
    QString date = shortDateFormat();
    // The lookarounds replace only a lone pair of y's: "dd/MM/yy" becomes "dd/MM/yyyy", while
    // "yyyy" is left as it is because each of its pairs touches another y.
    date.replace(QRegularExpression(QStringLiteral("(?<!y)yy(?!y)")), QStringLiteral("yyyy"));
    return date + QLatin1Char(' ') + timeFormatWithSeconds();
}

DateTimeField* makeEditor(const QString& toolTip, QWidget* parent) {
    auto* editor = new DateTimeField(parent);
    editor->setDisplayFormat(editorFormat());
    // The tooltip shows a fixed sample date in the editor's own format, so the user sees the order
    // and separators the locale uses.
    editor->setToolTip(toolTip + QStringLiteral(", written as ") +
                       QLocale().toString(QDateTime(QDate(2026, 12, 24), QTime(18, 30, 0)), editorFormat()) +
                       QStringLiteral("; the button at the end shows a calendar"));
    return editor;
}

}  // namespace

DateTimeField::DateTimeField(QWidget* parent) : QLineEdit(parent), calendar_(new QCalendarWidget(this)) {
    calendar_->setWindowFlags(Qt::Popup);
    calendar_->hide();
    QAction* pick = addAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QLineEdit::TrailingPosition);
    pick->setToolTip(QStringLiteral("Pick the date from a calendar"));
    connect(pick, &QAction::triggered, this, &DateTimeField::showCalendar);
    // A picked day keeps the time of day already typed, or midnight when the text cannot be read.
    connect(calendar_, &QCalendarWidget::clicked, this, [this](QDate date) {
        const QDateTime now = dateTime();
        setDateTime(QDateTime(date, now.isValid() ? now.time() : QTime(0, 0)));
        calendar_->hide();
        setFocus();
    });
    // Fires on every text change, typed or set by setDateTime, and may carry an invalid QDateTime
    // while the text is half typed.
    connect(this, &QLineEdit::textChanged, this, [this] { emit dateTimeChanged(dateTime()); });
}

void DateTimeField::setDisplayFormat(const QString& format) {
    const QDateTime shown = dateTime();
    format_ = format;
    if (shown.isValid()) {
        setDateTime(shown);
    }
}

QDateTime DateTimeField::dateTime() const {
    const QString typed = text().simplified();
    QString withoutSeconds = format_;
    // Drops the seconds and the character before them: "HH:mm:ss" becomes "HH:mm", so a time typed
    // without seconds still reads.
    withoutSeconds.remove(QRegularExpression(QStringLiteral("[^Hhms]ss")));
    // The forms are tried in order and the first that reads wins; when none reads, the result is
    // an invalid QDateTime, which callers test for.
    for (const QString& format : {format_, withoutSeconds, QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                                  QStringLiteral("yyyy-MM-dd HH:mm"), QStringLiteral("yyyy-MM-ddTHH:mm:ss")}) {
        if (format.isEmpty()) {
            continue;
        }
        const QDateTime read = QLocale().toDateTime(typed, format);
        if (read.isValid()) {
            return read;
        }
    }
    return {};
}

void DateTimeField::setDateTime(const QDateTime& dateTime) { setText(QLocale().toString(dateTime, format_)); }

void DateTimeField::showCalendar() {
    const QDateTime shown = dateTime();
    calendar_->setSelectedDate(shown.isValid() ? shown.date() : QDate::currentDate());
    calendar_->move(mapToGlobal(QPoint(0, height())));
    calendar_->show();
    calendar_->setFocus();
}

QString programmeText(const RecorderState& state) {
    QString body;
    // A flag counts as set when it holds anything but kFalse; disarmed wins over done, done over
    // running, and running over armed.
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

// state_ is a reference: the dialog writes straight into the caller's state, which must outlive
// it. Either action may be empty and is then skipped.
ProgrammeDialog::ProgrammeDialog(RecorderState& state, std::function<void()> arm, std::function<void()> disarm,
                                 QWidget* parent)
    : QDialog(parent), state_(state), armAction_(std::move(arm)), disarmAction_(std::move(disarm)) {
    setObjectName(QStringLiteral("ProgrammeDialog"));
    useDialogFrame(*this);
    setWindowTitle(QStringLiteral("Programmed recording"));
    setModal(true);

    stateLabel_ = new QLabel(this);
    stateLabel_->setWordWrap(true);
    stateLabel_->setToolTip(QStringLiteral("The programme as it stands now"));

    start_ = makeEditor(QStringLiteral("When the capture starts by itself"), this);
    stop_ = makeEditor(QStringLiteral("When the capture stops by itself"), this);
    autoSave_ = new QCheckBox(QStringLiteral("Sa&ve automatically when the programme stops"), this);
    autoSave_->setToolTip(
        QStringLiteral("Save the capture into the music folder, under a name made of its start and stop times"));

    hint_ = new QLabel(this);
    hint_->setWordWrap(true);
    // Room for a hint of three lines from the start, so that one appearing never squeezes the fields.
    hint_->setMinimumHeight(3 * hint_->fontMetrics().lineSpacing());
    setMinimumWidth(480);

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
    connect(start_, &DateTimeField::dateTimeChanged, this, &ProgrammeDialog::checkTimes);
    connect(stop_, &DateTimeField::dateTimeChanged, this, &ProgrammeDialog::checkTimes);

    // The editors are filled after checkTimes is connected, so each setDateTime already checks the
    // times; showState then sets the state line and checks again with both editors filled.
    start_->setDateTime(toQDateTime(state_.StartTime));
    stop_->setDateTime(toQDateTime(state_.StopTime));
    autoSave_->setChecked(state_.AutoSave != kFalse);
    showState();
    start_->setFocus();
}

void ProgrammeDialog::armProgramme() {
    // A time that cannot be read arms nothing; checkTimes() has said why.
    if (!start_->dateTime().isValid() || !stop_->dateTime().isValid()) {
        checkTimes();
        return;
    }
    const DateTime askedStart = toDateTime(start_->dateTime());
    const DateTime askedStop = toDateTime(stop_->dateTime());
    // The asked times are written before the arm action runs; any change it makes to them is found
    // below by comparing with the asked values.
    state_.StartTime = askedStart;
    state_.StopTime = askedStop;
    state_.AutoSave = toFlag(autoSave_->isChecked());
    if (armAction_) {
        armAction_();
    }
    // Arming a start that has passed moves it to a quarter of an hour from now; the programme keeps the length the
    // user gave it. That is said, never done in silence.
    const bool moved = state_.StartTime != askedStart || state_.StopTime != askedStop;
    if (moved && askedStop > askedStart) {
        // For example, asked 10:00 to 11:00 with the action leaving the start at 10:20: the stop
        // becomes 10:20 plus one hour, 11:20. An asked stop that is not after the start gets no
        // new stop.
        state_.StopTime = state_.StartTime + (askedStop - askedStart);
    }
    moved_ = moved ? QStringLiteral("The start you gave, ") + dateTimeText(askedStart) +
                         QStringLiteral(", had passed, so the programme was moved to a quarter of an hour from now, "
                                        "with the length you gave: ") +
                         spanText(state_.StartTime, state_.StopTime) + QLatin1Char('.')
                   : QString();
    // Showing the state's times in the editors also runs checkTimes through their change signal.
    start_->setDateTime(toQDateTime(state_.StartTime));
    stop_->setDateTime(toQDateTime(state_.StopTime));
    showState();
}

void ProgrammeDialog::disarmProgramme() {
    // The note of a moved start belongs to the last arming, so it is cleared before the hint is
    // shown again.
    moved_.clear();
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
    const bool readable = start_->dateTime().isValid() && stop_->dateTime().isValid();
    const bool ordered = readable && stop_->dateTime() > start_->dateTime();
    // Arm is enabled only while both texts read and the stop is strictly after the start; equal
    // times keep it disabled.
    arm_->setEnabled(ordered);
    if (!readable) {
        // What cannot be read is refused with the form it must take, never read as another time.
        DateTimeField* unread = start_->dateTime().isValid() ? stop_ : start_;
        hint_->setText((unread == start_ ? QStringLiteral("The start \"") : QStringLiteral("The stop \"")) +
                       unread->text() + QStringLiteral("\" cannot be read as a date and time: write it as ") +
                       QLocale().toString(toQDateTime(unread == start_ ? state_.StartTime : state_.StopTime),
                                          unread->displayFormat()) +
                       QLatin1Char('.'));
    } else if (!ordered) {
        hint_->setText(QStringLiteral("The stop must come after the start."));
    } else if (state_.ManualMode == kFalse && state_.ProgramDone != kFalse) {
        // A finished programme stays finished until the reset button clears it.
        hint_->setText(QStringLiteral("This programme is done: press the reset button before arming a new one."));
    } else {
        // Otherwise the hint is the note of the last moved arming, or empty, which clears any
        // earlier hint.
        hint_->setText(moved_);
    }
}

}  // namespace sonabar
