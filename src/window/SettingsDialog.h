// The settings dialog: the sound the user chooses (SoundFont and synthesizer), in sections that each show and take
// their part of the settings file, one tab each, with a test phrase, "Restore defaults", Save and Cancel below them.
//
// Adding a section: derive from SettingsSection (showSettings() fills its controls from the settings,
// takeSettings() writes them back), and add it in SettingsDialog's constructor with addSection(); it gets a tab of
// its own that scrolls when the screen is small, and Restore defaults, Save and Cancel cover it.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QString>
#include <functional>
#include <memory>

#include "media/MediaContext.h"
#include "settings/Settings.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTemporaryDir;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace sonabar {

class MidiOutputSection;

class SettingsSection : public QGroupBox {
    Q_OBJECT
public:
    using QGroupBox::QGroupBox;
    virtual void showSettings(const settings::Settings& settings) = 0;
    virtual void takeSettings(settings::Settings& settings) const = 0;
    // Whether the section's values may be saved now ("" when they may; else what the user waits for).
    virtual QString busy() const { return {}; }

signals:
    // The section's values changed in a way that the dialog's buttons depend on.
    void changed();
};

// What the dialog reaches outside itself; tests hand in stand-ins.
struct SettingsDialogEnvironment {
    MediaSend send;  // the service, for the test phrase
    // Whether the test phrase may play now: not while the window records or plays, where it would be mixed in.
    std::function<bool()> mayPlay = [] { return true; };
    // The service's sentence for a failed command.
    std::function<QString(std::int32_t code, const QString& command)> errorText;
    // Asks for a SoundFont file ("Other file…"); "" when cancelled.
    std::function<QString(QWidget* parent)> chooseFile;
};

// The SoundFont: the desktop's default, each one installed in the SoundFont folders (by its file name, with its
// folder where file names repeat, and the name, size and copyright its INFO chunk gives; a damaged one marked as
// such), the one chosen before when it lies elsewhere, and "Other file…". Only a choice the user makes (a click,
// a double click, Enter) counts; the selection passing over a row does nothing. A choice loads on a thread of its
// own, so that the window goes on while a big one loads; a file that is missing, damaged or no SoundFont is
// refused by name, and the choice before stays.
class SoundFontSection : public SettingsSection {
    Q_OBJECT
public:
    SoundFontSection(SettingsDialogEnvironment& environment, QWidget* parent);
    ~SoundFontSection() override;

    void showSettings(const settings::Settings& settings) override;
    void takeSettings(settings::Settings& settings) const override;
    QString busy() const override;

    QTreeWidget* list() const { return list_; }
    QLabel* statusLabel() const { return status_; }
    QProgressBar* loadingBar() const { return loadingBar_; }
    bool loading() const { return loading_; }
    // The file chosen ("" for the desktop's default).
    QString chosen() const { return chosen_; }
    // Takes the row as the user's choice: loads its SoundFont, or for "Other file…" asks for one.
    void confirm(QTreeWidgetItem* item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTreeWidgetItem* addFont(const QString& path, int at = -1);
    QTreeWidgetItem* itemOf(const QString& path) const;
    // Shows each row by its file name, with its folder where another row has the same file name.
    void nameRows();
    void choose(const QString& path);
    // A load that ran on its thread has ended; only the latest one counts.
    void finished(const QString& path, const QString& problem);
    void loaded(const QString& path, const QString& problem);
    void select(const QString& path);
    // Takes a refused file from "Other file…" off the list again.
    void forget(const QString& path);

    SettingsDialogEnvironment& environment_;
    QTreeWidget* list_;
    QLabel* status_;
    QProgressBar* loadingBar_;
    QString chosen_;       // the choice in force (loaded, or still loading)
    bool loading_ = false;
    QString loadingPath_;  // what is loading now ("" is the desktop's default)
    QString fallback_;     // what to go back to when the one loading is refused
    bool selecting_ = false;
    std::shared_ptr<bool> alive_;
};

// The synthesizer: gain, reverb, chorus, interpolation and polyphony.
class SynthSection : public SettingsSection {
    Q_OBJECT
public:
    explicit SynthSection(QWidget* parent);

    void showSettings(const settings::Settings& settings) override;
    void takeSettings(settings::Settings& settings) const override;

    QDoubleSpinBox* gain() const { return gain_; }
    QGroupBox* reverb() const { return reverb_; }
    QGroupBox* chorus() const { return chorus_; }
    QComboBox* interpolation() const { return interpolation_; }
    QSpinBox* polyphony() const { return polyphony_; }

private:
    QDoubleSpinBox* gain_;
    QGroupBox* reverb_;
    QDoubleSpinBox* roomSize_;
    QDoubleSpinBox* damping_;
    QDoubleSpinBox* width_;
    QDoubleSpinBox* reverbLevel_;
    QGroupBox* chorus_;
    QSpinBox* voices_;
    QDoubleSpinBox* chorusLevel_;
    QDoubleSpinBox* speed_;
    QDoubleSpinBox* depth_;
    QComboBox* interpolation_;
    QSpinBox* polyphony_;
};

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(SettingsDialogEnvironment environment, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    void addSection(SettingsSection* section);

    // The settings the dialog shows now, over what the file holds.
    settings::Settings shown() const;
    void restoreDefaults();
    // Saves what the dialog shows and closes it; on failure tells why and stays open.
    void save();
    // Plays the test phrase with the settings shown.
    void playPhrase();

    SoundFontSection* soundFontSection() const { return soundFont_; }
    SynthSection* synthSection() const { return synth_; }
    MidiOutputSection* midiOutputSection() const { return midiOutput_; }
    QPushButton* phraseButton() const { return phrase_; }
    QPushButton* defaultsButton() const { return defaults_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* messageLabel() const { return message_; }
    QTabWidget* tabs() const { return tabs_; }
    // Whether the test phrase plays now.
    bool phrasePlaying() const { return phraseOpen_; }

    // The test phrase's commands: each one the dialog sends, in order (the service's alias is "sonabar-phrase").
    static QStringList phraseCommands(const QString& phraseFile, const midi::SynthSettings& sound);

private:
    void updateButtons();
    // Ends the test phrase; `why` ("" for none) is said in the message line.
    void stopPhrase(const QString& why = {});
    // Plays the test phrase, or stops it while it plays.
    void phraseClicked();
    // Asks the service whether the phrase still plays, and says when it has ended.
    void phraseTick();
    // Sizes the dialog to its contents, but never past the screen it opens on.
    void fitScreen();
    // Writes the test phrase's file unless it is written; false when it cannot be.
    bool writePhrase();
    // The MIDI output ports the service lists now.
    QStringList listOutputs();

    SettingsDialogEnvironment environment_;
    QTabWidget* tabs_;
    std::vector<SettingsSection*> sectionList_;
    SoundFontSection* soundFont_;
    SynthSection* synth_;
    MidiOutputSection* midiOutput_;
    QLabel* message_;
    QPushButton* phrase_;
    QPushButton* defaults_;
    QPushButton* save_;
    QPushButton* cancel_;
    std::unique_ptr<QTemporaryDir> phraseFolder_;
    bool phraseOpen_ = false;
    QTimer* phraseTimer_;
};

// A short phrase of a few instruments and drums, about three seconds long, as a Standard MIDI File.
QByteArray testPhrase();

}  // namespace sonabar
