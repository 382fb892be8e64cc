// The settings dialog's section for where songs play: the built-in synthesizer or a MIDI output port (a list of the
// ports present, refreshed on request), the reset and settle time a port's synth gets before each song, and the noise
// floor and quiet time that end a recording through it.
#pragma once

#include <QStringList>
#include <functional>

#include "window/SettingsDialog.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace sonabar {

class MidiOutputSection : public SettingsSection {
    Q_OBJECT
public:
    // `listOutputs` answers the ports present now, one name each, as the service lists them.
    MidiOutputSection(std::function<QStringList()> listOutputs, QWidget* parent);

    void showSettings(const settings::Settings& settings) override;
    void takeSettings(settings::Settings& settings) const override;

    // Lists the ports again; the choice stays (a chosen port that went away is kept and marked).
    void refresh();

    QComboBox* output() const { return output_; }
    QComboBox* reset() const { return reset_; }
    QSpinBox* settle() const { return settle_; }
    QDoubleSpinBox* noiseFloor() const { return floor_; }
    QSpinBox* quietTime() const { return quiet_; }
    QPushButton* refreshButton() const { return refresh_; }
    // Says that no port was found and what makes one appear; hidden while there are ports.
    QLabel* noPortsNote() const { return noPorts_; }

private:
    void fillOutputs(const QString& chosen);
    void followOutput();

    std::function<QStringList()> listOutputs_;
    QComboBox* output_;
    QPushButton* refresh_;
    QComboBox* reset_;
    QSpinBox* settle_;
    QDoubleSpinBox* floor_;
    QSpinBox* quiet_;
    QLabel* noPorts_;
};

}  // namespace sonabar
