/*
 * Builds the loop controls, fills them from a Settings value in showSettings and writes them back
 * in takeSettings. followLoops enables the two fade fields only while more than one loop plays; it
 * runs on each change of the loop count and after each fill.
 */
#include "window/LoopSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSpinBox>

namespace sonabar {

LoopSection::LoopSection(QWidget* parent) : SettingsSection(QStringLiteral("Songs that loop"), parent) {
    setObjectName(QStringLiteral("LoopSection"));
    using L = midi::LoopLimits;
    loops_ = new QSpinBox(this);
    loops_->setAccessibleName(QStringLiteral("Loops"));
    // The count stays within the limits the loop code sets; QSpinBox clamps a setValue outside
    // them to the nearest end.
    loops_->setRange(L::kCountMin, L::kCountMax);
    loops_->setSuffix(QStringLiteral(" times"));
    loops_->setToolTip(
        QStringLiteral("How often a song that marks a loop (game music: an intro, then a section over "
                       "and over) plays its loop; 1 plays the song once, as the file is"));
    fade_ = new QDoubleSpinBox(this);
    fade_->setAccessibleName(QStringLiteral("Fade"));
    fade_->setRange(0.0, L::kSecondsMax);
    fade_->setDecimals(1);
    fade_->setSuffix(QStringLiteral(" s"));
    fade_->setToolTip(
        QStringLiteral("The fade-out after the loops, while the loop goes on; with 0 (and no delay) "
                       "the song goes on to its own end"));
    fadeDelay_ = new QDoubleSpinBox(this);
    fadeDelay_->setAccessibleName(QStringLiteral("Fade delay"));
    fadeDelay_->setRange(0.0, L::kSecondsMax);
    fadeDelay_->setDecimals(1);
    fadeDelay_->setSuffix(QStringLiteral(" s"));
    fadeDelay_->setToolTip(QStringLiteral("How long the loop goes on before the fade begins"));
    format_ = new QComboBox(this);
    format_->setAccessibleName(QStringLiteral("Loop marks"));
    // Each entry pairs the word the settings store for a loop choice, kept as the item's data,
    // with the text the list shows. showSettings finds an item by that word, and takeSettings
    // reads it back.
    const std::pair<const char*, const char*> formats[] = {
        {"auto", "Any kind"},
        {"cc111", "Controller 111 (RPG Maker)"},
        {"cc110", "Controllers 110 and 111 (Descent)"},
        {"xmi", "Controllers 116 and 117 (XMI)"},
        {"emidi", "Controllers 116 to 119 (EMIDI)"},
        {"marker", "loopStart and loopEnd markers"},
        {"none", "None: play every song once"},
    };
    for (const auto& [word, text] : formats) {
        format_->addItem(QString::fromUtf8(text), QString::fromLatin1(word));
    }
    format_->setToolTip(QStringLiteral("Which marks make a loop; some songs use controller 111 for something else"));
    writePoints_ = new QCheckBox(QStringLiteral("Saved recordings hold one pass of the loop"), this);
    writePoints_->setToolTip(
        QStringLiteral("A WAVE file's sampler chunk, LOOPSTART and LOOPLENGTH in FLAC, Ogg and "
                       "Opus files: players and game engines can loop the file"));
    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Loo&p:"), loops_);
    form->addRow(QStringLiteral("&Fade:"), fade_);
    form->addRow(QStringLiteral("Fade &delay:"), fadeDelay_);
    form->addRow(QStringLiteral("Loop &marks:"), format_);
    form->addRow(writePoints_);
    connect(loops_, &QSpinBox::valueChanged, this, &LoopSection::followLoops);
}

void LoopSection::followLoops() {
    // One pass plays the song as the file is: there is no fade.
    fade_->setEnabled(loops_->value() > 1);
    fadeDelay_->setEnabled(loops_->value() > 1);
}

void LoopSection::showSettings(const settings::Settings& settings) {
    loops_->setValue(settings.loop.count);
    fade_->setValue(settings.loop.fadeSeconds);
    fadeDelay_->setValue(settings.loop.fadeDelaySeconds);
    // The stored choice is turned into its word and looked up among the items' data; a word no
    // item holds leaves the list with no current item.
    format_->setCurrentIndex(format_->findData(QString::fromStdString(midi::loopChoiceWord(settings.loop.choice))));
    writePoints_->setChecked(settings.writeLoopPoints);
    // setValue emits valueChanged only when the count differs from the one shown, so the fields'
    // state is set here as well, for when the shown count already equals the stored one.
    followLoops();
}

void LoopSection::takeSettings(settings::Settings& settings) const {
    settings.loop.count = loops_->value();
    // The seconds pass through float, so the stored double is the float nearest the shown value:
    // 0.1 is kept as 0.100000001490116.
    settings.loop.fadeSeconds = double(float(fade_->value()));
    settings.loop.fadeDelaySeconds = double(float(fadeDelay_->value()));
    // When the selected item's word yields no choice, the settings keep the choice they already
    // had.
    if (auto choice = midi::loopChoiceFromWord(format_->currentData().toString().toStdString())) {
        settings.loop.choice = *choice;
    }
    settings.writeLoopPoints = writePoints_->isChecked();
}

}  // namespace sonabar
