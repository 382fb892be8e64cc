// What a recording without a song takes in: the source label's list of sources with their live levels, and the
// level meter of the recording under way.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QListWidget;
class QPushButton;
class QTimer;

namespace sonabar {

// A source as the user reads it: "Default output", "Output: NAME", "Input: NAME", "Program: NAME", with the name
// the sound server describes the device by in place of its own name when `description` is given ("Output:
// Headphones"; "Default output (Built-in Audio Analog Stereo)").
QString inputCaption(const QString& input, const QString& description = {});

// The sources on offer and their descriptions, from the reply of "info capture descriptions" (a source, a tab and
// its description on each line).
struct DescribedInputs {
    QStringList inputs;
    QStringList descriptions;
};
DescribedInputs readDescribedInputs(const QString& reply);

// Each source's caption; where two read the same, each is told by the server's own name after it.
QStringList inputCaptions(const QStringList& inputs, const QStringList& descriptions);

// What `status capture meter` answers: peak and RMS per channel in dBFS, and whether the clip mark holds.
struct MeterReading {
    std::array<double, 2> peakDb{};
    std::array<double, 2> rmsDb{};
    bool clipped = false;
};
std::optional<MeterReading> readMeterText(const QString& text);

// Two bars, left over right: the RMS level filled, the peak as a line, on a scale from -60 to 0 dBFS, and a red
// clip mark at the right end while the reading says the sound reached full scale. Its accessible value tells the
// peaks in words, for a screen reader.
class LevelBars : public QWidget {
    Q_OBJECT
public:
    explicit LevelBars(QWidget* parent);
    void setReading(const MeterReading& reading);
    void clearReading();
    const std::optional<MeterReading>& reading() const { return reading_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<MeterReading> reading_;
};

// The list of sources the sound card offers, each with its live level, the current choice selected. `ask` sends a
// query and gives its reply ("" when it failed).
class SourcePicker : public QDialog {
    Q_OBJECT
public:
    // `captions` are what the list shows of each of `inputs`; the service's own words are in each row's tooltip.
    SourcePicker(const QStringList& inputs, const QStringList& captions, const QString& current,
                 std::function<QString(const QString&)> ask, QWidget* parent);
    // The source chosen; empty when the list was left without a choice.
    QString chosen() const { return chosen_; }
    QListWidget* list() const { return list_; }
    QPushButton* chooseButton() const { return choose_; }
    // Reads the live levels once more (the dialog's timer does so ten times a second).
    void refreshLevels();

private:
    QStringList inputs_;
    std::function<QString(const QString&)> ask_;
    QListWidget* list_ = nullptr;
    std::vector<LevelBars*> bars_;
    QTimer* timer_ = nullptr;
    QString chosen_;
    QPushButton* choose_ = nullptr;
};

}  // namespace sonabar
