// Starts Sonabar's window exactly as the program does and reports when it is first shown.
#include <QApplication>
#include <memory>

#include "FirstPaint.h"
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
    sonabar::bench::FirstPaint firstPaint;
    window.installEventFilter(&firstPaint);
    window.show();
    return QApplication::exec();
}
