/*
 * Turns a program name and a parameter text into a program path and arguments found on a search
 * path, and starts the program without waiting. resolveProgram sends the volume-control names to
 * volumeControl, which picks the first installed desktop mixer, and looks up any other name
 * through findOn. shellExecute passes it the process's PATH and starts the result detached.
 */
#include "platform/ui/ProgramLauncher.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace sonabar {

namespace {

// QStandardPaths::findExecutable searches the system PATH when it gets no folders, so an empty
// search path has to find nothing here instead.
QString findOn(const QStringList& folders, const QString& name) {
    return folders.isEmpty() ? QString() : QStandardPaths::findExecutable(name, folders);
}

std::optional<LaunchCommand> volumeControl(const QStringList& folders) {
    // The mixers desktops ship, the dedicated ones first, then the desktops' own sound settings.
    const struct {
        const char* program;
        QStringList arguments;
    } mixers[] = {
        {"pavucontrol", {}},
        {"pavucontrol-qt", {}},
        {"pwvucontrol", {}},
        {"kcmshell6", {QStringLiteral("kcm_pulseaudio")}},
        {"kcmshell5", {QStringLiteral("kcm_pulseaudio")}},
        {"gnome-control-center", {QStringLiteral("sound")}},
        {"mate-volume-control", {}},
    };
    for (const auto& mixer : mixers) {
        const QString program = findOn(folders, QString::fromLatin1(mixer.program));
        if (!program.isEmpty()) {
            return LaunchCommand{program, mixer.arguments};
        }
    }
    // alsamixer needs a terminal, so it is offered only when both x-terminal-emulator and
    // alsamixer are found; the terminal gets "-e" and the mixer's path.
    const QString terminal = findOn(folders, QStringLiteral("x-terminal-emulator"));
    const QString mixer = findOn(folders, QStringLiteral("alsamixer"));
    if (!terminal.isEmpty() && !mixer.isEmpty()) {
        return LaunchCommand{terminal, {QStringLiteral("-e"), mixer}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<LaunchCommand> resolveProgram(const QString& file, const QString& parameters, const QString& searchPath) {
    // Empty entries are dropped: "/usr/bin::/bin" gives two folders, not a third empty one.
    const QStringList folders = searchPath.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    if (file.compare(QStringLiteral("SndVol32.exe"), Qt::CaseInsensitive) == 0 ||
        file.compare(QStringLiteral("SndVol32"), Qt::CaseInsensitive) == 0) {
        return volumeControl(folders);
    }
    // A name with a folder is taken as it is; a bare name is searched for like the shell does.
    const QString program =
        file.contains(QLatin1Char('/')) ? (QFileInfo(file).isExecutable() ? file : QString()) : findOn(folders, file);
    // An empty file name starts nothing, whatever findOn returned for it.
    if (file.isEmpty() || program.isEmpty()) {
        return std::nullopt;
    }
    // The parameter text is split with QProcess's quoting rules: 'a "b c"' gives the two arguments
    // a and b c.
    return LaunchCommand{program, QProcess::splitCommand(parameters)};
}

bool shellExecute(QWidget* /*parent*/, const QString& verb, const QString& file, const QString& parameters,
                  const QString& workingFolder, int /*showCommand*/) {
    // Only the verb Open, in any case, or no verb at all is handled; any other verb returns false
    // before any search.
    if (!verb.isEmpty() && verb.compare(QStringLiteral("Open"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const std::optional<LaunchCommand> command = resolveProgram(file, parameters, qEnvironmentVariable("PATH"));
    return command && QProcess::startDetached(command->program, command->arguments, workingFolder);
}

QString noVolumeControlText() {
    return QStringLiteral(
        "No volume control program is installed.\r\n"
        "Install one with the system's package manager, for example PulseAudio Volume Control:\r\n"
        "    sudo apt install pavucontrol\r\n"
        "pavucontrol-qt, pwvucontrol and the sound settings of KDE (kcmshell6) or GNOME (gnome-control-center) "
        "work as well.");
}

}  // namespace sonabar
