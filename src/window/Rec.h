// The recorder window Rec: its controls, its state record, its outside world and every handler and operation.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "media/KeptRecordings.h"
#include "media/MediaContext.h"
#include "media/RecorderState.h"
#include "platform/ui/Clock.h"
#include "text/TextHelpers.h"
#include "window/Controls.h"

class QPushButton;
class QTimer;

namespace sonabar {

class FileDialog;
class LevelBars;

// Everything the window reaches outside itself; tests hand in scripted stand-ins.
struct RecEnvironment {
    MediaSend send;
    MessageSink message;
    std::shared_ptr<FileDialog> dialog;
    Clock now;
    EventPass eventPass;
    // The service's sentence for a result code; without it, failures name their code.
    MediaErrorText errorText = {};
    // Unsaved recordings of earlier runs, offered at start-up; without a store or a question nothing is offered.
    KeptRecordingStore kept = {};
    KeptQuestion askKept = {};
    // Asks for a SoundFont file in the sound settings ("Other file…"); "" when cancelled. Without it that entry
    // opens nothing.
    std::function<QString(QWidget* parent)> chooseSoundFont = {};
    // Reads a chosen song as the player will and says why it cannot be played, "" when it can; without it every
    // song is taken as it is and a bad one is found when the recording opens it.
    std::function<QString(const QString& path)> checkSong = {};
    // The SoundFont songs are played with, for the about box; "" or no function: not said.
    std::function<QString()> soundFontInUse = {};
    // The user saved new settings in the sound settings: the service is to take them, so that the next song opened
    // and the next save follow them.
    std::function<void()> settingsChanged = {};
};

class Rec : public QWidget {
    Q_OBJECT
public:
    // Builds the controls, runs Form_Load and only then starts the timers, so that no tick sees a half-made start.
    explicit Rec(RecEnvironment environment, QWidget* parent = nullptr);
    ~Rec() override;

    // --- life cycle ---
    void Form_Load();
    // Offers the unsaved recordings kept from earlier runs, all in one dialog: each to save into the music folder,
    // discard or keep for later; one box then says what was saved and what failed.
    void offerKeptRecordings();
    void Form_Unload(std::int16_t& Cancel);
    void ExitMe_Click();

    // --- recording commands ---
    void ResetIt_Click();
    void GetMidiFile_Click();
    void Recording_Click();
    void StopIt_Click();
    void PlayWave_Click();
    void SaveIt_Click();
    // Chooses the song at `path` as a pick in the open dialog does: the same fields, and the dialog starts there
    // next time. A song given on the command line or dropped on the window comes in here.
    void chooseSong(const QString& path);

    // --- what a recording without a song takes in, and its level ---
    // Opens the list of sources (the source label's click, Space or Enter) and records from the one chosen.
    void SourceLabel_Click();
    // Sends the choice to the service; on success the window shows and keeps it.
    void chooseCaptureInput(const QString& input);
    // Reads the recording's level into the meter (every 100 ms while a capture records).
    void Meter_Timer();
    // At each status tick: the chosen source in the source label, the meter and the note while recording.
    void showSourceAndLevel();
    // The chosen source: "default", "output:NAME", "source:NAME" or "program:NAME".
    QString CaptureInput = QStringLiteral("default");

    // --- side buttons ---
    void AboutMe_Click();
    void HelpInfo_Click();
    void Ok_Click();
    void Volume_Click();
    // Opens the sound settings; what is saved there applies from the next song opened.
    void SoundSettings_Click();

    // --- playback monitor, status tick and programmed recording (RecTicks.cpp) ---
    void Timer1_Timer();
    void Timer2_Timer();
    void ManualRecording();
    void ProgrammedRecording();
    // Wires the programmed-recording line; the constructor calls it once the controls exist.
    void setUpProgramme();

    // --- capture operations of the window, on its own state and service ---
    void WaveReset();
    void WaveSet();
    void Record();
    void WaveStop();
    void WavePlay();
    void WaveSaveAs(const QString& sName);
    void WaveClose();
    QString WaveStopReason();
    // Marks the start of a recording: the statistics box speaks of it, its song and its name, until the reset.
    void noteRecordingStarted();

    // The information labels, indices 9 to 15.
    InfoLabel* RecInfo(int index) const;
    FileDialog& Dial1() const { return *env.dialog; }

    RecorderState state;
    RecEnvironment env;
    MediaContext media;
    // The scrambled credit text that the about box shows decoded.
    QString Tag;

    PicturePanel* Pico = nullptr;
    PicturePanel* Compis = nullptr;

    PictureButton* ResetIt = nullptr;
    PictureButton* GetMidiFile = nullptr;
    PictureButton* Recording = nullptr;
    PictureButton* StopIt = nullptr;
    PictureButton* PlayWave = nullptr;
    PictureButton* SaveIt = nullptr;
    PictureButton* Volume = nullptr;
    PictureButton* HelpInfo = nullptr;
    PictureButton* AboutMe = nullptr;
    PictureButton* ExitMe = nullptr;
    PictureButton* Ok = nullptr;
    PictureButton* SoundSettings = nullptr;

    QPushButton* Programme = nullptr;
    static constexpr const char* kProgrammeToolTip = "Set up a programmed recording (Ctrl+T)";
    // The pixel size of the panel picture's lettering, which the programme line matches while its text fits.
    static constexpr int kProgrammeLetterSize = 11;
    TrackBar* Slider1 = nullptr;
    PictureImage* Bild1 = nullptr;
    PictureImage* Store1 = nullptr;
    PictureImage* Store2 = nullptr;

    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* Timer3 = nullptr;
    // The level meter and the line under it that says why the chosen source sends nothing; shown while recording.
    LevelBars* Meter = nullptr;
    InfoLabel* SourceNote = nullptr;
    QTimer* MeterTimer = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QString soundCardLine();
    void buildControls();
    PictureButton* addButton(const char* name, int left, const QString& toolTip, void (Rec::*handler)());
    void centreOnScreen();

    static constexpr int kFirstInfo = 9;
    std::array<InfoLabel*, 7> recInfo_{};
    bool unloaded_ = false;
    bool captureInputKnown_ = false;
    // Where the open and save dialogs start: the folder of the last song chosen, and the one saved in last.
    QString songFolder_;
    QString saveFolder_;
};

}  // namespace sonabar
