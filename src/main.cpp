// Starts Sonabar: the application and its one window, wired to the media service, dialogs, message boxes and clock.
#include <QApplication>
#include <memory>

#include "platform/mci/MediaControl.h"
#include "platform/ui/Clock.h"
#include "platform/ui/FileDialog.h"
#include "platform/ui/MessageBox.h"
#include "window/Rec.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonabar"));
    QApplication::setApplicationVersion(QStringLiteral(SONABAR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("sonabar"));

    // Boxes shown during start-up have no window to stand over yet.
    QWidget* boxParent = nullptr;
    sonabar::RecEnvironment environment{
        &sonabar::mci::sendString,
        [&boxParent](const QString& text) { sonabar::showMessageBox(boxParent, text); },
        std::make_shared<sonabar::QtFileDialog>(),
        &sonabar::currentDateTime,
        [] { QCoreApplication::processEvents(); },
    };
    sonabar::Rec window(std::move(environment));
    boxParent = &window;
    window.show();
    return QApplication::exec();
}
