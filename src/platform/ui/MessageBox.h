// Message boxes of the window: caption "Sonabar", an OK button only, no icon, modal.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace sonabar {

// Where the window's messages go: a real box in the program, a recorder in tests.
using MessageSink = std::function<void(const QString& text)>;

// Shows `text` in a modal box with the caption "Sonabar" and an OK button only; returns when it is closed.
// Timers keep ticking while it is open.
void showMessageBox(QWidget* parent, const QString& text);

}  // namespace sonabar
