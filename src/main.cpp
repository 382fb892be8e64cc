// Starts Sonabar: reads the command line, then makes the application and its one window.
#include <QApplication>

#include "platform/ui/EndSignals.h"
#include "window/CommandLine.h"
#include "window/MainWindow.h"

int main(int argc, char* argv[]) {
    // Help, version and a mistake on the command line are answered before Qt looks for a display (without one it
    // cannot make its application) and before the window opens a sound card.
    const sonabar::CommandLine asked =
        sonabar::readCommandLine(sonabar::withoutToolkitOptions(sonabar::argumentsOf(argc, argv)));
    if (asked.action != sonabar::CommandLine::Action::Run) {
        return sonabar::finish(asked);
    }
    QApplication app(argc, argv);
    sonabar::setUpApplication();
    // Qt has taken its own options (-platform, -style and the like) off the line by now; the rest must be ours.
    const sonabar::CommandLine line = sonabar::readCommandLine(QApplication::arguments());
    if (line.action != sonabar::CommandLine::Action::Run) {
        return sonabar::finish(line);
    }
    const std::unique_ptr<sonabar::Rec> window = sonabar::makeMainWindow();
    if (!line.song.isEmpty()) {
        window->chooseSong(line.song);
    }
    // A logout, a closed terminal or Ctrl+C ends the window as its Exit button does.
    sonabar::endOnSignals([&window] { window->ExitMe_Click(); });
    window->show();
    return QApplication::exec();
}
