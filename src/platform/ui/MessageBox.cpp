#include "platform/ui/MessageBox.h"

#include <QMessageBox>

namespace sonabar {

void showMessageBox(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Sonabar"), text, QMessageBox::Ok, parent);
    // exec() runs its own event loop, so the window's timers keep ticking while the box is open.
    box.exec();
}

}  // namespace sonabar
