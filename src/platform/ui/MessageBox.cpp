#include "platform/ui/MessageBox.h"

#include <QMessageBox>

namespace sonabar {

void showMessageBox(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Sonabar"), text, QMessageBox::Ok, parent);
    useDialogFrame(box);
    // exec() runs its own event loop, so the window's timers keep ticking while the box is open.
    box.exec();
}

void useDialogFrame(QWidget& dialog) {
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint);
}

}  // namespace sonabar
