/*
 * Builds the sound-settings dialog, with one tab per section, each section inside a scroll area;
 * it shows the settings file's values and writes them back on Save. The SoundFont section lists
 * the desktop's default, the installed SoundFonts and an "Other file…" row. A choice there is
 * checked at once and then loaded on a detached thread, whose result comes back on the GUI thread;
 * while it loads, the dialog keeps Save and the test phrase disabled. The synthesizer section maps
 * its boxes to the synth settings at single precision. The dialog writes a short Standard MIDI
 * File into a temporary folder, plays it through the service with the shown settings and polls its
 * mode to see it end; it also opens that file to ask the service for output ports.
 */
#include "window/SettingsDialog.h"

#include "platform/ui/MessageBox.h"

#include "window/LevelSection.h"
#include "window/MidiOutputSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <thread>

#include "media/CaptureOperations.h"
#include "platform/midi/SongPlayer.h"
#include "platform/midi/SoundFont.h"
#include "text/FileNames.h"

namespace sonabar {

namespace {

// Item data roles, all kept on column 0: kPathRole holds the file's path, which is "" for the
// desktop-default row and absent on the "Other file…" row, and kOtherRole marks that last row.
constexpr int kPathRole = Qt::UserRole;
constexpr int kOtherRole = Qt::UserRole + 1;
constexpr int kAddedRole = Qt::UserRole + 2;  // a file from "Other file…", listed while it is the choice
constexpr int kDamageRole = Qt::UserRole + 3;  // why the file cannot be a SoundFont, as its row says
// The list's columns.
constexpr int kFileColumn = 0;
constexpr int kNameColumn = 1;
constexpr int kSizeColumn = 2;
constexpr int kCopyrightColumn = 3;
// The alias under which the test phrase is opened, queried and closed; phraseCommands, phraseTick
// and stopPhrase must all use this same name.
const char* const kPhraseAlias = "sonabar-phrase";

QString sizeText(std::uint64_t bytes) {
    if (bytes >= 1000 * 1000) {
        return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    }
    return QStringLiteral("%1 kB").arg(double(bytes) / 1e3, 0, 'f', 0);
}

// Numbers travel to the service in the shortest text of their single-precision value, as the settings file has them.
QString numberText(double value) {
    char text[64];
    // to_chars without a precision writes the shortest text that reads back to the same float. So
    // 0.1, which is 0.10000000149011612 as a double after the float cast, goes out as "0.1".
    const auto result = std::to_chars(text, text + sizeof text, float(value));
    return QString::fromLatin1(text, int(result.ptr - text));
}

// Single precision, as the synthesizer holds its settings.
double single(double value) { return double(float(value)); }

// Every number field of the synthesizer section comes from here, so range, step, decimals and
// accessible name are set in one place; the range bounds come from the synth limits.
QDoubleSpinBox* numberBox(double low, double high, double step, int decimals, const QString& suffix,
                          const QString& name) {
    auto* box = new QDoubleSpinBox;
    box->setRange(low, high);
    box->setSingleStep(step);
    box->setDecimals(decimals);
    box->setSuffix(suffix);
    box->setAccessibleName(name);
    // A window is first sized to at most two thirds of the screen; on a small one the boxes must not be squeezed
    // below the height of their text (the SoundFonts' list gives way instead).
    box->setMinimumHeight(box->sizeHint().height());
    // The caller owns the box; it gets a parent once addRow puts it into a grid.
    return box;
}

// A row of a grid: the label, which names the field for the keyboard and screen readers, and the field.
void addRow(QGridLayout* grid, const QString& text, QWidget* field) {
    // With the buddy set, a label's "&" mnemonic moves focus to the field, as in "&Gain:".
    auto* label = new QLabel(text);
    label->setBuddy(field);
    // rowCount() of an empty grid is 1 in Qt, so the first row lands at 1 and row 0 stays empty;
    // each call appends below the last.
    const int row = grid->rowCount();
    grid->addWidget(label, row, 0);
    grid->addWidget(field, row, 1);
    grid->setColumnStretch(1, 1);
}

// The list of SoundFonts asks for the height of its rows, up to eight, rather than a fixed one: in a tab that scrolls,
// the tab is as tall as its parts ask, and the list's own scroll bar takes the rest.
class FontList : public QTreeWidget {
public:
    using QTreeWidget::QTreeWidget;
    QSize sizeHint() const override {
        // Between three and eight rows are asked for: a list of 12 fonts asks for 8 rows and
        // scrolls the rest, and a list of 1 still asks for 3.
        const int rows = std::clamp(topLevelItemCount(), 3, 8);
        // The real row height is used once a row exists; the max with 1 keeps a zero height from
        // collapsing the hint. Without rows, the font's height plus a small margin stands in.
        const int row = topLevelItemCount() > 0 ? std::max(rowHeight(indexFromItem(topLevelItem(0))), 1)
                                                : fontMetrics().height() + 4;
        return {QTreeWidget::sizeHint().width(), header()->sizeHint().height() + rows * row + 2 * frameWidth() + 4};
    }
};

// A tab's scroll area follows its section's layout: a line that grows to two (a SoundFont's name once it has
// loaded) gives the section a new height, which the scroll area does not learn of by itself.
class FollowLayout : public QObject {
public:
    // The filter object is parented to the section, so it is deleted with it and never outlives
    // the section it watches.
    FollowLayout(QScrollArea* area, QWidget* section) : QObject(section), area_(area) { section->installEventFilter(this); }

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) {
            // Setting the flag again, even to the same value, makes the scroll area resize its
            // widget to the new size hint.
            area_->setWidgetResizable(true);  // lays the section out again at the height its width needs
        }
        // Returning false lets the layout request reach the section as usual.
        return false;
    }

private:
    QScrollArea* area_;
};

// The SoundFont the environment imposes over any choice, or "".
QString environmentFont() {
    // An environment variable that is set overrides the user's choice; an unset one gives "" and
    // the choice applies.
    const char* named = std::getenv("SONABAR_SOUNDFONT");
    return named != nullptr ? QString::fromLocal8Bit(named) : QString();
}

// The file behind a choice: the chosen file, or the desktop's default that findSoundFont() finds.
QString fileOf(const QString& chosen) {
    // An empty choice resolves to the desktop default; the result is "" when no SoundFont can be
    // found.
    return QString::fromStdString(midi::findSoundFont(chosen.toStdString()).path);
}

// --- the test phrase as a Standard MIDI File ---------------------------------------------------------------------

struct PhraseEvent {
    // An absolute tick, with the raw event bytes: a status byte with its data, or a meta event
    // beginning 0xff.
    int tick;
    std::vector<unsigned char> bytes;
};

// Writes big-endian fixed-width numbers, as a MIDI file header needs them. For example, 480 in 2
// bytes is 0x01 0xE0.
void appendNumber(QByteArray& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.append(char((value >> (8 * i)) & 0xff));
    }
}

// Writes a MIDI variable-length quantity: seven bits a byte, most significant first, with the top
// bit set on every byte but the last.
void appendVariable(QByteArray& out, std::uint32_t value) {
    unsigned char groups[5];
    int n = 0;
    // The do loop writes at least one group, so a delta of 0 still takes one byte, 0x00.
    do {
        groups[n++] = value & 0x7f;
        value >>= 7;
    } while (value != 0);
    while (n > 0) {
        --n;
        // For example, 2400 splits into groups 0x60 (low seven bits) and 0x12, which are written
        // as 0x92 0x60.
        out.append(char(groups[n] | (n > 0 ? 0x80 : 0)));
    }
}

}  // namespace

// Builds a single-track MIDI file of 2880 ticks (3 s at the stated tempo): held chords, an
// arpeggio, a melody note and channel-9 notes. The notes are pushed at absolute ticks, then sorted
// and written as deltas.
QByteArray testPhrase() {
    std::vector<PhraseEvent> events;
    // Each note becomes a note-on (0x90 with the channel) at `tick` and a note-off (0x80) at `tick
    // + length`, with velocity 0.
    auto note = [&](int tick, int length, int channel, int key, int velocity) {
        events.push_back({tick, {static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(key),
                                 static_cast<unsigned char>(velocity)}});
        events.push_back({tick + length, {static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(key), 0}});
    };
    // 480 ticks a beat at 120 beats a minute: a beat is half a second.
    events.push_back({0, {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20}});
    // The program changes on channels 0 to 2 come at tick 0, before any note of those channels.
    events.push_back({0, {0xc0, 0}});   // piano
    events.push_back({0, {0xc1, 48}});  // strings
    events.push_back({0, {0xc2, 73}});  // flute
    // A chord on channel 1 held for 2400 ticks, the whole phrase up to its final rest.
    for (int key : {48, 52, 55}) {
        note(0, 2400, 1, key, 70);
    }
    // Six notes 240 ticks apart on channel 0. Each lasts 220 ticks, so each ends before the next
    // one starts.
    const int arpeggio[] = {60, 64, 67, 72, 67, 64};
    for (int i = 0; i < 6; ++i) {
        note(i * 240, 220, 0, arpeggio[i], 96);
    }
    note(960, 480, 2, 79, 90);
    note(0, 120, 9, 36, 110);
    note(480, 120, 9, 42, 80);
    note(960, 120, 9, 38, 100);
    note(1200, 120, 9, 42, 80);
    for (int key : {60, 64, 67, 72}) {
        note(1440, 960, 0, key, 100);
    }
    note(1440, 120, 9, 36, 110);
    note(1440, 120, 9, 49, 90);
    // The sort is stable, so events pushed first keep their place at equal ticks: the tempo and
    // program changes stay ahead of the tick-0 notes.
    std::stable_sort(events.begin(), events.end(), [](const PhraseEvent& a, const PhraseEvent& b) {
        // Note-offs before note-ons at the same tick.
        return a.tick < b.tick || (a.tick == b.tick && (a.bytes[0] & 0xf0) == 0x80 && (b.bytes[0] & 0xf0) != 0x80);
    });
    // Each event's delta is its tick minus the previous event's; the sort guarantees that this is
    // never negative.
    QByteArray track;
    int last = 0;
    for (const PhraseEvent& e : events) {
        appendVariable(track, std::uint32_t(e.tick - last));
        last = e.tick;
        for (unsigned char b : e.bytes) {
            track.append(char(b));
        }
    }
    // The last note ends at tick 2400, so this delta of 480 (bytes 0x83 0x60) holds the end of
    // track until tick 2880. Any note moved past 2880 would make the delta negative.
    appendVariable(track, std::uint32_t(2880 - last));
    // The end-of-track meta event; its explicit length of 3 keeps the embedded zero byte.
    track.append("\xff\x2f\x00", 3);
    QByteArray file("MThd", 4);
    // Header length 6, format 0, one track and 480 ticks per quarter note, as the file's track
    // holds.
    appendNumber(file, 6, 4);
    appendNumber(file, 0, 2);
    appendNumber(file, 1, 2);
    appendNumber(file, 480, 2);
    file.append("MTrk", 4);
    // The chunk length is the byte count of the track data built above, which is why the track is
    // completed before the header is written.
    appendNumber(file, std::uint32_t(track.size()), 4);
    file.append(track);
    return file;
}

// --- SoundFont ----------------------------------------------------------------------------------------------------

SoundFontSection::SoundFontSection(SettingsDialogEnvironment& environment, QWidget* parent)
    : SettingsSection(QStringLiteral("SoundFont"), parent), environment_(environment), alive_(std::make_shared<bool>(true)) {
    // The object name is what a test or a style sheet finds the section by.
    setObjectName(QStringLiteral("SoundFontSection"));
    list_ = new FontList(this);
    list_->setObjectName(QStringLiteral("SoundFonts"));
    list_->setAccessibleName(QStringLiteral("SoundFonts"));
    list_->setColumnCount(4);
    list_->setHeaderLabels({QStringLiteral("File"), QStringLiteral("Name"), QStringLiteral("Size"),
                            QStringLiteral("Copyright")});
    list_->setRootIsDecorated(false);
    // Uniform heights let the view measure row 0 only, which FontList's size hint relies on.
    list_->setUniformRowHeights(true);
    list_->setAllColumnsShowFocus(true);
    // A long folder keeps both its ends: where it starts and the file's own name.
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->setMinimumHeight(70);
    // The section filters the list's key presses so that Enter chooses a row rather than the
    // dialog's default button, as eventFilter below shows.
    list_->installEventFilter(this);

    // The first row is always the desktop's default, with "" as its path, so that choosing it
    // saves an empty SoundFont setting.
    auto* def = new QTreeWidgetItem(list_);
    def->setText(kFileColumn, QStringLiteral("The desktop's default"));
    // Looked up once when the dialog opens; a SoundFont installed later is not shown until the
    // dialog opens again.
    const QString defaultFile = QString::fromStdString(midi::findSoundFont().path);
    if (defaultFile.isEmpty()) {
        def->setText(kNameColumn, QStringLiteral("(none installed)"));
    } else {
        const midi::SoundFontInfo info = midi::readSoundFontInfo(defaultFile.toStdString());
        def->setText(kNameColumn, info.name.empty() ? QFileInfo(defaultFile).fileName() : QString::fromStdString(info.name));
        def->setText(kSizeColumn, sizeText(info.size));
        def->setData(kSizeColumn, Qt::TextAlignmentRole, int(Qt::AlignRight | Qt::AlignVCenter));
        def->setText(kCopyrightColumn, QString::fromStdString(info.copyright));
    }
    // An empty path marks the default row for nameRows, itemOf and confirm.
    def->setData(0, kPathRole, QString());
    const QString defaultTip = QStringLiteral("/usr/share/sounds/sf2/default-GM.sf2, the General MIDI SoundFont the "
                                              "desktop names, as it is when a song is opened") +
                               (defaultFile.isEmpty() ? QString() : QStringLiteral(":\n") + defaultFile);
    for (int column = 0; column < 4; ++column) {
        def->setToolTip(column, defaultTip);
    }
    // The installed SoundFonts come between the default row and "Other file…", in the order the
    // library lists them.
    for (const std::string& path : midi::installedSoundFonts()) {
        addFont(QString::fromStdString(path));
    }
    // The "Other file…" row has no path; its kOtherRole flag makes confirm open a file dialog
    // rather than load.
    auto* other = new QTreeWidgetItem(list_);
    other->setText(kFileColumn, QStringLiteral("Other file…"));
    other->setData(0, kOtherRole, true);
    other->setToolTip(kFileColumn, QStringLiteral("Choose a .sf2, .sf3 or .dls file anywhere"));
    // Rows are named only after all of them exist, so that two files with the same name in
    // different folders can both show their folder.
    nameRows();
    for (int column = 0; column < 4; ++column) {
        list_->resizeColumnToContents(column);
    }
    // After fitting the columns to their contents, the long text columns are capped so that one
    // long name does not push the others out of view.
    list_->setColumnWidth(kFileColumn, std::min(list_->columnWidth(kFileColumn), 320));
    list_->setColumnWidth(kNameColumn, std::min(list_->columnWidth(kNameColumn), 220));
    list_->setColumnWidth(kCopyrightColumn, std::min(list_->columnWidth(kCopyrightColumn), 180));

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("SoundFontStatus"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    loadingBar_ = new QProgressBar(this);
    loadingBar_->setObjectName(QStringLiteral("SoundFontLoading"));
    loadingBar_->setAccessibleName(QStringLiteral("Loading the SoundFont"));
    // A range of 0 to 0 gives the busy animation; the bar is shown only while a load runs.
    loadingBar_->setRange(0, 0);  // busy: how long a SoundFont takes is not known beforehand
    loadingBar_->setMaximumHeight(12);
    loadingBar_->setTextVisible(false);
    loadingBar_->hide();

    auto* hint = new QLabel(QStringLiteral("Click a SoundFont, or move to it and press Enter, to load it."), this);
    hint->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(list_, 1);
    layout->addWidget(loadingBar_);
    layout->addWidget(status_);
    // The note is added only when the variable is set at the time the dialog is built.
    if (const QString imposed = environmentFont(); !imposed.isEmpty()) {
        auto* note = new QLabel(QStringLiteral("SONABAR_SOUNDFONT is set: songs play with %1 whatever is chosen here, "
                                               "until that variable is removed.")
                                    .arg(imposed),
                                this);
        note->setObjectName(QStringLiteral("EnvironmentNote"));
        note->setWordWrap(true);
        layout->addWidget(note);
    }
    // Only a choice the user makes loads: arrow keys over the list pass by big SoundFonts without loading each.
    connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { confirm(item); });
    // A double click emits both clicked and activated; confirm's check on the choice in force
    // turns the second into nothing.
    connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) { confirm(item); });
}

// Only Return and Enter on the list are taken; every other event goes through to the base class.
bool SoundFontSection::eventFilter(QObject* watched, QEvent* event) {
    // Enter on the list chooses its row and goes no further: the dialog's default button would save and close.
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            confirm(list_->currentItem());
            return true;
        }
    }
    // The base class decides the rest, so filtering here does not change how the section handles
    // other events.
    return SettingsSection::eventFilter(watched, event);
}

// Shows each file by its name alone, or as "name in folder" when two listed files share a name.
// For example, two rows "a.sf2" in /x and /y read "a.sf2 in /x" and "a.sf2 in /y".
void SoundFontSection::nameRows() {
    // The first pass counts names over the rows that have a path. The default row has "" and the
    // "Other" row has none, so neither is counted.
    std::map<QString, int> counts;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QString path = list_->topLevelItem(i)->data(0, kPathRole).toString();
        if (!path.isEmpty()) {
            ++counts[QFileInfo(path).fileName()];
        }
    }
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        const QString path = item->data(0, kPathRole).toString();
        // The default row and the "Other" row keep their fixed captions.
        if (path.isEmpty() || item->data(0, kOtherRole).toBool()) {
            continue;
        }
        const QFileInfo file(path);
        item->setText(kFileColumn, counts[file.fileName()] > 1
                                       ? QStringLiteral("%1 in %2").arg(file.fileName(),
                                                                        QDir::toNativeSeparators(file.path()))
                                       : file.fileName());
    }
}

// Marks the section dead for loads still running: their queued callbacks check this flag before
// touching the section.
SoundFontSection::~SoundFontSection() { *alive_ = false; }

QTreeWidgetItem* SoundFontSection::addFont(const QString& path, int at) {
    const midi::SoundFontInfo info = midi::readSoundFontInfo(path.toStdString());
    auto* item = new QTreeWidgetItem;
    const QString fileName = QFileInfo(path).fileName();
    item->setText(kFileColumn, fileName);
    item->setText(kNameColumn, QString::fromStdString(info.name));
    item->setText(kSizeColumn, sizeText(info.size));
    item->setText(kCopyrightColumn, QString::fromStdString(info.copyright));
    item->setData(0, kPathRole, path);
    item->setData(kSizeColumn, Qt::TextAlignmentRole, int(Qt::AlignRight | Qt::AlignVCenter));
    item->setToolTip(kFileColumn, path);
    item->setToolTip(kNameColumn, path);
    item->setToolTip(kCopyrightColumn, QString::fromStdString(info.copyright));
    // A quick look at the file's header and chunks: a damaged one is marked now, not only when it is chosen.
    std::string fault = midi::soundFontFault(path.toStdString());
    // The damage check runs only when the file passed the first check, so a row names a single
    // reason.
    if (fault.empty()) {
        fault = midi::soundFontDamage(path.toStdString());
    }
    if (!fault.empty()) {
        const QString why = QString::fromStdString(fault);
        item->setData(0, kDamageRole, why);
        // The row says it in a word; its tooltip says what is wrong.
        item->setText(kNameColumn, QStringLiteral("Damaged"));
        item->setIcon(kNameColumn, style()->standardIcon(QStyle::SP_MessageBoxWarning));
        item->setToolTip(kNameColumn, QString::fromStdString(midi::soundFontSentence(path.toStdString(), {}, fault)));
        for (int column = 0; column < 4; ++column) {
            item->setForeground(column, QColor(160, 0, 0));
        }
    }
    // Appending is used while the list is first built, and the constructor names the rows
    // afterwards. An insert comes later, so it names the rows again itself, as the new file may
    // share a name.
    if (at < 0) {
        list_->addTopLevelItem(item);
    } else {
        list_->insertTopLevelItem(at, item);
        nameRows();
    }
    return item;
}

// Finds the row of a path; "" finds the default row, because the "Other" row is skipped. It
// returns null when the path is not listed.
QTreeWidgetItem* SoundFontSection::itemOf(const QString& path) const {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (!item->data(0, kOtherRole).toBool() && item->data(0, kPathRole).toString() == path) {
            return item;
        }
    }
    return nullptr;
}

// Makes a path's row the current one without loading it, adding a row first when the path is not
// listed.
void SoundFontSection::select(const QString& path) {
    // Changes made here are no choice of the user's.
    const bool before = selecting_;
    // The flag is saved and restored rather than cleared, so a select nested inside another keeps
    // the outer one's guard in place.
    selecting_ = true;
    QTreeWidgetItem* item = itemOf(path);
    if (item == nullptr) {
        // Chosen elsewhere than in the SoundFont folders: listed above "Other file…".
        item = addFont(path, list_->topLevelItemCount() - 1);
        // Marked as added, so that forget may remove it again once it is no longer the choice.
        item->setData(0, kAddedRole, true);
    }
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
    selecting_ = before;
}

void SoundFontSection::forget(const QString& path) {
    QTreeWidgetItem* item = itemOf(path);
    // Only rows added through "Other file…" are removed, and never the one in force; installed
    // SoundFonts stay listed even when refused.
    if (item != nullptr && item->data(0, kAddedRole).toBool() && path != chosen_) {
        const bool before = selecting_;
        selecting_ = true;
        delete item;
        selecting_ = before;
    }
}

// Shows the file's SoundFont and starts loading it, so the status says whether it loads, just as a
// choice made by the user would.
void SoundFontSection::showSettings(const settings::Settings& settings) {
    const QString path = QString::fromStdString(settings.synth.soundFont);
    select(path);
    choose(path);
}

// Saves the choice last made, even while it is still loading; the dialog's save refuses to run
// until busy() returns "".
void SoundFontSection::takeSettings(settings::Settings& settings) const {
    settings.synth.soundFont = chosen_.toStdString();
}

// Non-empty while a load runs; SettingsDialog::save shows this text and does not save.
QString SoundFontSection::busy() const {
    return loading() ? QStringLiteral("Wait until the SoundFont has loaded.") : QString();
}

void SoundFontSection::confirm(QTreeWidgetItem* item) {
    // A null item comes from Enter on a list without a current row.
    if (selecting_ || item == nullptr) {
        return;
    }
    if (item->data(0, kOtherRole).toBool()) {
        // Without a chooser in the environment, the "Other" row behaves as a cancelled dialog.
        const QString file = environment_.chooseFile ? environment_.chooseFile(this) : QString();
        if (file.isEmpty()) {
            // Moves the current row back from "Other file…" to the row in force.
            select(chosen_);  // cancelled: the choice stays
            return;
        }
        select(file);
        choose(file);
        return;
    }
    // A click on the row in force does nothing while that file is loading, or once it has loaded
    // without refusal. After a refusal, the status speaks of another file, so clicking that row
    // loads it again.
    const QString path = item->data(0, kPathRole).toString();
    // A click after a double click, or Enter on the row in force, chooses nothing new.
    if (path == chosen_ && (loading_ ? loadingPath_ == path : !status_->property("refused").toBool())) {
        return;
    }
    choose(path);
}

// Checks a chosen path, then starts loading it in the background. A refusal goes straight to
// loaded(); a file that passes the check becomes chosen_ while it loads.
void SoundFontSection::choose(const QString& path) {
    // Resolves the path to the actual file for the status line; for the default row, this is the
    // desktop's default file.
    const QString file = fileOf(path);
    // The default row, with its empty path, is not checked here; its file is found and tested by
    // the load itself.
    if (!path.isEmpty()) {
        // A file that is no SoundFont, or one whose chunks show it damaged, is refused at once, without loading.
        std::string problem = midi::soundFontProblem(path.toStdString());
        // Damage is checked only when the basic check found nothing, and it is turned into a full
        // sentence for the status line.
        if (const std::string damage = problem.empty() ? midi::soundFontDamage(path.toStdString()) : std::string();
            !damage.empty()) {
            problem = midi::soundFontSentence(path.toStdString(), {}, damage);
        }
        if (!problem.empty()) {
            loaded(path, QString::fromStdString(problem));
            return;
        }
    }
    // The fallback is kept from before the first of several quick choices. For example, with X in
    // force, choosing A and then B before A finishes keeps the fallback at X, so a refused B goes
    // back to X and not to A.
    if (!loading()) {
        fallback_ = chosen_;
    }
    chosen_ = path;
    loading_ = true;
    loadingPath_ = path;
    loadingBar_->show();
    status_->setText(QStringLiteral("Loading %1…").arg(file.isEmpty() ? QStringLiteral("the SoundFont") : file));
    // The dialog reacts to this by disabling Save and the test phrase until loaded() emits again.
    emit changed();
    // Loading a big SoundFont takes seconds: it loads on a thread of its own while the window goes on. Once loaded
    // it stays ready for the next song.
    midi::SynthSettings sound;
    sound.soundFont = path.toStdString();
    // The thread holds only a weak reference to the flag. Once the section is gone, lock() fails
    // or finds false, and `this` is not touched.
    std::weak_ptr<bool> alive = alive_;
    // The thread is detached: the dialog never waits for a load, and closing the dialog leaves the
    // load to finish on its own.
    std::thread([this, alive, path, sound] {
        const QString problem = QString::fromStdString(midi::SongPlayer::prepareSound(sound));
        // A queued call on the application object runs the callback on the GUI thread. The alive
        // check and the destructor then both run there, so they cannot overlap.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, path, problem] {
                if (std::shared_ptr<bool> living = alive.lock(); living && *living) {
                    finished(path, problem);
                }
            },
            Qt::QueuedConnection);
    }).detach();
}

void SoundFontSection::finished(const QString& path, const QString& problem) {
    // A slower load finishing after a newer choice is dropped; only the newest choice's result
    // reaches loaded().
    if (!loading_ || path != loadingPath_) {
        return;  // another choice came since; its own load reports
    }
    loading_ = false;
    loadingBar_->hide();
    loaded(path, problem);
}

// Reports a load's result; it is reached from finished() or directly from choose() when the check
// refuses a file.
void SoundFontSection::loaded(const QString& path, const QString& problem) {
    if (!problem.isEmpty()) {
        // Refused: the choice before stays in force.
        if (chosen_ == path) {
            // The choice goes back only when the refused file is the current choice; a file
            // refused at once by choose() never became chosen_.
            chosen_ = fallback_;
        }
        // select() runs before forget(), so the current row is moved off an added row before that
        // row is deleted.
        select(chosen_);
        forget(path);
        status_->setText(problem + QStringLiteral(" The SoundFont chosen before stays."));
        // The property lets confirm() know that the status line speaks of a refusal, so the row in
        // force may be chosen again.
        status_->setProperty("refused", true);
    } else {
        const QString file = fileOf(path);
        const midi::SoundFontInfo info = midi::readSoundFontInfo(file.toStdString());
        status_->setText(QStringLiteral("%1 (%2) is loaded: songs opened after saving play with it.")
                             .arg(info.name.empty() ? QFileInfo(file).fileName() : QString::fromStdString(info.name),
                                  file));
        status_->setProperty("refused", false);
    }
    // Emitted in both cases, so the dialog enables its buttons again once a load ends or is
    // refused.
    emit changed();
}

// --- synthesizer --------------------------------------------------------------------------------------------------

SynthSection::SynthSection(QWidget* parent) : SettingsSection(QStringLiteral("Synthesizer"), parent) {
    using L = midi::SynthLimits;
    // Every field's range comes from the synth limits, so a value shown here is one the
    // synthesizer accepts.
    setObjectName(QStringLiteral("SynthSection"));
    gain_ = numberBox(L::kGainDbMin, L::kGainDbMax, 0.5, 1, QStringLiteral(" dB"), QStringLiteral("Gain"));
    gain_->setToolTip(QStringLiteral("0 dB is FluidSynth's standard level; +6 dB doubles it"));

    // The checkable group box's own check stands for reverb on or off; unchecking it also disables
    // the fields inside it.
    reverb_ = new QGroupBox(QStringLiteral("Reverb"), this);
    reverb_->setCheckable(true);
    reverb_->setAccessibleName(QStringLiteral("Reverb"));
    roomSize_ = numberBox(0, L::kRoomSizeMax, 0.05, 2, {}, QStringLiteral("Reverb room size"));
    damping_ = numberBox(0, L::kDampingMax, 0.05, 2, {}, QStringLiteral("Reverb damping"));
    width_ = numberBox(0, L::kWidthMax, 0.5, 1, {}, QStringLiteral("Reverb width"));
    reverbLevel_ = numberBox(0, L::kReverbLevelMax, 0.05, 2, {}, QStringLiteral("Reverb level"));
    // Grids rather than forms: a form's height depends on its width, which the dialog's first size misjudges.
    auto* reverbGrid = new QGridLayout(reverb_);
    addRow(reverbGrid, QStringLiteral("Room size:"), roomSize_);
    addRow(reverbGrid, QStringLiteral("Damping:"), damping_);
    addRow(reverbGrid, QStringLiteral("Width:"), width_);
    addRow(reverbGrid, QStringLiteral("Level:"), reverbLevel_);

    chorus_ = new QGroupBox(QStringLiteral("Chorus"), this);
    chorus_->setCheckable(true);
    chorus_->setAccessibleName(QStringLiteral("Chorus"));
    voices_ = new QSpinBox;
    voices_->setRange(0, L::kChorusVoicesMax);
    voices_->setAccessibleName(QStringLiteral("Chorus voices"));
    // The minimum height keeps the box from being squeezed below its text on a small screen, as
    // the number boxes are.
    voices_->setMinimumHeight(voices_->sizeHint().height());
    chorusLevel_ = numberBox(0, L::kChorusLevelMax, 0.1, 2, {}, QStringLiteral("Chorus level"));
    speed_ = numberBox(L::kChorusSpeedMin, L::kChorusSpeedMax, 0.1, 2, QStringLiteral(" Hz"),
                       QStringLiteral("Chorus speed"));
    depth_ = numberBox(0, L::kChorusDepthMax, 0.5, 1, QStringLiteral(" ms"), QStringLiteral("Chorus depth"));
    auto* chorusGrid = new QGridLayout(chorus_);
    addRow(chorusGrid, QStringLiteral("Voices:"), voices_);
    addRow(chorusGrid, QStringLiteral("Level:"), chorusLevel_);
    addRow(chorusGrid, QStringLiteral("Speed:"), speed_);
    addRow(chorusGrid, QStringLiteral("Depth:"), depth_);

    interpolation_ = new QComboBox;
    interpolation_->setAccessibleName(QStringLiteral("Interpolation"));
    for (midi::Interpolation method : {midi::Interpolation::None, midi::Interpolation::Linear,
                                       midi::Interpolation::FourthOrder, midi::Interpolation::SeventhOrder}) {
        // The enum's integer value is stored as item data, so takeSettings and showSettings go
        // through the data and not the row order.
        interpolation_->addItem(QString::fromLatin1(midi::interpolationName(method)), int(method));
    }
    interpolation_->setToolTip(QStringLiteral("How samples are resampled: 7th order is the finest and costs the most"));
    polyphony_ = new QSpinBox;
    polyphony_->setRange(L::kPolyphonyMin, L::kPolyphonyMax);
    polyphony_->setAccessibleName(QStringLiteral("Polyphony"));
    polyphony_->setToolTip(QStringLiteral("The most voices that sound at once"));

    // The top grid takes no parent; it is owned once it is added to the section's layout.
    auto* top = new QGridLayout;
    addRow(top, QStringLiteral("&Gain:"), gain_);
    addRow(top, QStringLiteral("&Interpolation:"), interpolation_);
    addRow(top, QStringLiteral("&Polyphony:"), polyphony_);
    auto* effects = new QHBoxLayout;
    effects->addWidget(reverb_);
    effects->addWidget(chorus_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(effects);
}

void SynthSection::showSettings(const settings::Settings& settings) {
    const midi::SynthSettings& s = settings.synth;
    gain_->setValue(s.gainDb);
    reverb_->setChecked(s.reverb);
    roomSize_->setValue(s.reverbRoomSize);
    damping_->setValue(s.reverbDamping);
    width_->setValue(s.reverbWidth);
    reverbLevel_->setValue(s.reverbLevel);
    chorus_->setChecked(s.chorus);
    voices_->setValue(s.chorusVoices);
    chorusLevel_->setValue(s.chorusLevel);
    speed_->setValue(s.chorusSpeed);
    depth_->setValue(s.chorusDepth);
    // A value that is not in the list gives index −1, which leaves the box with no current item.
    interpolation_->setCurrentIndex(interpolation_->findData(int(s.interpolation)));
    polyphony_->setValue(s.polyphony);
}

void SynthSection::takeSettings(settings::Settings& settings) const {
    midi::SynthSettings& s = settings.synth;
    // Each number is rounded to single precision. For example, a gain of 0.1 is stored as 0.1f
    // widened, the same as the value that numberText sends.
    s.gainDb = single(gain_->value());
    s.reverb = reverb_->isChecked();
    s.reverbRoomSize = single(roomSize_->value());
    s.reverbDamping = single(damping_->value());
    s.reverbWidth = single(width_->value());
    s.reverbLevel = single(reverbLevel_->value());
    s.chorus = chorus_->isChecked();
    s.chorusVoices = voices_->value();
    s.chorusLevel = single(chorusLevel_->value());
    s.chorusSpeed = single(speed_->value());
    s.chorusDepth = single(depth_->value());
    s.interpolation = static_cast<midi::Interpolation>(interpolation_->currentData().toInt());
    s.polyphony = polyphony_->value();
}

// --- the dialog ---------------------------------------------------------------------------------------------------

SettingsDialog::SettingsDialog(SettingsDialogEnvironment environment, QWidget* parent)
    : QDialog(parent), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("SettingsDialog"));
    useDialogFrame(*this);
    setWindowTitle(QStringLiteral("Sonabar: sound settings"));
    setAccessibleName(QStringLiteral("Sound settings"));

    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("SettingsTabs"));
    tabs_->setUsesScrollButtons(true);
    layout->addWidget(tabs_, 1);
    // The SoundFont section keeps a reference to environment_; it is the dialog's own member, so
    // it lives as long as the section does.
    soundFont_ = new SoundFontSection(environment_, this);
    synth_ = new SynthSection(this);
    addSection(soundFont_);
    addSection(synth_);
    addSection(new LevelSection(this));
    // The MIDI output section asks for ports through this dialog, which opens the test phrase to
    // list them.
    midiOutput_ = new MidiOutputSection([this] { return listOutputs(); }, this);
    addSection(midiOutput_);

    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("SettingsMessage"));
    message_->setWordWrap(true);
    message_->setText(QStringLiteral("A change applies from the next song that is opened; a recording in progress "
                                     "keeps its sound. The level applies from the next save."));
    layout->addWidget(message_);

    // The test phrase and the defaults on the left, Save and Cancel on the right.
    auto* buttons = new QHBoxLayout;
    phrase_ = new QPushButton(QStringLiteral("&Play test phrase"), this);
    phrase_->setObjectName(QStringLiteral("PlayPhrase"));
    phrase_->setToolTip(QStringLiteral("Plays a few seconds of music with the settings shown, without saving them"));
    defaults_ = new QPushButton(QStringLiteral("&Restore defaults"), this);
    defaults_->setObjectName(QStringLiteral("RestoreDefaults"));
    defaults_->setToolTip(QStringLiteral("Shows the settings songs have without a settings file; Save keeps them"));
    save_ = new QPushButton(QStringLiteral("&Save"), this);
    save_->setObjectName(QStringLiteral("Save"));
    // The dialog's default button is Save; the SoundFont list's key filter keeps Enter from
    // reaching it.
    save_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("Cancel"));
    buttons->addWidget(phrase_);
    buttons->addWidget(defaults_);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(phrase_, &QPushButton::clicked, this, &SettingsDialog::phraseClicked);
    // Every 250 ms while the phrase plays, phraseTick asks the service whether it still plays.
    phraseTimer_ = new QTimer(this);
    phraseTimer_->setInterval(250);
    connect(phraseTimer_, &QTimer::timeout, this, &SettingsDialog::phraseTick);
    connect(defaults_, &QPushButton::clicked, this, &SettingsDialog::restoreDefaults);
    connect(save_, &QPushButton::clicked, this, &SettingsDialog::save);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    // Values of the file that cannot be used are shown at their defaults, and said here; saving writes those.
    std::vector<std::string> warnings;
    // The sections are all added before this point, so each shows the file's values; warnings
    // collect the values the file could not use.
    const settings::Settings stored = settings::loadFile(&warnings);
    for (SettingsSection* section : sectionList_) {
        section->showSettings(stored);
    }
    // With warnings, the usual notice is replaced by the list of them, one per line.
    if (!warnings.empty()) {
        QString text;
        for (const std::string& warning : warnings) {
            text += QString::fromStdString(warning) + QLatin1Char('\n');
        }
        message_->setText(text + QStringLiteral("Save writes the values shown."));
        message_->setProperty("warning", true);
    }
    // The SoundFont section's showSettings has already started a load, so the buttons begin
    // disabled until it ends.
    updateButtons();
    // The dialog is sized last, once every tab has its contents and its size hint is final.
    fitScreen();
}

void SettingsDialog::fitScreen() {
    // Every section scrolls in its tab, so the dialog can be as small as its buttons and message need; it opens at
    // its contents' size as far as the screen has room, leaving room for the window's frame and title bar.
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // A fixed 1024×768 area stands in when no screen is known.
    const QRect room = shown != nullptr ? shown->availableGeometry() : QRect(0, 0, 1024, 768);
    const QSize wanted = sizeHint();
    // The width is at least 720 and leaves 16 px for the frame. For example, on an available area
    // of 1920×1040 with a hint of 600×900, the width is 720 and the height is min(900, 992) = 900.
    const int width = std::min(std::max(wanted.width(), 720), room.width() - 16);
    const int height = std::min(wanted.height(), room.height() - 48);
    // The minimum size hint wins over the screen's room, so the buttons and message always fit
    // even if the window then goes past the screen.
    resize(std::max(width, minimumSizeHint().width()), std::max(height, minimumSizeHint().height()));
}

// Closes a test phrase still playing, so the service does not keep the alias open after the dialog
// is gone.
SettingsDialog::~SettingsDialog() { stopPhrase(); }

// Puts a section into its own scrolling tab and keeps it in sectionList_, whose order is the order
// of showSettings and takeSettings.
void SettingsDialog::addSection(SettingsSection* section) {
    // The tab names the section; its own frame and title would say it twice.
    const QString title = section->title();
    section->setTitle(QString());
    section->setFlat(true);
    section->setAccessibleName(title);
    auto* page = new QScrollArea(tabs_);
    page->setObjectName(section->objectName() + QStringLiteral("Page"));
    page->setWidgetResizable(true);
    page->setFrameShape(QFrame::NoFrame);
    page->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    page->setWidget(section);
    // Without this filter, a section that grows after a load would be clipped until the page was
    // resized.
    new FollowLayout(page, section);
    tabs_->addTab(page, title);
    sectionList_.push_back(section);
    connect(section, &SettingsSection::changed, this, &SettingsDialog::updateButtons);
}

// Starts from the file, so values that no section shows keep their stored values, then lets each
// section write its own.
settings::Settings SettingsDialog::shown() const {
    settings::Settings s = settings::loadFile();
    for (const SettingsSection* section : sectionList_) {
        section->takeSettings(s);
    }
    return s;
}

void SettingsDialog::restoreDefaults() {
    // Default-constructed settings are the values songs have without a file; nothing is written
    // until Save.
    const settings::Settings defaults;
    for (SettingsSection* section : sectionList_) {
        section->showSettings(defaults);
    }
    updateButtons();
}

void SettingsDialog::save() {
    for (const SettingsSection* section : sectionList_) {
        // The first busy section stops the save, so a SoundFont still loading is never saved
        // before it is known to load.
        if (const QString wait = section->busy(); !wait.isEmpty()) {
            message_->setText(wait);
            return;
        }
    }
    // On a write failure, the dialog stays open with the reason shown.
    if (const std::string problem = settings::save(shown()); !problem.empty()) {
        message_->setText(QString::fromStdString(problem));
        return;
    }
    accept();
}

// Builds three service commands: open the phrase file under the alias, set every synthesizer
// value, and play. The set command carries the shown values, not the saved ones.
QStringList SettingsDialog::phraseCommands(const QString& phraseFile, const midi::SynthSettings& sound) {
    const QString alias = QString::fromLatin1(kPhraseAlias);
    QString set = QStringLiteral("set %1").arg(alias);
    // The SoundFont songs would play with: SONABAR_SOUNDFONT over the choice.
    const QString imposed = environmentFont();
    // The environment's SoundFont is used over the shown choice, so the phrase sounds as songs
    // will.
    const QString font = fileOf(imposed.isEmpty() ? QString::fromStdString(sound.soundFont) : imposed);
    // When no SoundFont is found at all, the soundfont clause is left out.
    if (!font.isEmpty()) {
        set += QStringLiteral(" soundfont ") + quotedName(font);
    }
    set += QStringLiteral(" gain %1 reverb %2 reverb room size %3 reverb damping %4 reverb width %5 reverb level %6")
               .arg(numberText(sound.gainDb), sound.reverb ? QStringLiteral("on") : QStringLiteral("off"),
                    numberText(sound.reverbRoomSize), numberText(sound.reverbDamping),
                    numberText(sound.reverbWidth), numberText(sound.reverbLevel));
    // The chorus line chains .arg one at a time because the voice count is an integer; the
    // multi-argument overload takes only strings.
    set += QStringLiteral(" chorus %1 chorus voices %2 chorus level %3 chorus speed %4 chorus depth %5")
               .arg(sound.chorus ? QStringLiteral("on") : QStringLiteral("off"))
               .arg(sound.chorusVoices)
               .arg(numberText(sound.chorusLevel), numberText(sound.chorusSpeed), numberText(sound.chorusDepth));
    set += QStringLiteral(" interpolation %1 polyphony %2")
               .arg(QString::fromLatin1(midi::interpolationWord(sound.interpolation)))
               .arg(sound.polyphony);
    return {QStringLiteral("open \"%1\" type sequencer alias %2").arg(phraseFile, alias), set,
            QStringLiteral("play %1").arg(alias)};
}

// Writes the phrase file once per dialog and then reuses it; a failed write drops the folder, so
// the next call tries again.
bool SettingsDialog::writePhrase() {
    if (!phraseFolder_) {
        phraseFolder_ = std::make_unique<QTemporaryDir>();
        QFile file(phraseFolder_->filePath(QStringLiteral("test phrase.mid")));
        // The folder is checked first, so the file is opened only inside a folder that was
        // created.
        if (!phraseFolder_->isValid() || !file.open(QIODevice::WriteOnly) || file.write(testPhrase()) < 0) {
            phraseFolder_.reset();
            return false;
        }
    }
    return true;
}

// Returns the service's output ports one per line, or an empty list when there is no service, the
// phrase cannot be written, or the open fails.
QStringList SettingsDialog::listOutputs() {
    // The service lists the ports on a sequencer device: the test phrase's, opened for the asking.
    QStringList ports;
    if (!environment_.send || !writePhrase()) {
        return ports;
    }
    const QString alias = QStringLiteral("sonabar-ports");
    // Commands go through bytesOfName, as every other service command of this dialog does.
    auto send = [this](const QString& command, char* reply, std::uint32_t capacity) {
        const QByteArray text = bytesOfName(command);
        return environment_.send(text.constData(), reply, capacity, 0);
    };
    char none[8] = {};
    // A capacity of 0 asks for no reply text.
    if (send(QStringLiteral("open ") + quotedName(phraseFolder_->filePath(QStringLiteral("test phrase.mid"))) +
                 QStringLiteral(" type sequencer alias ") + alias,
             none, 0) != 0) {
        return ports;
    }
    // The reply buffer is zero-filled, so the text ends at the first NUL even when the service
    // writes less than the buffer holds.
    std::vector<char> reply(65536, '\0');
    if (send(QStringLiteral("info %1 outputs").arg(alias), reply.data(), std::uint32_t(reply.size())) == 0) {
        for (const QString& line : QString::fromLocal8Bit(reply.data()).split(QLatin1Char('\n'))) {
            if (!line.isEmpty()) {
                ports.push_back(line);
            }
        }
    }
    // Closed whatever the info command answered, so a failed query does not leave the alias open.
    send(QStringLiteral("close %1").arg(alias), none, 0);
    return ports;
}

// The single button toggles: it stops a phrase that is open, and otherwise starts one.
void SettingsDialog::phraseClicked() {
    if (phraseOpen_) {
        stopPhrase(QStringLiteral("The test phrase was stopped."));
    } else {
        playPhrase();
    }
}

void SettingsDialog::playPhrase() {
    // The environment says whether the service is free; a running recording or song blocks the
    // phrase.
    if (!environment_.send || !environment_.mayPlay()) {
        message_->setText(QStringLiteral("The test phrase cannot play while a recording or a song plays."));
        return;
    }
    // Any phrase still open is closed first, so the open command below does not meet an alias that
    // is in use.
    stopPhrase();
    if (!writePhrase()) {
        message_->setText(QStringLiteral("The test phrase could not be written to a temporary file."));
        return;
    }
    const QStringList commands =
        phraseCommands(phraseFolder_->filePath(QStringLiteral("test phrase.mid")), shown().synth);
    for (const QString& command : commands) {
        const QByteArray text = bytesOfName(command);
        char reply[8] = {};
        const std::int32_t code = environment_.send(text.constData(), reply, 0, 0);
        // phraseOpen_ is set once the open command has been sent, so stopPhrase sends a close on
        // the failure of any later command.
        phraseOpen_ = phraseOpen_ || command.startsWith(QStringLiteral("open"));
        // The first failing command ends the sequence; the reason names the command and its result
        // code.
        if (code != 0) {
            const QString why = environment_.errorText ? environment_.errorText(code, command)
                                                       : QStringLiteral("error %1").arg(code);
            stopPhrase(QStringLiteral("The test phrase cannot play: %1").arg(why));
            return;
        }
    }
    QString playing = QStringLiteral("Playing the test phrase (3 s)…");
    // The virtual sound card plays to no loudspeaker: the phrase plays there, but nobody hears it.
    char product[256] = {};
    // The message is changed only when the card answers; a failed query keeps the usual text.
    if (environment_.send("info capture product", product, sizeof product, 0) == 0 &&
        QString::fromLocal8Bit(product).startsWith(QStringLiteral("Sonabar virtual sound card"))) {
        playing = QStringLiteral("The test phrase plays on Sonabar's virtual sound card, which sends nothing to a "
                                 "loudspeaker: it cannot be heard (SONABAR_SOUND_CARD chooses the card).");
    }
    message_->setText(playing);
    phrase_->setText(QStringLiteral("Sto&p test phrase"));
    phraseTimer_->start();
}

void SettingsDialog::phraseTick() {
    if (!phraseOpen_) {
        phraseTimer_->stop();
        return;
    }
    char mode[64] = {};
    const std::string command = "status " + std::string(kPhraseAlias) + " mode";
    // The mode reply is read only when the call returns 0.
    const std::int32_t code = environment_.send(command.c_str(), mode, sizeof mode, 0);
    // Any mode other than "playing", or a failed query, ends the phrase; this is also how its
    // natural end after 3 s is seen.
    if (code != 0 || std::string(mode) != "playing") {
        stopPhrase(QStringLiteral("The test phrase has ended."));
    }
}

// A close is sent only for a phrase that was opened; with an empty `why`, the message line keeps
// its text.
void SettingsDialog::stopPhrase(const QString& why) {
    if (phraseOpen_ && environment_.send) {
        char reply[8] = {};
        environment_.send(("close " + std::string(kPhraseAlias)).c_str(), reply, 0, 0);
    }
    // The flag, timer and button are reset even when no close was sent, so a later click starts a
    // new phrase.
    phraseOpen_ = false;
    phraseTimer_->stop();
    phrase_->setText(QStringLiteral("&Play test phrase"));
    if (!why.isEmpty()) {
        message_->setText(why);
    }
}

// The phrase and Save are disabled while a SoundFont loads: the phrase would play with a SoundFont
// not yet known to load, and Save would write it.
void SettingsDialog::updateButtons() {
    const bool loading = soundFont_->loading();
    phrase_->setEnabled(!loading);
    save_->setEnabled(!loading);
}

}  // namespace sonabar
