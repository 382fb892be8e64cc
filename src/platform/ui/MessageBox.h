// Message boxes of the window: caption "Sonabar", an OK button only, no icon, modal; and the frame every dialog has.
#pragma once

#include <QString>

class QWidget;

namespace sonabar {

// Shows `text` in a modal box with the caption "Sonabar" and an OK button only; returns when it is closed.
// Timers keep ticking while it is open.
void showMessageBox(QWidget* parent, const QString& text);

// Gives a dialog a title bar with a close box and nothing else: a box or dialog is neither minimised nor maximised
// (window managers add those buttons to a dialog unless told).
void useDialogFrame(QWidget& dialog);

}  // namespace sonabar
