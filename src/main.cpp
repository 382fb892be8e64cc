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
    // Qt has taken its own options (-platform, -style and the like) off the line by now; the rest must be ours. They
    // are read from argv again, which Qt has shortened, as QApplication::arguments() loses bytes that are not UTF-8.
    const sonabar::CommandLine line = sonabar::readCommandLine(sonabar::argumentsOf(argc, argv));
    if (line.action != sonabar::CommandLine::Action::Run) {
        return sonabar::finish(line);
    }
    // A logout, a closed terminal or Ctrl+C ends the window as its Exit button does; one that comes while the window
    // starts (its offer of kept recordings waits for the user) ends the start first, everything kept.
    std::unique_ptr<sonabar::Rec> window;
    bool ended = false;
    sonabar::endOnSignals([&window, &ended] {
        if (window) {
            window->ExitMe_Click();
        } else {
            ended = true;
            sonabar::endStartUp();
        }
    });
    window = sonabar::makeMainWindow();
    if (ended) {
        window->ExitMe_Click();
        return 0;
    }
    if (!line.song.isEmpty()) {
        window->chooseSong(line.song);
    }
    window->show();
    return QApplication::exec();
}
