#include "platform/ui/ProgramLauncher.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace sonabar {

namespace {

QString findOn(const QStringList& folders, const QString& name) {
    return folders.isEmpty() ? QString() : QStandardPaths::findExecutable(name, folders);
}

std::optional<LaunchCommand> volumeControl(const QStringList& folders) {
    for (const char* name : {"pavucontrol", "pwvucontrol"}) {
        const QString program = findOn(folders, QString::fromLatin1(name));
        if (!program.isEmpty()) {
            return LaunchCommand{program, {}};
        }
    }
    const QString settings = findOn(folders, QStringLiteral("gnome-control-center"));
    if (!settings.isEmpty()) {
        return LaunchCommand{settings, {QStringLiteral("sound")}};
    }
    const QString terminal = findOn(folders, QStringLiteral("x-terminal-emulator"));
    const QString mixer = findOn(folders, QStringLiteral("alsamixer"));
    if (!terminal.isEmpty() && !mixer.isEmpty()) {
        return LaunchCommand{terminal, {QStringLiteral("-e"), mixer}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<LaunchCommand> resolveProgram(const QString& file, const QString& parameters, const QString& searchPath) {
    const QStringList folders = searchPath.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    if (file.compare(QStringLiteral("SndVol32.exe"), Qt::CaseInsensitive) == 0 ||
        file.compare(QStringLiteral("SndVol32"), Qt::CaseInsensitive) == 0) {
        return volumeControl(folders);
    }
    // A name with a folder is taken as it is; a bare name is searched for like the shell does.
    const QString program =
        file.contains(QLatin1Char('/')) ? (QFileInfo(file).isExecutable() ? file : QString()) : findOn(folders, file);
    if (file.isEmpty() || program.isEmpty()) {
        return std::nullopt;
    }
    return LaunchCommand{program, QProcess::splitCommand(parameters)};
}

void shellExecute(QWidget* /*parent*/, const QString& verb, const QString& file, const QString& parameters,
                  const QString& workingFolder, int /*showCommand*/) {
    if (!verb.isEmpty() && verb.compare(QStringLiteral("Open"), Qt::CaseInsensitive) != 0) {
        return;
    }
    const std::optional<LaunchCommand> command = resolveProgram(file, parameters, qEnvironmentVariable("PATH"));
    if (command) {
        QProcess::startDetached(command->program, command->arguments, workingFolder);
    }
}

}  // namespace sonabar
