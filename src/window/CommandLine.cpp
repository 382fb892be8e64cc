#include "window/CommandLine.h"

#include <sys/stat.h>

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <cstdio>

#include "text/FileNames.h"

namespace sonabar {

namespace {

constexpr int kUsageError = 2;

CommandLine failure(const QString& program, const QString& text) {
    return {CommandLine::Action::Fail, kUsageError,
            program + QStringLiteral(": ") + text + QStringLiteral("\nUsage: ") + program +
                QStringLiteral(" [options] [SONG]\nTry '") + program + QStringLiteral(" --help' for more information.\n"),
            QString()};
}

}  // namespace

CommandLine readCommandLine(const QStringList& arguments) {
    const QString program =
        arguments.isEmpty() ? QStringLiteral("sonabar") : QFileInfo(arguments.constFirst()).fileName();
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Records a MIDI song, or whatever the sound card plays, as a WAVE file.\n"
                       "With SONG, the window opens with that song chosen, ready to record."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // "-dash.mid" is one unknown option, not the letters d, a, s and h, which would ask for help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("SONG"), QStringLiteral("A MIDI song (.mid, .midi or .kar)."),
                                 QStringLiteral("[SONG]"));

    // Help and version win over anything else on the line, so that they work whatever else was typed.
    const bool parsed = parser.parse(arguments);
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Qt names the program by the running process, or not at all before the application exists.
        text.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")), QStringLiteral("Usage: ") + program);
        text += QStringLiteral(
            "\nThe environment variables SONABAR_SOUND_CARD and SONABAR_SOUNDFONT choose the "
            "sound card and the SoundFont; see the manual page sonabar(1).\n");
        return {CommandLine::Action::Print, 0, text, QString()};
    }
    if (parser.isSet(version)) {
        return {CommandLine::Action::Print, 0,
                program + QStringLiteral(" ") + QStringLiteral(SONABAR_VERSION) + QLatin1Char('\n'), QString()};
    }
    if (!parsed) {
        return failure(program, parser.errorText());
    }
    const QStringList songs = parser.positionalArguments();
    if (songs.isEmpty()) {
        return {};
    }
    if (songs.size() > 1) {
        return failure(program, QStringLiteral("one song at a time, not %1").arg(songs.size()));
    }
    const QString& given = songs.constFirst();
    // The song's name is kept byte for byte (see nameFromBytes), so that a file whose name is not UTF-8 opens too;
    // a file: URL's name is its percent-decoded bytes.
    QString path = given;
    if (given.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(given);
        if (url.isLocalFile()) {
            // A host makes it a network path, as QUrl::toLocalFile() reads it.
            const QString host = url.host();
            path = (host.isEmpty() ? QString() : QStringLiteral("//") + host) +
                   nameFromBytes(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
        }
    }
    struct stat entry {};
    if (stat(bytesOfName(path).constData(), &entry) != 0) {
        return failure(program, shownName(given) + QStringLiteral(": no such file"));
    }
    if (S_ISDIR(entry.st_mode)) {
        return failure(program, shownName(given) + QStringLiteral(": a folder, not a song"));
    }
    return {CommandLine::Action::Run, 0, QString(), absoluteName(path)};
}

QStringList argumentsOf(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(nameFromBytes(QByteArray(argv[i])));
    }
    return arguments;
}

QStringList withoutToolkitOptions(const QStringList& arguments) {
    // The options Qt's application takes for itself, with one dash or two; those of the first list take a value,
    // as the next argument or after "=".
    static const QStringList withValue = {
        QStringLiteral("platform"), QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),   QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("display"),       QStringLiteral("geometry"),
        QStringLiteral("session"),  QStringLiteral("style"),              QStringLiteral("stylesheet"),
        QStringLiteral("name"),     QStringLiteral("title"),              QStringLiteral("qmljsdebugger")};
    static const QStringList alone = {QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                      QStringLiteral("nograb"),  QStringLiteral("dograb"),
                                      QStringLiteral("sync"),    QStringLiteral("visual"),
                                      QStringLiteral("cmap"),    QStringLiteral("testability")};
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("--")) {
            kept.append(argument);
            if (argument == QLatin1String("--") && i > 0) {
                kept.append(arguments.mid(i + 1));
                break;
            }
            continue;
        }
        QString word = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype equals = word.indexOf(QLatin1Char('='));
        const bool valueAttached = equals >= 0;
        if (valueAttached) {
            word.truncate(equals);
        }
        if (withValue.contains(word)) {
            if (!valueAttached) {
                ++i;  // its value
            }
        } else if (!alone.contains(word) || valueAttached) {
            kept.append(argument);
        }
    }
    return kept;
}

int finish(const CommandLine& line) {
    const QByteArray text = line.text.toLocal8Bit();
    std::fputs(text.constData(), line.action == CommandLine::Action::Fail ? stderr : stdout);
    return line.exitCode;
}

}  // namespace sonabar
