// The playback monitor, the status tick and the programmed-recording check of the window.
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <cmath>
#include <limits>
#include <utility>

#include "media/CaptureOperations.h"
#include "media/CaptureStatus.h"
#include "media/NumberText.h"
#include "media/SongQueries.h"
#include "platform/ui/Clock.h"
#include "text/FileNames.h"
#include "window/CaptureName.h"
#include "window/ProgrammeDialog.h"
#include "window/Rec.h"
#include "window/RecordingLabels.h"

namespace sonabar {

namespace {

// What the status tick keeps between its runs, owned by the window. The tick runs again while one of its boxes is
// open, so a lasting failure, such as no capture device, would otherwise open boxes five times a second without end.
class TickMessages : public QObject {
    Q_OBJECT
public:
    explicit TickMessages(Rec* window) : QObject(window) { setObjectName(QStringLiteral("TickMessages")); }

    // The sink the tick's operations report to. A failure is shown only while no box of the tick is open, and only
    // when it did not come up in the tick before: a failure that lasts is shown once, not on every tick, and the
    // window stays usable. Every failure is counted, shown or not.
    MessageSink sink(MessageSink shown) {
        return [this, shown = std::move(shown)](const QString& text) {
            ++failures;
            const qint64 previous = lastRaised.value(text, -2);
            lastRaised.insert(text, tick);
            if (boxOpen || previous >= tick - 1) {
                return;
            }
            showBox(shown, text);
        };
    }

    void showBox(const MessageSink& shown, const QString& text) {
        const bool wasOpen = std::exchange(boxOpen, true);
        if (shown) {
            shown(text);
        }
        boxOpen = wasOpen;
    }

    qint64 tick = 0;
    qint64 failures = 0;
    bool boxOpen = false;
    QHash<QString, qint64> lastRaised;
};

TickMessages& tickMessages(Rec& window) {
    auto* messages = window.findChild<TickMessages*>(QString(), Qt::FindDirectChildrenOnly);
    if (messages == nullptr) {
        messages = new TickMessages(&window);
    }
    return *messages;
}

// Puts another message sink on the window's media context for the length of a handler.
class SinkScope {
public:
    SinkScope(MediaContext& media, MessageSink sink) : media_(media), saved_(std::exchange(media.message, sink)) {}
    ~SinkScope() { media_.message = std::move(saved_); }
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;

private:
    MediaContext& media_;
    MessageSink saved_;
};

std::int32_t nearestInt32(double value) {
    const double rounded = std::nearbyint(value);
    if (!(rounded >= std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (rounded > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(rounded);
}

// The caption shows the status text up to its first NUL, as a window caption always ends at one.
QString captionOf(const FixedText& status) {
    const QString& text = status.text();
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

void showProgramme(Rec& window) {
    if (window.Programme != nullptr) {
        setFittedText(window.Programme, programmeText(window.state), Rec::kProgrammeLetterSize,
                      QString::fromLatin1(Rec::kProgrammeToolTip));
    }
    for (ProgrammeDialog* dialog : window.findChildren<ProgrammeDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
        dialog->showState();
    }
}

void startProgramme(Rec& window) {
    window.WaveReset();
    window.WaveSet();
    window.Record();
    window.noteRecordingStarted();
    window.state.ProgramRunning = kTrue;
    window.StopIt->setEnabled(true);
    window.PlayWave->setEnabled(false);
    window.SaveIt->setEnabled(false);
    window.Recording->setEnabled(false);
}

void stopProgramme(Rec& window, TickMessages& messages) {
    RecorderState& state = window.state;
    window.WaveStop();
    window.SaveIt->setEnabled(true);
    window.PlayWave->setEnabled(true);
    window.StopIt->setEnabled(false);
    state.ProgramRunning = kFalse;
    state.ProgramDone = kTrue;
    if (state.AutoSave != kFalse) {
        // Every character a file name cannot hold is replaced, whatever the locale puts into the date-time texts.
        // The file goes into the user's music folder (made if missing), wherever the program was started from.
        state.ProgramFileName = autoSaveFileName(state);
        QDir().mkpath(QFileInfo(state.ProgramFileName).absolutePath());
        // The save reports its own failure, and keeps its result apart from the commands of ticks that run
        // while its box is open.
        window.WaveSaveAs(state.ProgramFileName);
        if (state.SaveResult == 0) {
            state.SavedName = state.ProgramFileName;
            state.MessageText = QStringLiteral("Recording has been saved\r\nFilename: ") + state.ProgramFileName;
            if (!state.SaveReport.isEmpty()) {
                state.MessageText += QStringLiteral("\r\n") + saveReportText(state.SaveReport);
            }
        } else {
            state.MessageText =
                QStringLiteral("Recording could not be saved\r\nFilename: ") + state.ProgramFileName +
                QStringLiteral("\r\nThe recording is still there: save it by hand with the save button.");
        }
    } else {
        state.MessageText = QStringLiteral("Recording is ready\r\nDon't forget to save recording...");
    }
    showProgramme(window);
    // The end of the programme is always shown; tick failures wait while its box is open.
    messages.showBox(window.env.message, state.MessageText);
}

// The capture stopped without a stop command. A failure (a full disk, a file size limit, the sound server gone) ends
// the window as after a stop, with what was recorded ready to play and save, a new recording possible, and the
// reason said once. Without a failure the capture reached its own end: a song's end is the monitor's to see, and
// anything else ends as the stop command ends it, so that the buttons never all stay off.
void captureStoppedByItself(Rec& window, TickMessages& messages) {
    const QString reason = window.WaveStopReason();
    if (reason.isEmpty()) {
        if (window.state.MidiFile.isEmpty() || !window.Timer1->isActive()) {
            window.StopIt_Click();
        }
        return;
    }
    window.StopIt_Click();
    window.Recording->setEnabled(true);
    messages.showBox(window.env.message,
                     QStringLiteral("The recording stopped by itself.\r\n") + reason +
                         QStringLiteral("\r\nWhat it holds can be played with the play button and saved with the "
                                        "save button."));
}

}  // namespace

void Rec::Timer1_Timer() {
    // The monitor's own failures (those of the stop) are shown as the window shows any, also inside a tick's box.
    SinkScope scope(media, env.message);
    const double lengthReading = querySongLength(media);
    if (lengthReading != 0) {
        const std::int32_t length = nearestInt32(static_cast<float>(lengthReading));
        const double position = querySongPosition(media);
        // Both labels letter a song's positions and its length in one size, the one at which the length fits, so
        // that a position does not change its size as it gains a digit.
        RecInfo(14)->setWidestText(QString::number(length));
        RecInfo(15)->setWidestText(QString::number(length));
        RecInfo(15)->setText(shortestDecimalText(position));
        // The position goes first: on a song's first tick the bar still has the last song's maximum.
        Slider1->setValue(nearestInt32(position));
        Slider1->setMaximum(length);
        RecInfo(14)->setText(QString::number(length));
        // The song's end is its mode's to tell: its position reads its length while its reverb still rings, and
        // the recording holds that too.
        if (CheckIfPlaying(media) == kFalse) {
            StopIt_Click();
            Timer1->stop();
            StopIt->setEnabled(false);
        }
    }
}

void Rec::Timer2_Timer() {
    TickMessages& messages = tickMessages(*this);
    ++messages.tick;
    SinkScope scope(media, messages.sink(env.message));

    RecInfo(9)->setText(WaveStatistics(media));
    // The labels speak of the recording made since the last reset, or of the next one: what it takes in, where it
    // goes and when it stopped, never of a song or a stop that belongs to another.
    if (shownSong(state).isEmpty() && state.CardSource.isEmpty()) {
        state.CardSource = queryCardSource(media);
    }
    // A name's bytes that are not text are shown as such, not as the characters that carry them.
    RecInfo(10)->setText(shownName(sourceLabelText(state)));
    RecInfo(11)->setText(shownName(targetLabelText(state)));
    showSourceAndLevel();
    RecInfo(12)->setText(dateTimeText(state.StartTime));
    RecInfo(13)->setText(stopLabelText(state));

    WaveStatus(media);
    const QString caption = captionOf(state.StatusText);
    if (windowTitle() != caption) {
        setWindowTitle(caption);
    }
    if (windowTitle().contains(QStringLiteral("stopped"))) {
        StopIt->setEnabled(false);
        if (state.CaptureRunning != kFalse) {
            captureStoppedByItself(*this, messages);
        }
    }

    if (isLater(env.now(), state.StartTime) && state.ProgramDone == kFalse && state.ManualMode == kFalse &&
        state.ProgramRunning == kFalse) {
        startProgramme(*this);
    }
    if (isLater(env.now(), state.StopTime) && state.ProgramDone == kFalse && state.ManualMode == kFalse) {
        stopProgramme(*this, messages);
    }
    showProgramme(*this);
}

void Rec::ManualRecording() {
    state.ManualMode = kTrue;
    Recording->setEnabled(true);
    showProgramme(*this);
}

void Rec::ProgrammedRecording() {
    state.ManualMode = kFalse;
    Recording->setEnabled(false);
    const DateTime now = env.now();
    if (isLater(now, state.StartTime)) {
        state.StartTime = now + kFifteenMinutes;
        state.StopTime = state.StartTime + kFifteenMinutes;
    }
    showProgramme(*this);
}

void Rec::setUpProgramme() {
    tickMessages(*this);
    connect(Programme, &QPushButton::clicked, this, [this] {
        ProgrammeDialog dialog(
            state, [this] { ProgrammedRecording(); }, [this] { ManualRecording(); }, this);
        dialog.exec();
        showProgramme(*this);
    });
}

}  // namespace sonabar

#include "RecTicks.moc"
