// The settings dialog's section for songs that loop: how often the loop plays, the fade after it, which marks count
// and whether saved recordings hold the loop.
#pragma once

#include "window/SettingsDialog.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;

namespace sonabar {

class LoopSection : public SettingsSection {
    Q_OBJECT
public:
    explicit LoopSection(QWidget* parent);

    void showSettings(const settings::Settings& settings) override;
    void takeSettings(settings::Settings& settings) const override;

    QSpinBox* loops() const { return loops_; }
    QDoubleSpinBox* fade() const { return fade_; }
    QDoubleSpinBox* fadeDelay() const { return fadeDelay_; }
    QComboBox* format() const { return format_; }
    QCheckBox* writePoints() const { return writePoints_; }

private:
    void followLoops();

    QSpinBox* loops_;
    QDoubleSpinBox* fade_;
    QDoubleSpinBox* fadeDelay_;
    QComboBox* format_;
    QCheckBox* writePoints_;
};

}  // namespace sonabar
