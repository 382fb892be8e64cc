// The sound settings dialog: what it lists, what it saves, what it refuses, and the test phrase it plays.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "settings/Settings.h"
#include "window/LevelSection.h"
#include "window/MainWindow.h"
#include "window/MidiOutputSection.h"
#include "window/SettingsDialog.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

using testing::ScriptedService;

const QString kPinned = QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2");

// Each test has a settings folder of its own; SONABAR_SOUNDFONT, which the test environment pins for songs, is
// taken away so that the dialog's own choice is what counts.
class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureApplication();
        ASSERT_TRUE(config.isValid());
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) {
            oldConfig = v;
        }
        if (const char* v = std::getenv("SONABAR_SOUNDFONT")) {
            oldFont = v;
        }
        ::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
        ::unsetenv("SONABAR_SOUNDFONT");
    }
    void TearDown() override {
        ::setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
        ::setenv("SONABAR_SOUNDFONT", oldFont.c_str(), 1);
    }

    SettingsDialogEnvironment environment() {
        SettingsDialogEnvironment e;
        e.send = service.send();
        e.chooseFile = [this](QWidget*) { return nextFile; };
        return e;
    }

    // The SoundFont's row, found by its file, which the row's tooltip names in full.
    static QTreeWidgetItem* rowOf(SettingsDialog& dialog, const QString& file) {
        QTreeWidget* list = dialog.soundFontSection()->list();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->toolTip(0) == file) {
                return list->topLevelItem(i);
            }
        }
        return nullptr;
    }

    static QTreeWidgetItem* otherRow(SettingsDialog& dialog) {
        QTreeWidget* list = dialog.soundFontSection()->list();
        return list->topLevelItem(list->topLevelItemCount() - 1);
    }

    // Loading happens on a thread of its own; a SoundFont of a few MB loads in well under a second even on a busy
    // machine, and a test that waits longer than 20 s has failed.
    static void waitLoaded(SettingsDialog& dialog) {
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.soundFontSection()->loading(), 20000);
    }

    QTemporaryDir config;
    std::string oldConfig;
    std::string oldFont;
    ScriptedService service;
    QString nextFile;
};

TEST_F(SettingsDialogTest, ListsTheDesktopDefaultTheInstalledSoundFontsWithTheirInfoAndOtherFile) {
    SettingsDialog dialog(environment());
    QTreeWidget* list = dialog.soundFontSection()->list();
    ASSERT_GE(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("The desktop's default"));
    EXPECT_EQ(otherRow(dialog)->text(0), QStringLiteral("Other file…"));
    // The pinned SoundFont is installed: its INFO chunk names it TimGM6mb1.sf2, its size is 5969788 bytes.
    QTreeWidgetItem* pinned = rowOf(dialog, kPinned);
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(pinned->text(0), QStringLiteral("TimGM6mb.sf2"));
    EXPECT_EQ(pinned->text(1), QStringLiteral("TimGM6mb1.sf2"));
    EXPECT_EQ(pinned->text(2), QStringLiteral("6.0 MB"));
    // Without a settings file the desktop's default is chosen, and the synthesizer shows FluidSynth's defaults.
    EXPECT_EQ(list->currentItem(), list->topLevelItem(0));
    EXPECT_EQ(dialog.synthSection()->gain()->value(), 0.0);
    EXPECT_TRUE(dialog.synthSection()->reverb()->isChecked());
    EXPECT_TRUE(dialog.synthSection()->chorus()->isChecked());
    EXPECT_EQ(dialog.synthSection()->interpolation()->currentText(), QStringLiteral("4th order"));
    EXPECT_EQ(dialog.synthSection()->polyphony()->value(), 256);
    waitLoaded(dialog);
}

TEST_F(SettingsDialogTest, SavesTheChoiceAndTheValuesIntoTheSettingsFile) {
    {
        SettingsDialog dialog(environment());
        waitLoaded(dialog);
        dialog.soundFontSection()->confirm(rowOf(dialog, kPinned));
        EXPECT_TRUE(dialog.soundFontSection()->loading() ||
                    dialog.soundFontSection()->statusLabel()->text().contains(QStringLiteral("is loaded")));
        waitLoaded(dialog);
        EXPECT_TRUE(dialog.soundFontSection()->statusLabel()->text().contains(kPinned))
            << dialog.soundFontSection()->statusLabel()->text().toStdString();
        dialog.synthSection()->gain()->setValue(-6.5);
        dialog.synthSection()->reverb()->setChecked(false);
        dialog.synthSection()->interpolation()->setCurrentIndex(
            dialog.synthSection()->interpolation()->findText(QStringLiteral("7th order")));
        dialog.synthSection()->polyphony()->setValue(128);
        dialog.saveButton()->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    const midi::SynthSettings saved = settings::loadFile().synth;
    EXPECT_EQ(saved.soundFont, kPinned.toStdString());
    EXPECT_EQ(saved.gainDb, -6.5);
    EXPECT_FALSE(saved.reverb);
    EXPECT_TRUE(saved.chorus);
    EXPECT_EQ(saved.interpolation, midi::Interpolation::SeventhOrder);
    EXPECT_EQ(saved.polyphony, 128);
    EXPECT_EQ(saved.reverbRoomSize, midi::SynthSettings{}.reverbRoomSize);  // untouched values stay to the bit

    // Opened again, it shows what was saved; Restore defaults and Save give a file with every default.
    SettingsDialog again(environment());
    waitLoaded(again);
    EXPECT_EQ(again.soundFontSection()->list()->currentItem(), rowOf(again, kPinned));
    EXPECT_EQ(again.synthSection()->gain()->value(), -6.5);
    again.defaultsButton()->click();
    waitLoaded(again);
    EXPECT_EQ(again.soundFontSection()->list()->currentItem(), again.soundFontSection()->list()->topLevelItem(0));
    again.saveButton()->click();
    EXPECT_EQ(settings::loadFile(), settings::Settings{});
}

// The level of saved recordings: a loudness target is typed only while it is chosen; the choice is saved, shown again,
// and Restore defaults brings back "as played".
TEST_F(SettingsDialogTest, TheLevelOfSavedRecordingsIsChosenSavedAndShownAgain) {
    {
        SettingsDialog dialog(environment());
        waitLoaded(dialog);
        auto* level = dialog.findChild<LevelSection*>();
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(level->mode()->currentText(), QStringLiteral("As played"));
        EXPECT_FALSE(level->target()->isEnabled());
        EXPECT_EQ(level->target()->value(), -16.0);
        level->mode()->setCurrentIndex(level->mode()->findText(QStringLiteral("Loudness target")));
        EXPECT_TRUE(level->target()->isEnabled());
        EXPECT_EQ(level->target()->minimum(), -30.0);
        EXPECT_EQ(level->target()->maximum(), -10.0);
        level->target()->setValue(-20.0);
        dialog.saveButton()->click();
    }
    std::ifstream file(config.filePath(QStringLiteral("Sonabar/Sonabar.conf")).toStdString());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("level=loudness -20"), std::string::npos) << text;
    EXPECT_EQ(settings::loadFile().level, (sound::Level{sound::LevelMode::Loudness, -20.0}));

    SettingsDialog again(environment());
    waitLoaded(again);
    auto* level = again.findChild<LevelSection*>();
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->mode()->currentText(), QStringLiteral("Loudness target"));
    EXPECT_EQ(level->target()->value(), -20.0);
    level->mode()->setCurrentIndex(level->mode()->findText(QStringLiteral("Peak at -1 dBTP")));
    EXPECT_FALSE(level->target()->isEnabled());
    again.defaultsButton()->click();
    waitLoaded(again);
    EXPECT_EQ(level->mode()->currentText(), QStringLiteral("As played"));
    again.saveButton()->click();
    EXPECT_EQ(settings::loadFile().level, sound::Level{});
}

TEST_F(SettingsDialogTest, AFileThatIsNoUsableSoundFontIsRefusedByNameAndTheChoiceBeforeStays) {
    QTemporaryDir files;
    const QString text = files.filePath(QStringLiteral("notes.sf2"));
    std::ofstream(text.toStdString()) << std::string(300, 'a');
    const QString damaged = files.filePath(QStringLiteral("damaged.sf2"));
    std::string riff = std::string("RIFF") + std::string("\xc8\x00\x00\x00", 4) + "sfbk" + std::string(200, 'U');
    std::ofstream(damaged.toStdString(), std::ios::binary) << riff;
    const QString gone = files.filePath(QStringLiteral("gone.sf2"));

    SettingsDialog dialog(environment());
    waitLoaded(dialog);
    dialog.soundFontSection()->confirm(rowOf(dialog, kPinned));
    waitLoaded(dialog);
    for (const QString& file : {text, damaged, gone}) {
        SCOPED_TRACE(file.toStdString());
        nextFile = file;
        dialog.soundFontSection()->confirm(otherRow(dialog));
        waitLoaded(dialog);
        EXPECT_TRUE(dialog.soundFontSection()->statusLabel()->text().contains(file))
            << dialog.soundFontSection()->statusLabel()->text().toStdString();
        EXPECT_EQ(dialog.soundFontSection()->chosen(), kPinned);
        EXPECT_EQ(dialog.soundFontSection()->list()->currentItem(), rowOf(dialog, kPinned));
    }
    // "Other file…" cancelled: nothing changes.
    nextFile.clear();
    dialog.soundFontSection()->confirm(otherRow(dialog));
    EXPECT_EQ(dialog.soundFontSection()->chosen(), kPinned);
    // A good file elsewhere is taken and listed by its name.
    const QString copy = files.filePath(QStringLiteral("my font.sf2"));
    ASSERT_TRUE(QFile::copy(kPinned, copy));
    nextFile = copy;
    dialog.soundFontSection()->confirm(otherRow(dialog));
    waitLoaded(dialog);
    EXPECT_EQ(dialog.soundFontSection()->chosen(), copy);
    ASSERT_NE(rowOf(dialog, copy), nullptr);
    EXPECT_EQ(dialog.soundFontSection()->list()->currentItem(), rowOf(dialog, copy));
}

// A damaged settings file (a line of a megabyte, a gain of 1e308) opens the dialog at the defaults, no widget given
// the megabyte to lay out, and the dialog says which values of which file it did not take.
TEST_F(SettingsDialogTest, ValuesOfTheFileThatCannotBeUsedAreShownAtTheirDefaultsAndNamed) {
    const QString file = config.filePath(QStringLiteral("Sonabar/Sonabar.conf"));
    ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("Sonabar"))));
    std::ofstream(file.toStdString()) << "[synth]\nsoundfont=/" << std::string(1 << 20, 'x') << "\ngain-db=1e308\n";

    SettingsDialog dialog(environment());
    waitLoaded(dialog);
    EXPECT_EQ(dialog.soundFontSection()->chosen(), QString());
    EXPECT_EQ(dialog.synthSection()->gain()->value(), 0.0);
    QTreeWidget* list = dialog.soundFontSection()->list();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        EXPECT_LT(list->topLevelItem(i)->text(0).size(), 4096);
        EXPECT_LT(list->topLevelItem(i)->toolTip(0).size(), 4096);
    }
    const QString message = dialog.findChild<QLabel*>(QStringLiteral("SettingsMessage"))->text();
    EXPECT_LT(message.size(), 1000);
    for (const QString& key : {QStringLiteral("synth/soundfont in "), QStringLiteral("synth/gain-db in ")}) {
        EXPECT_TRUE(message.contains(key + file)) << message.toStdString();
    }

    // A SoundFont there that is no file is refused by name and why, without being opened.
    std::ofstream(file.toStdString()) << "[synth]\nsoundfont=/dev/zero\n";
    SettingsDialog again(environment());
    waitLoaded(again);
    EXPECT_TRUE(again.soundFontSection()->statusLabel()->text().contains(
        QStringLiteral("/dev/zero cannot be used: it is a device, not a file")))
        << again.soundFontSection()->statusLabel()->text().toStdString();
}

TEST_F(SettingsDialogTest, TheTestPhrasePlaysThroughTheServiceWithTheSettingsShown) {
    SettingsDialog dialog(environment());
    waitLoaded(dialog);
    dialog.synthSection()->gain()->setValue(3);
    dialog.synthSection()->chorus()->setChecked(false);
    // (The dialog asked the service for the MIDI ports when it opened.)
    const std::vector<std::string> before = service.commands;
    dialog.phraseButton()->click();
    const std::vector<std::string> sent = service.since(before.size());
    // The three of the phrase, then the question which card it plays on.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], "info capture product");
    EXPECT_TRUE(QString::fromStdString(sent[0]).startsWith(QStringLiteral("open \"")));
    const QString set = QString::fromStdString(sent[1]);
    EXPECT_TRUE(set.contains(QStringLiteral(" gain 3 "))) << set.toStdString();
    EXPECT_TRUE(set.contains(QStringLiteral(" chorus off "))) << set.toStdString();
    EXPECT_EQ(sent[2], "play sonabar-phrase");
    // Closing the dialog ends the phrase.
    dialog.reject();
}

// The phrase says when it has ended, can be stopped while it plays, and on the virtual card, which no loudspeaker
// plays, says that nothing is heard.
TEST_F(SettingsDialogTest, TheTestPhraseSaysWhenItEndsAndCanBeStopped) {
    SettingsDialog dialog(environment());
    waitLoaded(dialog);
    service.replies["status sonabar-phrase mode"] = "playing";
    dialog.phraseButton()->click();
    EXPECT_TRUE(dialog.phrasePlaying());
    EXPECT_TRUE(dialog.messageLabel()->text().startsWith(QStringLiteral("Playing the test phrase")))
        << dialog.messageLabel()->text().toStdString();
    EXPECT_TRUE(dialog.phraseButton()->text().contains(QStringLiteral("Sto&p"))) << dialog.phraseButton()->text().toStdString();
    // Stopped by the user: the phrase's device is closed and the line says so.
    std::size_t mark = service.commands.size();
    dialog.phraseButton()->click();
    EXPECT_FALSE(dialog.phrasePlaying());
    const std::vector<std::string> stopped = service.since(mark);
    EXPECT_NE(std::find(stopped.begin(), stopped.end(), "close sonabar-phrase"), stopped.end());
    EXPECT_EQ(dialog.messageLabel()->text(), QStringLiteral("The test phrase was stopped."));
    EXPECT_TRUE(dialog.phraseButton()->text().contains(QStringLiteral("&Play")));

    // Played to its end: the service says it stopped, and within a few ticks the line says it ended.
    dialog.phraseButton()->click();
    ASSERT_TRUE(dialog.phrasePlaying());
    QTest::qWait(600);
    EXPECT_TRUE(dialog.phrasePlaying()) << "ended while the service still said playing";
    service.replies["status sonabar-phrase mode"] = "stopped";
    mark = service.commands.size();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.phrasePlaying(), 3000);
    EXPECT_EQ(dialog.messageLabel()->text(), QStringLiteral("The test phrase has ended."));
    const std::vector<std::string> ended = service.since(mark);
    EXPECT_NE(std::find(ended.begin(), ended.end(), "close sonabar-phrase"), ended.end());

    // On the virtual card it plays, but nobody hears it: the line says so rather than "Playing".
    service.replies["status sonabar-phrase mode"] = "playing";
    service.replies["info capture product"] = "Sonabar virtual sound card (44100 Hz, 16-bit stereo)";
    dialog.phraseButton()->click();
    EXPECT_TRUE(dialog.messageLabel()->text().contains(QStringLiteral("cannot be heard")))
        << dialog.messageLabel()->text().toStdString();
    dialog.reject();
}

// Moving through the list with the keys loads nothing, and "Other file…" asks nothing, until the user chooses a
// row with Enter or a click. Rows are told apart by their file name and, where names repeat, their folder; a
// damaged file is marked as soon as the list is made.
TEST_F(SettingsDialogTest, MovingThroughTheSoundFontsLoadsNothingUntilOneIsChosen) {
    QTemporaryDir data;
    const QString home = data.filePath(QStringLiteral("home/soundfonts"));
    const QString shared = data.filePath(QStringLiteral("shared/soundfonts"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_TRUE(QFile::copy(kPinned, home + QStringLiteral("/TimGM6mb.sf2")));
    ASSERT_TRUE(QFile::copy(kPinned, shared + QStringLiteral("/TimGM6mb.sf2")));
    {
        // The pinned SoundFont cut after 3,000,000 of its 5,969,788 bytes, as an interrupted download leaves it.
        QFile whole(kPinned);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        QFile cut(home + QStringLiteral("/cut.sf2"));
        ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
        cut.write(whole.read(3000000));
    }
    {
        // A RIFF sfbk form with its INFO list alone: no samples, no instruments.
        QByteArray info("LIST\x0c\x00\x00\x00INFOifil\x00\x00\x00\x00", 20);
        QByteArray form = QByteArray("RIFF", 4) + QByteArray("\x18\x00\x00\x00", 4) + QByteArray("sfbk") + info;
        QFile empty(home + QStringLiteral("/empty.sf2"));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.write(form);
    }
    testing::EnvironmentGuard dataHome("XDG_DATA_HOME", data.filePath(QStringLiteral("home")).toStdString());
    testing::EnvironmentGuard dataDirs("XDG_DATA_DIRS", data.filePath(QStringLiteral("shared")).toStdString() +
                                                            ":/usr/share");
    int asked = 0;
    SettingsDialogEnvironment e = environment();
    e.chooseFile = [&asked](QWidget*) {
        ++asked;
        return QString();
    };
    SettingsDialog dialog(e);
    waitLoaded(dialog);
    dialog.show();
    QTreeWidget* list = dialog.soundFontSection()->list();

    // Three files of one name, each told by its folder; the damaged ones marked, with why in the tooltip.
    const struct {
        QString file;
        QString shown;
        QString name;
        QString why;
    } rows[] = {
        {kPinned, QStringLiteral("TimGM6mb.sf2 in /usr/share/sounds/sf2"), QStringLiteral("TimGM6mb1.sf2"), {}},
        {home + QStringLiteral("/TimGM6mb.sf2"), QStringLiteral("TimGM6mb.sf2 in ") + home, QStringLiteral("TimGM6mb1.sf2"), {}},
        {shared + QStringLiteral("/TimGM6mb.sf2"), QStringLiteral("TimGM6mb.sf2 in ") + shared,
         QStringLiteral("TimGM6mb1.sf2"), {}},
        {home + QStringLiteral("/cut.sf2"), QStringLiteral("cut.sf2"), QStringLiteral("Damaged"),
         QStringLiteral("it is cut short: 3000000 of its 5969788 bytes are there")},
        {home + QStringLiteral("/empty.sf2"), QStringLiteral("empty.sf2"), QStringLiteral("Damaged"),
         QStringLiteral("it holds no samples")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.toStdString());
        QTreeWidgetItem* item = nullptr;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->toolTip(0) == row.file) {
                item = list->topLevelItem(i);
            }
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(0).toStdString(), row.shown.toStdString());
        EXPECT_EQ(item->text(1).toStdString(), row.name.toStdString());
        if (!row.why.isEmpty()) {
            EXPECT_TRUE(item->toolTip(1).contains(row.why)) << item->toolTip(1).toStdString();
        }
    }

    // Down through every row, End onto "Other file…", Home back: nothing loads, nothing is asked.
    list->setFocus();
    const QString status = dialog.soundFontSection()->statusLabel()->text();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_FALSE(dialog.soundFontSection()->loading());
    }
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(list->currentItem(), otherRow(dialog));
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_FALSE(dialog.soundFontSection()->loading());
    EXPECT_EQ(dialog.soundFontSection()->chosen(), QString());
    EXPECT_EQ(dialog.soundFontSection()->statusLabel()->text(), status);
    EXPECT_EQ(asked, 0);

    // Enter chooses the row it is on, and leaves the dialog open.
    list->setCurrentItem(rowOf(dialog, kPinned));
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(dialog.soundFontSection()->chosen(), kPinned);
    waitLoaded(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    // A click chooses too; Enter on "Other file…" asks for a file.
    QTreeWidgetItem* copy = rowOf(dialog, home + QStringLiteral("/TimGM6mb.sf2"));
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(copy).center());
    EXPECT_EQ(dialog.soundFontSection()->chosen(), home + QStringLiteral("/TimGM6mb.sf2"));
    waitLoaded(dialog);
    QTest::keyClick(list, Qt::Key_End);
    QTest::keyClick(list, Qt::Key_Enter);
    EXPECT_EQ(asked, 1);
    // A damaged one chosen is refused at once with what is wrong, and the choice before stays.
    list->setCurrentItem(rowOf(dialog, home + QStringLiteral("/cut.sf2")));
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_FALSE(dialog.soundFontSection()->loading());
    EXPECT_EQ(dialog.soundFontSection()->chosen(), home + QStringLiteral("/TimGM6mb.sf2"));
    EXPECT_TRUE(dialog.soundFontSection()->statusLabel()->text().contains(QStringLiteral("cut short")))
        << dialog.soundFontSection()->statusLabel()->text().toStdString();
    dialog.reject();
}

// Where songs play: the ports the service lists (and the one chosen before, though its synth is off now), refreshed
// on request, and the port's reset, settle time, noise floor and quiet time saved with the choice.
TEST_F(SettingsDialogTest, ListsTheServicesMidiPortsAndSavesThePortWithItsReset) {
    {
        settings::Settings before;
        before.port.output = "Old Synth:in";
        ASSERT_EQ(settings::save(before), "");
    }
    service.replies["info sonabar-ports outputs"] = "fluidsynth:midi_00\nMT-32 Emulator:Standard";
    SettingsDialog dialog(environment());
    waitLoaded(dialog);
    MidiOutputSection* section = dialog.midiOutputSection();
    QComboBox* output = section->output();
    ASSERT_EQ(output->count(), 4);
    EXPECT_EQ(output->itemData(0).toString(), "built-in");
    EXPECT_EQ(output->itemData(1).toString(), "fluidsynth:midi_00");
    EXPECT_EQ(output->itemData(2).toString(), "MT-32 Emulator:Standard");
    EXPECT_EQ(output->currentData().toString(), "Old Synth:in");
    EXPECT_TRUE(output->currentText().contains(QStringLiteral("not there now")));
    // The device opened for the asking is closed again.
    EXPECT_NE(std::find(service.commands.begin(), service.commands.end(), "close sonabar-ports"), service.commands.end());

    service.replies["info sonabar-ports outputs"] = "MT-32 Emulator:Standard\nNew Synth:in";
    section->refreshButton()->click();
    EXPECT_GE(output->findData(QStringLiteral("New Synth:in")), 0);
    EXPECT_LT(output->findData(QStringLiteral("fluidsynth:midi_00")), 0);
    output->setCurrentIndex(output->findData(QStringLiteral("MT-32 Emulator:Standard")));
    ASSERT_TRUE(section->reset()->isEnabled());
    section->reset()->setCurrentIndex(section->reset()->findData(int(midi::SynthReset::Mt32)));
    section->settle()->setValue(500);
    section->noiseFloor()->setValue(-50);
    section->quietTime()->setValue(2000);
    dialog.save();
    const settings::Settings saved = settings::loadFile();
    EXPECT_EQ(saved.port.output, "MT-32 Emulator:Standard");
    EXPECT_EQ(saved.port.reset, midi::SynthReset::Mt32);
    EXPECT_EQ(saved.port.settleMs, 500);
    EXPECT_EQ(saved.port.noiseFloorDb, -50.0);
    EXPECT_EQ(saved.port.quietMs, 2000);

    // The built-in synthesizer takes none of the port's values.
    SettingsDialog again(environment());
    waitLoaded(again);
    again.midiOutputSection()->output()->setCurrentIndex(0);
    EXPECT_FALSE(again.midiOutputSection()->reset()->isEnabled());
    again.reject();
}

// With no MIDI port the section says so and what makes one appear; a Refresh that finds one hides it.
TEST_F(SettingsDialogTest, NoMidiPortIsSaidWithWhatMakesOneAppear) {
    service.codes["info sonabar-ports outputs"] = mci::kNoMidiOutputs;
    SettingsDialog dialog(environment());
    waitLoaded(dialog);
    dialog.show();
    MidiOutputSection* section = dialog.midiOutputSection();
    dialog.tabs()->setCurrentIndex(dialog.tabs()->indexOf(section->parentWidget()->parentWidget()));
    EXPECT_EQ(section->output()->count(), 1);
    EXPECT_TRUE(section->noPortsNote()->isVisible());
    for (const char* word : {"No MIDI output port was found", "a2jmidid", "USB MIDI interface"}) {
        EXPECT_TRUE(section->noPortsNote()->text().contains(QLatin1String(word)))
            << section->noPortsNote()->text().toStdString();
    }
    service.codes.erase("info sonabar-ports outputs");
    service.replies["info sonabar-ports outputs"] = "fluidsynth:midi_00";
    section->refreshButton()->click();
    EXPECT_FALSE(section->noPortsNote()->isVisible());
    EXPECT_EQ(section->output()->count(), 2);
    dialog.reject();
}

// The phrase's commands are ones the real service takes: it plays, with the settings asked for.
TEST_F(SettingsDialogTest, TheRealServiceTakesThePhrasesCommands) {
    QTemporaryDir folder;
    QFile phrase(folder.filePath(QStringLiteral("phrase.mid")));
    ASSERT_TRUE(phrase.open(QIODevice::WriteOnly));
    phrase.write(testPhrase());
    phrase.close();
    midi::SynthSettings sound;
    sound.soundFont = kPinned.toStdString();
    sound.gainDb = -2.5;
    sound.reverbRoomSize = double(0.6f);
    sound.chorus = false;
    sound.interpolation = midi::Interpolation::Linear;
    std::string reply(256, '\0');
    for (const QString& command : SettingsDialog::phraseCommands(phrase.fileName(), sound)) {
        const std::int32_t code =
            mci::sendString(command.toLocal8Bit().constData(), reply.data(), std::uint32_t(reply.size()), 0);
        EXPECT_EQ(code, 0) << command.toStdString() << ": " << mci::errorText(code);
    }
    auto status = [&](const char* item) {
        mci::sendString((std::string("status sonabar-phrase ") + item).c_str(), reply.data(), 256, 0);
        return std::string(reply.c_str());
    };
    EXPECT_EQ(status("soundfont"), kPinned.toStdString());
    EXPECT_EQ(status("gain"), "-2.5");
    EXPECT_EQ(status("reverb room size"), "0.6");
    EXPECT_EQ(status("chorus"), "off");
    EXPECT_EQ(status("interpolation"), "linear");
    EXPECT_EQ(status("length"), "3000");
    // The word the dialog waits to change to tell the phrase's end.
    EXPECT_EQ(status("mode"), "playing");
    mci::sendString("close sonabar-phrase", nullptr, 0, 0);
}

// The window's button opens the dialog; settings saved there go to the service at once (the next song opened and
// the next save follow them), settings cancelled do not.
TEST_F(SettingsDialogTest, TheWindowsButtonOpensTheDialogAndHandsSavedSettingsOn) {
    ScriptedService windowService;
    auto fileDialog = std::make_shared<testing::ScriptedDialog>();
    RecEnvironment environment{windowService.send(), windowService.sink(), fileDialog,
                               [] { return testing::at(2026, 5, 1, 10, 0, 0); }, [] {}};
    std::vector<settings::Settings> handed;  // what the file held each time the service was told
    environment.settingsChanged = [&handed] { handed.push_back(settings::loadFile()); };
    Rec rec(std::move(environment));
    const struct {
        bool save;
        double gainDb;
        std::size_t handed;  // times the service was told, after this one
    } cases[] = {{false, -3.0, 0}, {true, 4.5, 1}, {false, -6.0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.save ? "save" : "cancel");
        bool opened = false;
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<SettingsDialog*>(top); dialog != nullptr && dialog->isVisible()) {
                    opened = true;
                    waitLoaded(*dialog);
                    dialog->synthSection()->gain()->setValue(c.gainDb);
                    (c.save ? dialog->saveButton() : dialog->cancelButton())->click();
                    if (dialog->isVisible()) {
                        dialog->reject();  // a save refused fails the test below rather than leaving it waiting
                    }
                }
            }
        });
        rec.SoundSettings->click();
        EXPECT_TRUE(opened);
        ASSERT_EQ(handed.size(), c.handed);
    }
    EXPECT_EQ(handed.back().synth.gainDb, 4.5);  // told once the file held what was saved
}

// The program's own window on the real service: a song opened after the user saved a gain in the dialog plays with
// it, and one opened before keeps the sound it opened with. The window starts with a state folder of its own, so that
// no recording another test kept is offered.
TEST_F(SettingsDialogTest, TheProgramsServiceFollowsSettingsSavedInTheWindow) {
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const std::string oldState = std::getenv("XDG_STATE_HOME") != nullptr ? std::getenv("XDG_STATE_HOME") : "";
    ::setenv("XDG_STATE_HOME", state.path().toLocal8Bit().constData(), 1);
    const QString song = state.filePath(QStringLiteral("phrase.mid"));
    {
        QFile file(song);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(testPhrase());
    }
    auto gainOf = [](const QString& alias) {
        char reply[64] = {};
        mci::sendString(("status " + alias.toStdString() + " gain").c_str(), reply, sizeof reply, 0);
        return std::string(reply);
    };
    auto open = [&song](const QString& alias) {
        const std::string command = "open \"" + song.toStdString() + "\" type sequencer alias " + alias.toStdString();
        return mci::sendString(command.c_str(), nullptr, 0, 0);
    };
    {
        std::unique_ptr<Rec> window = makeMainWindow();
        ASSERT_EQ(open(QStringLiteral("before")), 0);
        QTimer::singleShot(0, [] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<SettingsDialog*>(top); dialog != nullptr && dialog->isVisible()) {
                    waitLoaded(*dialog);
                    dialog->synthSection()->gain()->setValue(4.5);
                    dialog->saveButton()->click();
                    if (dialog->isVisible()) {
                        dialog->reject();  // a save refused fails the test below rather than leaving it waiting
                    }
                }
            }
        });
        window->SoundSettings->click();
        ASSERT_EQ(open(QStringLiteral("after")), 0);
        EXPECT_EQ(gainOf(QStringLiteral("before")), "0");
        EXPECT_EQ(gainOf(QStringLiteral("after")), "4.5");
        mci::sendString("close all", nullptr, 0, 0);
    }
    // The service goes back to the settings it had before this test (none handed in: the defaults).
    mci::MediaService::useProcessSettings({});
    ::setenv("XDG_STATE_HOME", oldState.c_str(), 1);
}

}  // namespace
}  // namespace sonabar
