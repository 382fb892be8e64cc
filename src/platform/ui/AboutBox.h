// The program's about box: title, credit text, icon, version and an OK button, shown modally.
#pragma once

#include <QIcon>
#include <QString>

class QWidget;

namespace sonabar {

// Shows the about box for the program `title` (its caption reads "About <title>") with `text` under the title, the
// program's version and `icon` at the left; returns when the user has closed it. Timers keep ticking meanwhile.
void showAboutBox(QWidget* parent, const QString& title, const QString& text, const QIcon& icon);

}  // namespace sonabar
