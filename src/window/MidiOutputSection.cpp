/*
 * Builds the output controls and keeps the output list in step with the ports the given lister
 * reports. showSettings fills the list through fillOutputs with the stored output as the choice,
 * and refresh fills it again keeping the current choice. followOutput enables the reset, settle,
 * noise floor and quiet time fields only while a port, not the built-in synthesizer, is selected.
 * takeSettings writes the selected item's data, never its shown text, back as the output.
 */
#include "window/MidiOutputSection.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTime>

namespace sonabar {

namespace {

// The built-in synthesizer's item carries this word as data, so a port is any item whose data
// differs from it.
const QString kBuiltIn = QString::fromLatin1(midi::kBuiltInOutput.data(), int(midi::kBuiltInOutput.size()));

}  // namespace

MidiOutputSection::MidiOutputSection(std::function<QStringList()> listOutputs, QWidget* parent)
    : SettingsSection(QStringLiteral("Where songs play"), parent), listOutputs_(std::move(listOutputs)) {
    setObjectName(QStringLiteral("MidiOutputSection"));
    output_ = new QComboBox(this);
    output_->setAccessibleName(QStringLiteral("MIDI output"));
    output_->setToolTip(QStringLiteral("Sonabar's own synthesizer, or a MIDI output port: a hardware synth behind the "
                                       "ALSA sequencer, or a synth program on the ALSA sequencer or JACK"));
    refresh_ = new QPushButton(QStringLiteral("Re&fresh"), this);
    refresh_->setToolTip(QStringLiteral("Lists the MIDI output ports present now"));
    reset_ = new QComboBox(this);
    reset_->setAccessibleName(QStringLiteral("Reset before each song"));
    reset_->addItem(QStringLiteral("General MIDI System On"), int(midi::SynthReset::GeneralMidi));
    reset_->addItem(QStringLiteral("GS Reset"), int(midi::SynthReset::Gs));
    reset_->addItem(QStringLiteral("XG System On"), int(midi::SynthReset::Xg));
    reset_->addItem(QStringLiteral("MT-32 reset"), int(midi::SynthReset::Mt32));
    reset_->addItem(QStringLiteral("None"), int(midi::SynthReset::None));
    settle_ = new QSpinBox(this);
    settle_->setAccessibleName(QStringLiteral("Settle time"));
    settle_->setRange(0, 10000);
    settle_->setSingleStep(50);
    settle_->setSuffix(QStringLiteral(" ms"));
    settle_->setToolTip(QStringLiteral("The time the synth gets after the reset before the song's first note"));
    floor_ = new QDoubleSpinBox(this);
    floor_->setAccessibleName(QStringLiteral("Noise floor"));
    floor_->setRange(-120.0, 0.0);
    floor_->setDecimals(0);
    floor_->setSuffix(QStringLiteral(" dBFS"));
    floor_->setToolTip(QStringLiteral("Below this level the synth's recorded sound counts as silence: its start is "
                                      "the first sound above it, its end the song's last sound above it"));
    quiet_ = new QSpinBox(this);
    quiet_->setAccessibleName(QStringLiteral("Quiet time"));
    quiet_->setRange(50, 15000);
    quiet_->setSingleStep(100);
    quiet_->setSuffix(QStringLiteral(" ms"));
    quiet_->setToolTip(QStringLiteral("How long the sound must stay below the noise floor after the song's last event "
                                      "for the recording to end (15 s after that event at the latest)"));
    noPorts_ = new QLabel(this);
    noPorts_->setObjectName(QStringLiteral("NoMidiPorts"));
    noPorts_->setWordWrap(true);
    noPorts_->hide();
    auto* outputRow = new QHBoxLayout;
    outputRow->addWidget(output_, 1);
    outputRow->addWidget(refresh_);
    auto* form = new QFormLayout(this);
    // The field is a row of two: the label names its list as the key's target.
    auto* outputLabel = new QLabel(QStringLiteral("&Output:"), this);
    outputLabel->setBuddy(output_);
    form->addRow(outputLabel, outputRow);
    form->addRow(noPorts_);
    form->addRow(QStringLiteral("R&eset:"), reset_);
    form->addRow(QStringLiteral("Se&ttle time:"), settle_);
    form->addRow(QStringLiteral("&Noise floor:"), floor_);
    form->addRow(QStringLiteral("&Quiet time:"), quiet_);
    connect(refresh_, &QPushButton::clicked, this, &MidiOutputSection::refresh);
    // A change of selection, by the user or by fillOutputs, runs followOutput again.
    connect(output_, &QComboBox::currentIndexChanged, this, &MidiOutputSection::followOutput);
}

void MidiOutputSection::fillOutputs(const QString& chosen) {
    // With no lister given, the list counts as empty: only the built-in item is offered, and the
    // no-port note shows.
    const QStringList present = listOutputs_ ? listOutputs_() : QStringList();
    output_->clear();
    output_->addItem(QStringLiteral("Built-in synthesizer"), kBuiltIn);
    for (const QString& name : present) {
        output_->addItem(name, name);
    }
    // Every possible choice gets an item, so the findData below always finds one. The built-in
    // word is the first item, and a present port has its own. Any other name is added with a mark:
    // a stored port that is absent now shows as its name with "(not there now)" but keeps the bare
    // name as data.
    if (chosen != kBuiltIn && !present.contains(chosen)) {
        // The port chosen before is not there now (its synth is off): it stays the choice until another is made.
        output_->addItem(QStringLiteral("%1 (not there now)").arg(chosen), chosen);
    }
    output_->setCurrentIndex(output_->findData(chosen));
    // Said with the time of the look, so that a Refresh that still finds none is seen to have looked.
    noPorts_->setText(QStringLiteral("No MIDI output port was found (looked at %1). A synth program (FluidSynth with "
                                     "-m alsa_seq, Munt), a2jmidid bridging ALSA ports to JACK, or a USB MIDI "
                                     "interface makes one appear; then Refresh.")
                          .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    noPorts_->setVisible(present.isEmpty());
    // Runs once more after the list is rebuilt, so the fields' enabled state matches the final
    // selection even when setCurrentIndex lands on the index already current and emits no signal.
    followOutput();
}

// The current item's data, not its text, is passed on, so a port marked as not there loses the
// mark on a refresh that finds it again.
void MidiOutputSection::refresh() { fillOutputs(output_->currentData().toString()); }

void MidiOutputSection::followOutput() {
    // A port's reset and settle time, noise floor and quiet time mean nothing for the built-in synthesizer.
    const bool port = output_->currentData().toString() != kBuiltIn;
    reset_->setEnabled(port);
    settle_->setEnabled(port);
    floor_->setEnabled(port);
    quiet_->setEnabled(port);
}

void MidiOutputSection::showSettings(const settings::Settings& settings) {
    // The fields are filled from the clamped copy of the port settings, not from the stored values
    // as they are.
    const midi::PortSettings port = settings.port.clamped();
    fillOutputs(QString::fromStdString(port.output));
    // The stored reset is looked up by its enum value among the items' data.
    reset_->setCurrentIndex(reset_->findData(int(port.reset)));
    settle_->setValue(port.settleMs);
    floor_->setValue(port.noiseFloorDb);
    quiet_->setValue(port.quietMs);
}

void MidiOutputSection::takeSettings(settings::Settings& settings) const {
    settings.port.output = output_->currentData().toString().toStdString();
    // Each item's data holds the int of a SynthReset, so the cast gets back the value the item was
    // added with.
    settings.port.reset = static_cast<midi::SynthReset>(reset_->currentData().toInt());
    settings.port.settleMs = settle_->value();
    settings.port.noiseFloorDb = floor_->value();
    settings.port.quietMs = quiet_->value();
}

}  // namespace sonabar
