// Starts Sonabar: the application and its one window.
#include <QApplication>

#include "window/MainWindow.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    sonabar::setUpApplication();
    const std::unique_ptr<sonabar::Rec> window = sonabar::makeMainWindow();
    window->show();
    return QApplication::exec();
}
