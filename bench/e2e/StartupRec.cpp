// Starts Sonabar's window exactly as the program does and reports when it is first shown.
#include <QApplication>

#include "FirstPaint.h"
#include "window/MainWindow.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    sonabar::setUpApplication();
    const std::unique_ptr<sonabar::Rec> window = sonabar::makeMainWindow();
    sonabar::bench::FirstPaint firstPaint;
    window->installEventFilter(&firstPaint);
    window->show();
    return QApplication::exec();
}
