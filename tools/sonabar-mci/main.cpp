// sonabar-mci: the media control service's command shell; runs commands from its arguments or standard input.
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/mci/CommandShell.h"
#include "platform/mci/MediaService.h"
#include "settings/Settings.h"

namespace {

constexpr int kUsageError = 2;

void print(const QString& text, std::FILE* stream) { std::fputs(text.toLocal8Bit().constData(), stream); }

}  // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    const QString program = QFileInfo(arguments.constFirst()).fileName();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends each COMMAND to Sonabar's media control service, or, without one, each line of standard input\n"
        "(blank lines and lines that start with # are skipped), and prints each reply on a line of its own.\n"
        "Failures go to standard error as \"error CODE: TEXT\". \"sleep MS\" waits MS milliseconds.\n"
        "The exit status is 0 when every command succeeded, 1 when one failed, 2 for a wrong option.\n"
        "What a recording without a song takes in: \"info c inputs\" lists the choices, 'set c input \"NAME\"'\n"
        "chooses default, output:NAME, source:NAME or program:NAME; \"status c meter\" reads the recording's meter.\n"
        "Songs on a MIDI synth: \"info m outputs\" lists the ALSA sequencer's and JACK's MIDI ports, 'set m output\n"
        "\"PORT\"' plays the next song there (\"built-in\": Sonabar's own synthesizer), 'set m reset gs settle 300'.\n"
        "\"set c level as played\", \"set c level loudness -16\" or \"set c level peak\" chooses the level \"save\"\n"
        "brings the recording to (the settings file's, unless set); the save's reply says what it wrote.\n"
        "Example:\n"
        "  sonabar-mci \"open new type waveaudio alias c\" \"record c to 2000 wait\" \"save c take.wav\""));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // "-verbose" is one unknown option, not the letters v, e, r, b, o, s and e, which would ask for the version.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("A command text, such as \"close all\"."),
                                 QStringLiteral("[COMMAND...]"));
    // Options come first; from the first command on, every argument is a command (and "--" ends the options too).
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);

    const bool parsed = parser.parse(arguments);
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Qt names the program by the running process, or not at all before the application exists.
        text.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")), QStringLiteral("Usage: ") + program);
        print(text, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        print(program + QStringLiteral(" ") + QStringLiteral(SONABAR_VERSION) + QLatin1Char('\n'), stdout);
        return 0;
    }
    if (!parsed) {
        print(program + QStringLiteral(": ") + parser.errorText() + QStringLiteral("\nTry '") + program +
                  QStringLiteral(" --help' for more information.\n"),
              stderr);
        return kUsageError;
    }

    // A value of the settings file that cannot be used is said once, before any reply, with what is used instead.
    std::vector<std::string> settingWarnings;
    const sonabar::settings::Settings chosen = sonabar::settings::load(&settingWarnings);
    for (const std::string& warning : settingWarnings) {
        print(program + QStringLiteral(": ") + QString::fromStdString(warning) + QLatin1Char('\n'), stderr);
    }
    // The service takes the settings as they were read here, for every command of this run.
    sonabar::mci::MediaService::useProcessSettings({chosen, sonabar::settings::soundFontSetting()});

    // The commands are the last arguments, taken as the bytes they came as, so that any file name goes through.
    const auto count = static_cast<int>(parser.positionalArguments().size());
    const std::vector<std::string> commands(argv + (argc - count), argv + argc);
    return sonabar::mci::runShell(commands, std::cin, std::cout, std::cerr, sonabar::mci::processSender());
}
