// Starts another program on the desktop, the way the platform's shell starts one by name.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace sonabar {

// A program found on the search path and the arguments to start it with.
struct LaunchCommand {
    QString program;  // absolute path
    QStringList arguments;
};

// What `file` with `parameters` starts, looked up in `searchPath` (folders joined by ':', like PATH). The platform's
// volume control "SndVol32.exe" stands for the desktop's: the first installed of pavucontrol, pavucontrol-qt,
// pwvucontrol, KDE's sound settings (kcmshell6 or kcmshell5 kcm_pulseaudio), GNOME's (gnome-control-center sound),
// mate-volume-control, and alsamixer in x-terminal-emulator. Any other name is looked up as it is. Nothing found
// gives no command.
std::optional<LaunchCommand> resolveProgram(const QString& file, const QString& parameters, const QString& searchPath);

// Opens `file` (verb "Open", or empty) with `parameters` in `workingFolder`, searching the PATH, and returns at once:
// the program runs on its own. Returns whether it started; a program that is not installed, or another verb, starts
// nothing. The show command is the desktop's business on Linux and is not used.
bool shellExecute(QWidget* parent, const QString& verb, const QString& file, const QString& parameters,
                  const QString& workingFolder, int showCommand);

// What to tell a user who asked for the volume control on a machine without one: which package to install.
QString noVolumeControlText();

}  // namespace sonabar
