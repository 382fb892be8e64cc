#include "window/Rec.h"
#include "window/SettingsDialog.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QStandardPaths>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "media/CaptureOperations.h"
#include "platform/ui/AboutBox.h"
#include "platform/ui/FileDialog.h"
#include "platform/ui/ProgramLauncher.h"
#include "side/Credit.h"
#include "text/FileNames.h"
#include "window/CaptureName.h"
#include "window/KeysAndNames.h"
#include "window/RecordingLabels.h"
#include "window/SongDrop.h"
#include "window/SourceChoice.h"
#include "settings/Settings.h"

namespace sonabar {

namespace {

// Sizes in pixels at 96 dots per inch.
constexpr QSize kClientSize(497, 297);
constexpr QSize kPanelSize(500, 300);
constexpr QSize kButtonSize(36, 36);
constexpr QSize kButtonPicture(28, 32);
constexpr int kButtonTop = 8;
constexpr QSize kSmallButtonSize(28, 28);
constexpr QSize kSmallButtonPicture(20, 23);
constexpr int kInfoLeft = 120;
constexpr int kInfoHeight = 13;
// The last pixel column inside the red border around the information labels (the border runs at x = 483).
constexpr int kInfoRight = 482;

// Opens the source list when the source label is clicked or, with the keyboard focus on it, Space or Enter is hit.
class SourceLabelKeys : public QObject {
public:
    SourceLabelKeys(Rec& rec, QObject* parent) : QObject(parent), rec_(rec) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            rec_.SourceLabel_Click();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
                rec_.SourceLabel_Click();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Rec& rec_;
};

// A dotted yellow frame over the source label while it has the keyboard focus, as the programme line has one.
class FocusFrame : public QWidget {
public:
    explicit FocusFrame(QWidget* target) : QWidget(target) {
        setObjectName(QStringLiteral("FocusFrame"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            raise();
            setVisible(parentWidget()->hasFocus());
        } else if (event->type() == QEvent::FocusOut) {
            hide();
        }
        return false;
    }
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        QPen pen(QColor(255, 255, 0));
        pen.setStyle(Qt::DotLine);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

// The user's music folder; their home when the desktop names none.
QString musicFolder() {
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    return music.isEmpty() ? QDir::homePath() : music;
}

QString buttonPicture(const char* name) {
    return QStringLiteral(":/pictures/buttons/") + QLatin1String(name) + QStringLiteral(".svg");
}

}  // namespace

Rec::Rec(RecEnvironment environment, QWidget* parent)
    : QWidget(parent), env(std::move(environment)), media{state, env.send, env.message, env.errorText} {
    buildControls();
    setUpKeysAndNames(*this);
    acceptSongDrops(this, [this](const QString& path) { chooseSong(path); });
    setUpProgramme();
    Form_Load();
    // The timers start only now: a tick during a start-up failure box would see the programme times still at 0.
    Timer1->start();
    Timer2->start();
}

Rec::~Rec() = default;

void Rec::buildControls() {
    setObjectName(QStringLiteral("Rec"));
    setWindowTitle(QStringLiteral("Sonabar"));
    setWindowIcon(QIcon(QStringLiteral(":/pictures/icon.svg")));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(kClientSize);

    // Each panel keeps its picture's size, three pixels more than the window shows in each direction.
    Compis = new PicturePanel(QStringLiteral(":/pictures/compis.svg"), this);
    Compis->setObjectName(QStringLiteral("Compis"));
    Compis->setGeometry(QRect(QPoint(0, 0), kPanelSize));
    Compis->hide();
    Pico = new PicturePanel(QStringLiteral(":/pictures/pico.svg"), this);
    Pico->setObjectName(QStringLiteral("Pico"));
    Pico->setGeometry(QRect(QPoint(0, 0), kPanelSize));

    ResetIt = addButton("ResetIt", 40, QStringLiteral("To start a new recording and adjusting all settings"),
                        &Rec::ResetIt_Click);
    GetMidiFile = addButton("GetMidiFile", 82, QStringLiteral("Get The Midi File"), &Rec::GetMidiFile_Click);
    Recording = addButton("Recording", 126, QStringLiteral("Start recording immediate"), &Rec::Recording_Click);
    StopIt = addButton("StopIt", 170, QStringLiteral("Stop recording or playing"), &Rec::StopIt_Click);
    PlayWave = addButton("PlayWave", 214, QStringLiteral("To listed a recorded wave"), &Rec::PlayWave_Click);
    SaveIt = addButton("SaveIt", 258, QStringLiteral("Save the recording as as WAV file"), &Rec::SaveIt_Click);
    Volume = addButton("Volume", 302, QStringLiteral("Set the volume according to recording"), &Rec::Volume_Click);
    HelpInfo = addButton("HelpInfo", 346, QStringLiteral("Help Info"), &Rec::HelpInfo_Click);
    AboutMe = addButton("AboutMe", 390, QStringLiteral("About The Programmer"), &Rec::AboutMe_Click);
    ExitMe = addButton("ExitMe", 434, QStringLiteral("Exit the program"), &Rec::ExitMe_Click);
    // The one way in to the sound settings, in the margin left of the row, smaller than the buttons of the row.
    SoundSettings = new PictureButton(buttonPicture("SoundSettings"), kSmallButtonPicture, Pico);
    SoundSettings->setObjectName(QStringLiteral("SoundSettings"));
    SoundSettings->setGeometry(QRect(QPoint(6, kButtonTop + 4), kSmallButtonSize));
    SoundSettings->setToolTip(QStringLiteral("Sound settings: SoundFont, gain, reverb, chorus, interpolation"));
    connect(SoundSettings, &QPushButton::clicked, this, &Rec::SoundSettings_Click);
    StopIt->setEnabled(false);
    SaveIt->setEnabled(false);
    QPalette grey = HelpInfo->palette();
    grey.setColor(QPalette::Button, QColor(192, 192, 192));
    HelpInfo->setPalette(grey);
    HelpInfo->setAutoFillBackground(true);

    Programme = new QPushButton(Pico);
    Programme->setObjectName(QStringLiteral("Programme"));
    Programme->setGeometry(12, 74, 471, 17);
    Programme->setFlat(true);
    Programme->setFocusPolicy(Qt::StrongFocus);
    Programme->setCursor(Qt::PointingHandCursor);
    Programme->setStyleSheet(
        QStringLiteral("QPushButton { color: rgb(255, 255, 0); background: transparent; border: 1px solid transparent;"
                       " text-align: left; padding: 0px 1px; }"
                       "QPushButton:focus { border: 1px dotted rgb(255, 255, 0); }"
                       "QPushButton:hover { text-decoration: underline; }"));
    // The line stands where the panel's picture letters its other line, in the same size.
    setFittedText(Programme, QStringLiteral("Programmed recording: (manual save)"), kProgrammeLetterSize,
                  QString::fromLatin1(kProgrammeToolTip));

    struct InfoRow {
        int top;
        int width;
        bool sizesToText;
        const char* caption;
    };
    constexpr InfoRow rows[] = {{104, 6, true, "0"},  {120, 26, true, "None"}, {136, 26, true, "None"},
                                {152, 6, true, "0"},  {168, 6, true, "0"},     {184, 31, false, "0"},
                                {198, 31, false, "0"}};
    QFont infoFont = font();
    infoFont.setPixelSize(11);
    for (std::size_t i = 0; i < recInfo_.size(); ++i) {
        auto* label = new InfoLabel(rows[i].sizesToText, Pico);
        label->setObjectName(QStringLiteral("RecInfo(%1)").arg(kFirstInfo + static_cast<int>(i)));
        label->setFont(infoFont);
        label->setAutoFillBackground(true);
        QPalette colours = label->palette();
        colours.setColor(QPalette::Window, QColor(0, 0, 0));
        colours.setColor(QPalette::WindowText, QColor(255, 255, 0));
        label->setPalette(colours);
        label->setGeometry(kInfoLeft, rows[i].top, rows[i].width, kInfoHeight);
        // Self-sizing labels stay inside the red border of the black field they stand on.
        label->setRightLimit(kInfoRight);
        // A self-sizing label fits its start caption in this font too, which may be wider than the layout's.
        label->setText(QLatin1String(rows[i].caption));
        label->resize(std::max(label->width(), rows[i].width), kInfoHeight);
        recInfo_[i] = label;
    }

    // The source label opens the list of sources; it takes the keyboard focus like a button.
    InfoLabel* source = RecInfo(10);
    source->setFocusPolicy(Qt::StrongFocus);
    source->setCursor(Qt::PointingHandCursor);
    source->setToolTip(QStringLiteral("What a recording without a song takes in: click, or Space, to choose"));
    source->installEventFilter(new SourceLabelKeys(*this, source));
    new FocusFrame(source);

    // The meter stands in the free band under the labels, above the track bar's caption; nothing moves for it.
    Meter = new LevelBars(Pico);
    Meter->setObjectName(QStringLiteral("Meter"));
    Meter->setGeometry(kInfoLeft, 215, 250, 13);
    Meter->hide();
    SourceNote = new InfoLabel(false, Pico);
    SourceNote->setObjectName(QStringLiteral("SourceNote"));
    SourceNote->setFont(infoFont);
    SourceNote->setAutoFillBackground(true);
    {
        QPalette colours = SourceNote->palette();
        colours.setColor(QPalette::Window, QColor(0, 0, 0));
        colours.setColor(QPalette::WindowText, QColor(255, 160, 0));
        SourceNote->setPalette(colours);
    }
    SourceNote->setGeometry(kInfoLeft, 230, 370, kInfoHeight);
    SourceNote->hide();
    MeterTimer = new QTimer(this);
    MeterTimer->setInterval(100);
    connect(MeterTimer, &QTimer::timeout, this, &Rec::Meter_Timer);

    Slider1 = new TrackBar(Pico);
    Slider1->setObjectName(QStringLiteral("Slider1"));
    Slider1->setGeometry(10, 258, 480, 28);
    Slider1->setToolTip(QStringLiteral("Current position of song playback"));
    // The track bar's own defaults: 0 to 10, a tick mark at every step under the bar.
    Slider1->setMinimum(0);
    Slider1->setMaximum(10);
    Slider1->setTickPosition(QSlider::TicksBelow);
    Slider1->setTickInterval(1);

    Store1 = new PictureImage(QStringLiteral(":/pictures/store1.svg"), Pico);
    Store1->setObjectName(QStringLiteral("Store1"));
    Store1->setGeometry(8, 480, 14, 14);
    Store1->hide();
    Store2 = new PictureImage(QStringLiteral(":/pictures/store2.svg"), Pico);
    Store2->setObjectName(QStringLiteral("Store2"));
    Store2->setGeometry(8, 480, 14, 14);
    Store2->hide();

    Ok = new PictureButton(QStringLiteral(":/pictures/ok.svg"), QSize(107, 35), Compis);
    Ok->setObjectName(QStringLiteral("Ok"));
    Ok->setGeometry(192, 24, 129, 57);
    connect(Ok, &QPushButton::clicked, this, &Rec::Ok_Click);
    Bild1 = new PictureImage(QStringLiteral(":/pictures/bild1.svg"), Compis);
    Bild1->setObjectName(QStringLiteral("Bild1"));
    Bild1->setGeometry(103, 49, 40, 40);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &Rec::Timer1_Timer);
    Timer2 = new QTimer(this);
    Timer2->setInterval(200);
    connect(Timer2, &QTimer::timeout, this, &Rec::Timer2_Timer);
    Timer3 = new QTimer(this);
    Timer3->setInterval(1000);

    centreOnScreen();
}

PictureButton* Rec::addButton(const char* name, int left, const QString& toolTip, void (Rec::*handler)()) {
    auto* button = new PictureButton(buttonPicture(name), kButtonPicture, Pico);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(QRect(QPoint(left, kButtonTop), kButtonSize));
    button->setToolTip(toolTip);
    connect(button, &QPushButton::clicked, this, handler);
    return button;
}

void Rec::centreOnScreen() {
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown != nullptr) {
        QRect frame(QPoint(0, 0), kClientSize);
        frame.moveCenter(shown->availableGeometry().center());
        move(frame.topLeft());
    }
}

InfoLabel* Rec::RecInfo(int index) const { return recInfo_.at(static_cast<std::size_t>(index - kFirstInfo)); }

// --- life cycle ---------------------------------------------------------------------------------------------------

void Rec::Form_Load() {
    offerKeptRecordings();
    Tag = CreditTag();
    WaveReset();
    state.AutoSave = kFalse;
    state.ProgramFileName = QString();
    state.ManualMode = kTrue;
    state.ProgramDone = kFalse;
    state.ProgramRunning = kFalse;
    WaveSet();
    state.StartTime = env.now() + kFifteenMinutes;
    state.StopTime = state.StartTime + kFifteenMinutes;
    state.MidiFile = QString();
    state.RenamePending = kFalse;
}

void Rec::Form_Unload(std::int16_t& Cancel) {
    Q_UNUSED(Cancel);
    WaveClose();
    Timer1->stop();
    Timer2->stop();
    Timer3->stop();
    unloaded_ = true;
    QCoreApplication::exit(0);
}

void Rec::closeEvent(QCloseEvent* event) {
    std::int16_t cancel = 0;
    if (!unloaded_) {
        Form_Unload(cancel);
    }
    event->accept();
}

void Rec::ExitMe_Click() {
    // No file stays open between two events, so there is nothing to close before the window goes.
    close();
}

// --- recording commands -------------------------------------------------------------------------------------------

void Rec::ResetIt_Click() {
    // A capture still running is stopped first, as the stop command stops it, so that it cannot run on unseen.
    if (state.CaptureRunning != kFalse) {
        WaveStop();
        state.StopTime = env.now();
    }
    Timer1->stop();
    Recording->setEnabled(true);
    StopIt->setEnabled(false);
    PlayWave->setEnabled(false);
    SaveIt->setEnabled(false);
    state.ProgramFileName = QString();
    state.AutoSave = kFalse;
    state.ManualMode = kTrue;
    state.ProgramDone = kFalse;
    state.ProgramRunning = kFalse;
    state.MidiFile = QString();
    state.SongRefused = kFalse;
    // The statistics box speaks of the next recording from here on; what the card records is asked afresh.
    state.HasRecording = kFalse;
    state.RecordedSong = QString();
    state.RecordedWaveName = QString();
    state.SavedName = QString();
    state.CardSource = QString();
}

void Rec::GetMidiFile_Click() {
    Dial1().CancelError = kTrue;
    // From here on an error, a cancelled dialog included, ends the handler silently, keeping what is done.
    try {
        Dial1().Filter = QStringLiteral("Midi file (*.mid*)|") + QLatin1String(kSongPatterns);
        Dial1().Flags = kOverwritePrompt | kExtensionDifferent;
        // Not the folder the program was started in (the home or / from a menu): the music folder, or the last
        // song's.
        Dial1().InitDir = songFolder_.isEmpty() ? musicFolder() : songFolder_;
        Dial1().ShowOpen(this);
        chooseSong(Dial1().FileName);
    } catch (const std::exception&) {
    }
}

void Rec::chooseSong(const QString& path) {
    Dial1().FileName = path;
    // A song that cannot be played is said when it is chosen, in plain words, and not taken: the song chosen before
    // stays, so that a recording never starts on a song it cannot play.
    QString problem = env.checkSong ? env.checkSong(path) : QString();
    if (!problem.isEmpty() && path.contains(QChar(QChar::ReplacementCharacter))) {
        // The file dialog shows bytes of a name that are not text as U+FFFD and hands that on, not the name.
        problem += QStringLiteral(". Its name may hold bytes that are not text, which the file dialog cannot hand "
                                  "on: drop the file on the window, or start Sonabar with it (sonabar FILE)");
    }
    if (!problem.isEmpty()) {
        env.message(shownName(path) + QStringLiteral(" cannot be played: ") + problem + QStringLiteral(".\r\n") +
                    (state.MidiFile.isEmpty() ? QStringLiteral("No song is chosen.")
                                              : QStringLiteral("The song chosen before stays: ") +
                                                    shownName(state.MidiFile)));
        return;
    }
    state.MidiFile = path;
    songFolder_ = QFileInfo(path).absolutePath();
    state.SourceFile = state.MidiFile;
    state.WaveName = MakeWaveName(state.MidiFile, env.eventPass);
}

void Rec::Recording_Click() {
    WaveReset();
    WaveSet();
    Record();
    noteRecordingStarted();
    state.StartTime = env.now();
    StopIt->setEnabled(true);
    PlayWave->setEnabled(false);
    SaveIt->setEnabled(false);
    Recording->setEnabled(false);
    Timer1->start();
}

void Rec::noteRecordingStarted() {
    state.HasRecording = kTrue;
    state.RecordedSong = state.MidiFile;
    state.RecordedWaveName = state.MidiFile.isEmpty() ? QString() : state.WaveName;
    state.SavedName = QString();
    state.CardSource = QString();
}

void Rec::StopIt_Click() {
    // The stop time is the recording's: stopping a playback leaves it alone.
    const bool recording = state.CaptureRunning != kFalse || state.ProgramRunning != kFalse;
    WaveStop();
    SaveIt->setEnabled(true);
    PlayWave->setEnabled(true);
    StopIt->setEnabled(false);
    Timer1->stop();
    Timer3->stop();
    if (state.ProgramRunning != kFalse) {
        state.ProgramDone = kTrue;
    }
    if (recording) {
        state.StopTime = env.now();
    }
    state.ProgramRunning = kFalse;
}

void Rec::PlayWave_Click() {
    Slider1->setValue(0);
    StopIt->setEnabled(true);
    WavePlay();
}

void Rec::SaveIt_Click() {
    // The name offered is the recording's own: its song's wave name, or without a song one made from its start and
    // stop; a song chosen after the recording does not rename it.
    const QString song = state.HasRecording != kFalse ? state.RecordedSong : state.MidiFile;
    const QString songWave = state.HasRecording != kFalse ? state.RecordedWaveName : state.WaveName;
    state.DialogFileName = song.isEmpty() ? captureFileName(state.StartTime, state.StopTime) : songWave;
    Dial1().FileName = state.DialogFileName;
    Dial1().CancelError = kTrue;
    // From here on an error, a cancelled dialog included, ends the handler silently, keeping what is done.
    try {
        // WAVE first; the name's extension chooses the format the service saves in.
        Dial1().Filter = QStringLiteral(
            "WAV file (*.wav*)|*.wav|FLAC file (*.flac)|*.flac|Ogg Vorbis file (*.ogg)|*.ogg|Opus file (*.opus)|*.opus|"
            "MP3 file (*.mp3)|*.mp3");
        Dial1().Flags = kOverwritePrompt | kExtensionDifferent;
        // The song's own folder when the user may write there (not a song in /usr/share), else the folder saved in
        // last, else the music folder.
        const QFileInfo songFolder(song.isEmpty() ? QString() : QFileInfo(song).absolutePath());
        Dial1().InitDir = !song.isEmpty() && songFolder.isDir() && songFolder.isWritable() ? songFolder.absoluteFilePath()
                          : !saveFolder_.isEmpty()                                       ? saveFolder_
                                                                                         : musicFolder();
        Dial1().ShowSave(this);
        state.DialogFileName = Dial1().FileName;
        saveFolder_ = QFileInfo(state.DialogFileName).absolutePath();
        WaveSaveAs(state.DialogFileName);
        // The save's own result: LastResult may hold a tick's by now, as the tick runs while a failure box is open.
        if (state.SaveResult == 0) {
            state.SavedName = state.DialogFileName;
            // What was written: its loudness and true peak, and the gain applied or, as played, the samples clipped.
            env.message(QStringLiteral("The recording has been saved\r\nFilename: ") + shownName(state.DialogFileName) +
                        (state.SaveReport.isEmpty() ? QString() : QStringLiteral("\r\n") + saveReportText(state.SaveReport)));
        }
    } catch (const std::exception&) {
    }
}

// --- the source and its level -------------------------------------------------------------------------------------

void Rec::SourceLabel_Click() {
    SourceList sources = querySources(media);
    if (!sources.inputs.contains(CaptureInput)) {
        // The chosen source is away now; it stays on the list so that the choice can be seen and kept.
        sources.inputs.append(CaptureInput);
        sources.captions.append(inputCaption(CaptureInput) + QStringLiteral(" (not there now)"));
    }
    SourcePicker picker(
        sources.inputs, sources.captions, CaptureInput,
        [this](const QString& command) {
            QString answer(8192, QLatin1Char(' '));
            if (SendMediaCommand(media, command, answer, 8192, 0) != 0) {
                return QString();
            }
            return answer.left(answer.indexOf(QChar(u'\0')));
        },
        this);
    if (picker.exec() == QDialog::Accepted && !picker.chosen().isEmpty()) {
        chooseCaptureInput(picker.chosen());
    }
}

void Rec::chooseCaptureInput(const QString& input) {
    QString reply = QStringLiteral("0");
    const std::int32_t code =
        SendMediaCommand(media, QStringLiteral("set capture input ") + quotedName(input), reply, 0, 0);
    if (code == 0) {
        CaptureInput = input;
        captureInputKnown_ = true;
        // The source label asks the card afresh what the next recording takes in (a recording made stays told).
        if (state.HasRecording == kFalse) {
            state.CardSource = QString();
        }
        // Remembered with the other settings; the next run hands it to the service, which opens its card with it.
        settings::Settings stored = settings::loadFile();
        stored.captureInput = input.toStdString();
        if (const std::string problem = settings::save(stored); !problem.empty()) {
            media.message(QString::fromStdString(problem));
        }
    } else {
        media.message(QStringLiteral("The recording source cannot be chosen: ") + serviceErrorText(media, code));
    }
    showSourceAndLevel();
}

void Rec::showSourceAndLevel() {
    if (!captureInputKnown_) {
        // What the service took from the settings at start (the virtual card records its own mix whatever they say).
        QString reply(255, QLatin1Char(' '));
        if (SendMediaCommand(media, QStringLiteral("status capture input"), reply, 255, 0) == 0) {
            const QString input = reply.left(reply.indexOf(QChar(u'\0'))).trimmed();
            CaptureInput = input.isEmpty() ? QStringLiteral("default") : input;
        }
        captureInputKnown_ = true;
    }
    RecInfo(10)->setAccessibleName(QStringLiteral("Recording source: ") + inputCaption(CaptureInput));
    const bool recording = state.CaptureRunning != kFalse;
    QString note;
    if (recording) {
        // Why the chosen source sends nothing (gone, or the program plays nothing), as the sound card says it.
        QString reply(255, QLatin1Char(' '));
        if (SendMediaCommand(media, QStringLiteral("status capture note"), reply, 255, 0) == 0) {
            note = reply.left(reply.indexOf(QChar(u'\0'))).trimmed();
        }
        if (!MeterTimer->isActive()) {
            MeterTimer->start();
            Meter_Timer();
        }
    } else {
        MeterTimer->stop();
        Meter->clearReading();
    }
    Meter->setVisible(recording);
    SourceNote->setText(note);
    SourceNote->setToolTip(note);
    SourceNote->setVisible(recording && !note.isEmpty());
}

void Rec::Meter_Timer() {
    QString reply(255, QLatin1Char(' '));
    std::optional<MeterReading> reading;
    if (SendMediaCommand(media, QStringLiteral("status capture meter"), reply, 255, 0) == 0) {
        reading = readMeterText(reply.left(reply.indexOf(QChar(u'\0'))));
    }
    if (reading) {
        Meter->setReading(*reading);
    } else {
        Meter->clearReading();
    }
}

// --- side buttons -------------------------------------------------------------------------------------------------

void Rec::AboutMe_Click() {
    state.AboutText = DecodeCredit(Tag, env.message);
    showAboutBox(this, QStringLiteral("Sonabar"), state.AboutText + soundCardLine(), windowIcon());
}

QString Rec::soundCardLine() {
    // The box names the sound card that records, what a recording without a song takes in from it, and the
    // SoundFont the songs sound with, so a user can tell the desktop's output from the virtual card.
    QString lines;
    QString reply(255, QLatin1Char(' '));
    if (SendMediaCommand(media, QStringLiteral("info capture product"), reply, 255, 0) == 0) {
        const QString product = reply.left(reply.indexOf(QChar(u'\0'))).trimmed();
        if (!product.isEmpty()) {
            // The source in force: the one chosen, not only the card's default.
            lines += QStringLiteral("\n\nSound card: ") + product +
                     QStringLiteral("\nA recording without a song takes in: ") + queryCardSource(media);
        }
    }
    const QString soundFont = env.soundFontInUse ? env.soundFontInUse() : QString();
    if (!soundFont.isEmpty()) {
        lines += (lines.isEmpty() ? QStringLiteral("\n\n") : QStringLiteral("\n")) + QStringLiteral("SoundFont: ") +
                 soundFont;
    }
    return lines;
}

void Rec::HelpInfo_Click() {
    Pico->hide();
    Compis->show();
    // Hiding the main panel takes the keyboard focus with it; the panel's one button takes it, so that a keyboard
    // user can go back at once.
    Ok->setFocus();
}

void Rec::Ok_Click() {
    Compis->hide();
    Pico->show();
    HelpInfo->setFocus();
}

void Rec::SoundSettings_Click() {
    SettingsDialogEnvironment settingsEnvironment;
    settingsEnvironment.send = env.send;
    // The test phrase would be mixed into a recording, or sound over a song or a recording played back.
    settingsEnvironment.mayPlay = [this] { return !StopIt->isEnabled(); };
    settingsEnvironment.errorText = [this](std::int32_t code, const QString&) {
        return serviceErrorText(media, code);
    };
    settingsEnvironment.chooseFile = env.chooseSoundFont;
    SettingsDialog dialog(std::move(settingsEnvironment), this);
    if (dialog.exec() == QDialog::Accepted && env.settingsChanged) {
        env.settingsChanged();
    }
}

void Rec::Volume_Click() {
    // The button never does nothing: without a volume control program it says which one to install.
    if (!shellExecute(this, QStringLiteral("Open"), QStringLiteral("SndVol32.exe"), QString(),
                      QCoreApplication::applicationDirPath(), 1)) {
        env.message(noVolumeControlText());
    }
}

// --- capture operations -------------------------------------------------------------------------------------------

void Rec::WaveReset() { sonabar::WaveReset(media); }
void Rec::WaveSet() { sonabar::WaveSet(media); }
void Rec::Record() { sonabar::Record(media); }
void Rec::WaveStop() { sonabar::WaveStop(media); }
void Rec::WavePlay() { sonabar::WavePlay(media); }
void Rec::WaveSaveAs(const QString& sName) { sonabar::WaveSaveAs(media, sName); }
void Rec::WaveClose() { sonabar::WaveClose(media); }
QString Rec::WaveStopReason() { return sonabar::WaveStopReason(media); }

}  // namespace sonabar
