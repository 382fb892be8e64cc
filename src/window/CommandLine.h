// The program's command line: a song to start with, help and version.
#pragma once

#include <QString>
#include <QStringList>

namespace sonabar {

struct CommandLine {
    enum class Action {
        Run,    // open the window, with `song` chosen when it is not ""
        Print,  // print `text` on standard output and end with `exitCode` (help, version)
        Fail,   // print `text` on standard error and end with `exitCode`
    };
    Action action = Action::Run;
    int exitCode = 0;
    QString text;
    // The song's full path.
    QString song;
};

// Reads the program's `arguments` (the program's own name first). A song is a file's path, or a file URL, as a
// file manager hands it over; a relative path is taken from the current folder.
CommandLine readCommandLine(const QStringList& arguments);

// The arguments of main() as texts, each decoded as a file name is.
QStringList argumentsOf(int argc, char* argv[]);

// `arguments` without the options Qt's application takes for itself (-platform NAME, -style=NAME, -reverse and the
// like), so that the rest can be read before the application, which needs a display, exists.
QStringList withoutToolkitOptions(const QStringList& arguments);

// Prints what `line` has to say where it belongs and gives the exit code.
int finish(const CommandLine& line);

}  // namespace sonabar
