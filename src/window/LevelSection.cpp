/*
 * Settings section for the level at which recordings are saved: a mode box and a loudness target
 * that is enabled only for the loudness mode. showSettings() fills both from the settings and then
 * sets whether the target can be changed; takeSettings() writes both back.
 */
#include "window/LevelSection.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>

namespace sonabar {

LevelSection::LevelSection(QWidget* parent) : SettingsSection(QStringLiteral("Level of saved recordings"), parent) {
    setObjectName(QStringLiteral("LevelSection"));
    mode_ = new QComboBox(this);
    mode_->setAccessibleName(QStringLiteral("Level"));
    // Each item carries its enum value as data, so findData() and currentData() map modes without
    // depending on the items' order.
    mode_->addItem(QStringLiteral("As played"), int(sound::LevelMode::AsPlayed));
    mode_->addItem(QStringLiteral("Loudness target"), int(sound::LevelMode::Loudness));
    mode_->addItem(QStringLiteral("Peak at -1 dBTP"), int(sound::LevelMode::Peak));
    mode_->setToolTip(QStringLiteral(
        "As played: the samples as the song played them; beyond full scale they are clipped, and the save says how "
        "many.\nLoudness target: one gain over the whole recording to the loudness below, but never above -1 dBTP "
        "true peak; the music's dynamics stay.\nPeak: one gain that puts the true peak at -1 dBTP."));
    target_ = new QDoubleSpinBox(this);
    target_->setAccessibleName(QStringLiteral("Loudness target"));
    // Values outside this range are clamped by the spin box, both when shown and when typed.
    target_->setRange(sound::kMinTargetLufs, sound::kMaxTargetLufs);
    target_->setDecimals(1);
    target_->setSingleStep(0.5);
    target_->setSuffix(QStringLiteral(" LUFS"));
    target_->setToolTip(QStringLiteral("Integrated loudness (EBU R128); music players and streaming services play "
                                       "at about -14 to -16 LUFS"));
    auto* note = new QLabel(QStringLiteral("Applies when a recording is saved; the save says the loudness and true "
                                           "peak it wrote. FLAC, Ogg, Opus and MP3 files also get ReplayGain tags."),
                            this);
    note->setWordWrap(true);
    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("&Level:"), mode_);
    form->addRow(QStringLiteral("&Target:"), target_);
    form->addRow(note);
    // The connection comes after the items are added, so filling the box calls nothing.
    connect(mode_, &QComboBox::currentIndexChanged, this, &LevelSection::followMode);
}

void LevelSection::followMode() {
    target_->setEnabled(mode_->currentData().toInt() == int(sound::LevelMode::Loudness));
}

void LevelSection::showSettings(const settings::Settings& settings) {
    // A mode not in the list gives index -1 and leaves the box blank.
    mode_->setCurrentIndex(mode_->findData(int(settings.level.mode)));
    target_->setValue(settings.level.targetLufs);
    // Called directly because setCurrentIndex() to the index already shown emits no change signal.
    followMode();
}

void LevelSection::takeSettings(settings::Settings& settings) const {
    settings.level.mode = static_cast<sound::LevelMode>(mode_->currentData().toInt());
    // The value is the spin box's own, already clamped to the range and rounded to one decimal.
    settings.level.targetLufs = target_->value();
}

}  // namespace sonabar
