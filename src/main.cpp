// Starts Sonabar: the application and its one window.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonabar"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Sonabar"));
    window.show();
    return QApplication::exec();
}
