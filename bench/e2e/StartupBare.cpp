// The anchor of the start-up benchmark: an empty Qt window of Sonabar's size, reported when it is first shown.
#include <QApplication>
#include <QWidget>

#include "FirstPaint.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(497, 297);
    sonabar::bench::FirstPaint firstPaint;
    window.installEventFilter(&firstPaint);
    window.show();
    return QApplication::exec();
}
