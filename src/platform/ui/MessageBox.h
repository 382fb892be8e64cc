// Message boxes of the window: caption "Sonabar", an OK button only, no icon, modal.
#pragma once

#include <QString>

class QWidget;

namespace sonabar {

// Shows `text` in a modal box with the caption "Sonabar" and an OK button only; returns when it is closed.
// Timers keep ticking while it is open.
void showMessageBox(QWidget* parent, const QString& text);

}  // namespace sonabar
