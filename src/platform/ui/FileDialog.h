// The window's file dialog component: settings and a file name that it keeps from one use to the next.
#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "text/Flag.h"

class QWidget;

class QWidget;

namespace sonabar {

// Option bits of the dialog. Only kOverwritePrompt changes what it does: a save asks before taking an existing name.
inline constexpr std::int32_t kOverwritePrompt = 2;
inline constexpr std::int32_t kExtensionDifferent = 1024;

// Raised by ShowOpen and ShowSave when the user cancels while CancelError is set.
class DialogCancelled : public std::runtime_error {
public:
    DialogCancelled() : std::runtime_error("file dialog cancelled") {}
};

// One filter of the dialog: "Midi file (*.mid*)|*.mid" shows "Midi file (*.mid*)" and lists the names matching "*.mid".
struct FileFilter {
    QString description;
    QString pattern;
};
// The first filter of the dialog's Filter.
FileFilter splitFilter(const QString& filter);
// Every filter of the dialog's Filter, which may hold several, each a description and its pattern:
// "WAV file (*.wav)|*.wav|FLAC file (*.flac)|*.flac". The user picks one in the dialog; the first is chosen at first.
QList<FileFilter> splitFilters(const QString& filter);

// True when `name` matches the wildcard `pattern` ("*" and "?"), or one of several separated by ";", whatever the
// case of either.
bool matchesPattern(const QString& name, const QString& pattern);

class FileDialog {
public:
    virtual ~FileDialog() = default;

    Flag CancelError = kFalse;
    QString Filter;
    std::int32_t Flags = 0;
    // Before a dialog: the name offered in its name field. Afterwards: the full path chosen.
    QString FileName;
    // The folder the dialog starts in when FileName names none; "" leaves it to the toolkit.
    QString InitDir;

    void ShowOpen(QWidget* parent);
    void ShowSave(QWidget* parent);

protected:
    enum class Kind { Open, Save };
    // Shows the dialog with the current settings; the chosen path, or nothing when the user cancels.
    virtual std::optional<QString> ask(QWidget* parent, Kind kind) = 0;

private:
    void show(QWidget* parent, Kind kind);
};

// Makes `dialog` no larger than `available` less room for the window frame, and centres it there, so that all its
// buttons are on the screen also when large letters (a scale factor of 2) make its natural size taller than it.
void fitIntoScreen(QWidget& dialog, const QRect& available);

// The desktop's dialog, built on QFileDialog.
class QtFileDialog final : public FileDialog {
protected:
    std::optional<QString> ask(QWidget* parent, Kind kind) override;
};

}  // namespace sonabar
