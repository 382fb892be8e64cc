#include "window/MainWindow.h"

#include <QApplication>
#include <QPointer>

#include "platform/mci/MediaControl.h"
#include "platform/ui/Clock.h"
#include "platform/ui/FileDialog.h"
#include "platform/ui/MessageBox.h"

namespace sonabar {

void setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("Sonabar"));
    QApplication::setApplicationVersion(QStringLiteral(SONABAR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("sonabar"));
}

std::unique_ptr<Rec> makeMainWindow() {
    // Boxes shown during start-up have no window to stand over yet.
    auto boxParent = std::make_shared<QPointer<QWidget>>();
    RecEnvironment environment{
        &mci::sendString,
        [boxParent](const QString& text) { showMessageBox(boxParent->data(), text); },
        std::make_shared<QtFileDialog>(),
        &currentDateTime,
        [] { QCoreApplication::processEvents(); },
        [](std::int32_t code) { return QString::fromStdString(mci::errorText(code)); },
    };
    auto window = std::make_unique<Rec>(std::move(environment));
    *boxParent = window.get();
    return window;
}

}  // namespace sonabar
