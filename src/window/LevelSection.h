// The settings dialog's level section: the level every save gets (as played, a loudness target, a true peak).
#pragma once

#include "window/SettingsDialog.h"

class QComboBox;
class QDoubleSpinBox;

namespace sonabar {

class LevelSection : public SettingsSection {
    Q_OBJECT
public:
    explicit LevelSection(QWidget* parent);

    void showSettings(const settings::Settings& settings) override;
    void takeSettings(settings::Settings& settings) const override;

    QComboBox* mode() const { return mode_; }
    QDoubleSpinBox* target() const { return target_; }

private:
    void followMode();

    QComboBox* mode_;
    QDoubleSpinBox* target_;
};

}  // namespace sonabar
