// sonabar-render: renders MIDI songs to WAVE, FLAC, Ogg Vorbis, Opus or MP3 files, as fast as the processor allows.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Leftovers.h"
#include "RenderBatch.h"
#include "RenderJob.h"
#include "SongList.h"
#include "platform/mci/Device.h"
#include "platform/midi/MidiOutput.h"
#include "platform/midi/SongLoop.h"
#include "platform/midi/SongPlayer.h"
#include "platform/midi/SoundFont.h"
#include "platform/midi/SynthSettings.h"
#include "platform/sound/Loudness.h"
#include "platform/sound/SpoolDetails.h"
#include "platform/sound/ReplayGain.h"
#include "platform/sound/SoundCards.h"
#include "platform/sound/CaptureSaver.h"
#include "settings/Settings.h"

namespace {

namespace fs = std::filesystem;
using namespace sonabar;

// The exit status for a wrong option or value, which the help text promises as 2; it is also
// returned when a SoundFont named with -s cannot be loaded.
constexpr int kUsageError = 2;

// A printf format filled at the --help case: the program name, the processor count, the settings
// file's path, then the program name three more times for the examples. A literal percent sign
// added to this text would have to be written twice.
const char* const kUsage =
    "Usage: %s [OPTION]... SONG|FOLDER...\n"
    "Renders MIDI songs to audio files many times faster than real time, through the same player, mix and capture\n"
    "that record a song in Sonabar's window, each ending where its sound has ended. Folders are searched, with their\n"
    "sub-folders, for .mid, .midi and .kar songs. Each output is named after its song, beside it or in the output\n"
    "folder (keeping the sub-folders a song was found in), and is written whole before it takes its name.\n"
    "\n"
    "Options:\n"
    "  -s, --soundfont FILE   play the songs with this SoundFont (.sf2, .sf3 or .dls)\n"
    "      --gain DB          the synthesizer's gain in dB, -40 to 20 (0: FluidSynth's standard level)\n"
    "      --reverb, --no-reverb   the synthesizer's reverb on or off\n"
    "      --chorus, --no-chorus   the synthesizer's chorus on or off\n"
    "      --interpolation METHOD  none, linear, 4 or 7 (4th or 7th order)\n"
    "      --polyphony N      at most N voices at once, 1 to 65535\n"
    "      --no-settings      ignore the settings file; the options and SONABAR_SOUNDFONT still count\n"
    "      --loops N          a song that marks a loop plays it N times (1 to 100; default 2), then goes on\n"
    "                         looping while it fades out; 1 plays the song once, as the file is\n"
    "      --fade S           the fade after the loops, in seconds (0 to 600; default 10); with --fade 0 and\n"
    "                         no --fade-delay the song goes on from the loop's end to its own end\n"
    "      --fade-delay S     seconds of further looping before the fade begins (default 0)\n"
    "      --loop-format F    which marks make a loop: auto (default: every kind known), none, cc111 (RPG\n"
    "                         Maker), cc110 (110 to 111), xmi (116/117), emidi (118/119, 116/117) or marker\n"
    "                         (loopStart/loopEnd)\n"
    "      --write-loop       write one pass of the loop into the file: a WAVE sampler chunk (one forward\n"
    "                         loop), LOOPSTART and LOOPLENGTH comments in FLAC, Ogg Vorbis and Opus files\n"
    "  -o, --output FILE      write the one song to FILE (its extension chooses the format)\n"
    "  -d, --output-dir DIR   write every output into DIR, made when missing\n"
    "  -f, --format FORMAT    wav (default), flac, ogg, opus or mp3\n"
    "  -j, --jobs N           render N songs at once (default: the number of processors, here %d)\n"
    "  -n, --normalise LEVEL  none (the songs as played, samples beyond full scale clipped), loudness\n"
    "                         (one gain per song to the --target loudness, but never above -1 dBTP true peak)\n"
    "                         or peak (one gain per song that puts its true peak at -1 dBTP)\n"
    "  -t, --target LUFS      the loudness target of --normalise loudness, -30 to -10 (default -16); without\n"
    "                         either option, the level of the settings file (as played when it has none)\n"
    "      --album            also tag the songs of this run with their ReplayGain album gain and peak\n"
    "      --force            replace output files that exist (without it they are kept and the song is\n"
    "                         skipped)\n"
    "      --output-port PORT play the songs on this MIDI output port (as 'sonabar-mci \"info m outputs\"' lists\n"
    "                         it), one after another in real time, and record each from --input: from the\n"
    "                         synth's first sound until its sound stayed below the noise floor after the song's\n"
    "                         end (the port's reset, settle time, noise floor and quiet time come from the\n"
    "                         settings file); Ctrl+C stops the song, silences the synth and saves nothing of it\n"
    "      --input SOURCE     what --output-port's songs are recorded from: default, output:NAME, source:NAME\n"
    "                         (a line input) or program:NAME (a synth program's own sound)\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "The songs sound as Sonabar's window records them: with the SoundFont and synthesizer settings of the settings\n"
    "file (%s), which SONABAR_SOUNDFONT and the options above override.\n"
    "The first line of output names the SoundFont and the settings used.\n"
    "\n"
    "On a terminal a progress line shows while songs render; each song then gets one line (song, length,\n"
    "output and the loudness and true peak written, or why it was skipped) and a summary ends the run. Otherwise\n"
    "each song gets its line. FLAC, Ogg Vorbis, Opus and MP3 files carry ReplayGain 2.0 track tags. A song that\n"
    "fails gets its reason on standard error and the others go on; a song that is not a readable MIDI file is\n"
    "said in plain words (\"track 3 ends early at byte 5120\"). The exit status is 0 when no song failed (songs\n"
    "skipped because their output exists do not fail), 1 when one failed and 2 for a wrong option.\n"
    "\n"
    "Examples:\n"
    "  %s song.mid                      makes song.wav beside song.mid\n"
    "  %s -f flac -d ~/Music/flac ~/midi   renders every song under ~/midi into ~/Music/flac\n"
    "  %s -n loudness -t -14 song.mid   makes song.wav at -14 LUFS\n";

// "2:03.4": minutes and seconds with tenths, and hours in front when there are any ("1:02:03.4").
std::string clockText(std::uint64_t ms) {
    // Rounds to the nearest tenth before splitting. For example, 123449 ms gives (123449 + 50) /
    // 100 = 1234 tenths and 123 seconds, which prints as "2:03.4". 3723450 ms gives 37235 tenths
    // and 3723 seconds, which prints as "1:02:03.5".
    const std::uint64_t tenths = (ms + 50) / 100;
    const std::uint64_t seconds = tenths / 10;
    char text[48];
    if (seconds >= 3600) {
        // Hours carry no padding, while minutes and seconds are padded to two digits. The 48-byte
        // buffer holds even the largest 64-bit hour count.
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu", (unsigned long long)(seconds / 3600),
                      (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60),
                      (unsigned long long)(tenths % 10));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu.%llu", (unsigned long long)(seconds / 60),
                      (unsigned long long)(seconds % 60), (unsigned long long)(tenths % 10));
    }
    return text;
}

// "about 1 min 20 s left"
std::string leftText(double seconds) {
    // A negative estimate means the batch cannot tell the time left yet, so it gets words in place
    // of a number.
    if (seconds < 0) {
        return "working out the time left";
    }
    // Rounds to whole seconds first, so 79.6 s becomes 80 and reads "about 1 min 20 s left";
    // anything under 59.5 s stays in seconds alone.
    const long s = std::lround(seconds);
    char text[64];
    if (s >= 60) {
        std::snprintf(text, sizeof text, "about %ld min %ld s left", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "about %ld s left", s);
    }
    return text;
}

// Matches the word only when it equals the extension text that extensionOf gives one of the five
// formats, exactly and case for case. On no match it returns false and leaves format as it was.
bool formatFromName(const std::string& name, sound::AudioFormat& format) {
    for (sound::AudioFormat f : {sound::AudioFormat::Wave, sound::AudioFormat::Flac, sound::AudioFormat::OggVorbis,
                                 sound::AudioFormat::Opus, sound::AudioFormat::Mp3}) {
        if (name == sound::extensionOf(f)) {
            format = f;
            return true;
        }
    }
    return false;
}

// Ctrl+C, SIGTERM or SIGHUP: the run stops, the songs that play end and nothing of them is saved (in a queue on a
// MIDI port, the synth is silenced as well). The handler only notes the signal; the batch looks at the flag.
static_assert(std::atomic<bool>::is_always_lock_free);
// The handler writes only this lock-free atomic and the sig_atomic_t below, which makes both
// writes allowed inside a signal handler. The batch and the port recording are handed this flag's
// address to notice a stop.
std::atomic<bool> stopRequested{false};
// Remembers which signal stopped the run, for the closing line and the exit status 128 plus the
// signal.
volatile std::sig_atomic_t stopSignal = 0;

// The handler does no other work; all cleanup happens in main once renderBatch has returned.
void onStop(int signal) {
    stopSignal = signal;
    stopRequested.store(true);
}

// A signal that was ignored when the run began (nohup, a background job of a shell) stays ignored.
void catchStopSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        // The current disposition is read first, so a signal the parent set to be ignored is left
        // ignored rather than taken over.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = &onStop;
        // SA_RESTART makes system calls that the signal interrupts resume rather than fail with
        // EINTR. Reads and writes of songs in flight are therefore not broken by the stop itself.
        action.sa_flags = SA_RESTART;
        // No other signals are blocked while the handler runs.
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

// Any signal not installed by catchStopSignals gets the generic words.
const char* signalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "Ctrl+C (SIGINT)";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

int usageError(const char* program, const std::string& text) {
    // Every refusal of the command line goes to standard error with the same hint and returns the
    // exit status 2.
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, text.c_str(), program);
    return kUsageError;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The name is kept in a string that lives for the whole of main, so the pointer taken from it
    // stays valid in every message.
    const std::string programName = fs::path(argv[0]).filename().string();
    const char* program = programName.c_str();
    // The long-only options start at 1000, above any character that getopt can return for a short
    // option, so the two sets of cases never collide.
    enum {
        kForce = 1000,
        kGain,
        kReverb,
        kNoReverb,
        kChorus,
        kNoChorus,
        kInterpolation,
        kPolyphony,
        kNoSettings,
        kAlbum,
        kOutputPort,
        kInput,
        kLoops,
        kFade,
        kFadeDelay,
        kLoopFormat,
        kWriteLoop,
    };
    const option options[] = {
        {"soundfont", required_argument, nullptr, 's'},
        {"output", required_argument, nullptr, 'o'},
        {"output-dir", required_argument, nullptr, 'd'},
        {"format", required_argument, nullptr, 'f'},
        {"jobs", required_argument, nullptr, 'j'},
        {"force", no_argument, nullptr, kForce},
        {"gain", required_argument, nullptr, kGain},
        {"reverb", no_argument, nullptr, kReverb},
        {"no-reverb", no_argument, nullptr, kNoReverb},
        {"chorus", no_argument, nullptr, kChorus},
        {"no-chorus", no_argument, nullptr, kNoChorus},
        {"interpolation", required_argument, nullptr, kInterpolation},
        {"polyphony", required_argument, nullptr, kPolyphony},
        {"no-settings", no_argument, nullptr, kNoSettings},
        {"normalise", required_argument, nullptr, 'n'},
        {"normalize", required_argument, nullptr, 'n'},
        {"target", required_argument, nullptr, 't'},
        {"album", no_argument, nullptr, kAlbum},
        {"output-port", required_argument, nullptr, kOutputPort},
        {"input", required_argument, nullptr, kInput},
        {"loops", required_argument, nullptr, kLoops},
        {"fade", required_argument, nullptr, kFade},
        {"fade-delay", required_argument, nullptr, kFadeDelay},
        {"loop-format", required_argument, nullptr, kLoopFormat},
        {"write-loop", no_argument, nullptr, kWriteLoop},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string soundFont;
    render::SongListRequest request;
    std::string formatName;
    // The default is one job per processor; --jobs replaces it.
    int jobs = render::processorCount();
    bool force = false;
    bool album = false;
    std::string normalise;
    std::string target;
    std::string outputPort;
    std::string input;
    // getopt prints nothing itself. The leading ':' in the option string makes it return ':' for a
    // missing value and '?' for an unknown option, and the cases at the end of the switch turn
    // these into this program's own messages.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":s:o:d:f:j:n:t:hV", options, nullptr)) != -1;) {
        switch (c) {
            case 's':
                soundFont = optarg;
                break;
            case 'o':
                request.output = optarg;
                break;
            case 'd':
                request.outputDir = optarg;
                break;
            case 'f':
                formatName = optarg;
                break;
            case 'j': {
                char* end = nullptr;
                const long n = std::strtol(optarg, &end, 10);
                // Rejects text with no digits (end == optarg), trailing characters such as "4x"
                // (*end is not NUL) and numbers outside 1 to 1024.
                if (end == optarg || *end != '\0' || n < 1 || n > 1024) {
                    return usageError(program, std::string("--jobs wants a number from 1 to 1024, not '") + optarg + "'");
                }
                jobs = int(n);
                break;
            }
            case kForce:
                force = true;
                break;
            case kAlbum:
                album = true;
                break;
            case kOutputPort:
                outputPort = optarg;
                break;
            case kInput:
                input = optarg;
                break;
            case 'n':
                normalise = optarg;
                break;
            case 't':
                target = optarg;
                break;
            case kGain: {
                char* end = nullptr;
                const double db = std::strtod(optarg, &end);
                // strtod accepts "inf" and "nan", so isfinite turns them away before the range
                // check against the synthesizer's limits.
                if (end == optarg || *end != '\0' || !std::isfinite(db) || db < midi::SynthLimits::kGainDbMin ||
                    db > midi::SynthLimits::kGainDbMax) {
                    return usageError(program, std::string("--gain wants a number of dB from -40 to 20, not '") +
                                                   optarg + "'");
                }
                // The override keeps the text as typed, not the parsed number; it was checked only
                // so that a bad value is refused here instead of later by the settings.
                settings::overrideForProcess(settings::keys::kGainDb, optarg);
                break;
            }
            case kReverb:
            case kNoReverb:
                // The on and off forms share one key, so the last of them on the command line
                // wins.
                settings::overrideForProcess(settings::keys::kReverb, c == kReverb ? "true" : "false");
                break;
            case kChorus:
            case kNoChorus:
                settings::overrideForProcess(settings::keys::kChorus, c == kChorus ? "true" : "false");
                break;
            case kInterpolation:
                if (!midi::interpolationFromWord(optarg)) {
                    return usageError(program, std::string("--interpolation wants none, linear, 4 or 7, not '") +
                                                   optarg + "'");
                }
                settings::overrideForProcess(settings::keys::kInterpolation, optarg);
                break;
            case kPolyphony: {
                char* end = nullptr;
                const long n = std::strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || n < midi::SynthLimits::kPolyphonyMin ||
                    n > midi::SynthLimits::kPolyphonyMax) {
                    return usageError(program,
                                      std::string("--polyphony wants a number from 1 to 65535, not '") + optarg + "'");
                }
                settings::overrideForProcess(settings::keys::kPolyphony, optarg);
                break;
            }
            case kNoSettings:
                // This must come before the settings::load calls below, which read the file unless
                // it is ignored.
                settings::ignoreFileForProcess(true);
                break;
            case kLoops: {
                char* end = nullptr;
                const long n = std::strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || n < midi::LoopLimits::kCountMin || n > midi::LoopLimits::kCountMax) {
                    return usageError(program, std::string("--loops wants a number from 1 to 100, not '") + optarg + "'");
                }
                settings::overrideForProcess(settings::keys::kLoopCount, optarg);
                break;
            }
            case kFade:
            case kFadeDelay: {
                char* end = nullptr;
                const double seconds = std::strtod(optarg, &end);
                const char* name = c == kFade ? "--fade" : "--fade-delay";
                if (end == optarg || *end != '\0' || !std::isfinite(seconds) || seconds < 0.0 ||
                    seconds > midi::LoopLimits::kSecondsMax) {
                    return usageError(program, std::string(name) + " wants a number of seconds from 0 to 600, not '" +
                                                   optarg + "'");
                }
                // Both options share one parse and range check, and only the setting key and the
                // option name in the message differ.
                settings::overrideForProcess(c == kFade ? settings::keys::kLoopFadeSeconds
                                                        : settings::keys::kLoopFadeDelaySeconds,
                                             optarg);
                break;
            }
            case kLoopFormat:
                // The word is checked here but stored as given, and the settings read it back when
                // they are loaded.
                if (!midi::loopChoiceFromWord(optarg)) {
                    return usageError(program, std::string("--loop-format wants auto, none, cc111, cc110, xmi, emidi "
                                                           "or marker, not '") +
                                                   optarg + "'");
                }
                settings::overrideForProcess(settings::keys::kLoopFormat, optarg);
                break;
            case kWriteLoop:
                settings::overrideForProcess(settings::keys::kLoopWritePoints, "true");
                break;
            case 'h': {
                const int processors = render::processorCount();
                // The processor count printed is the machine's, not a --jobs value given earlier
                // on the line.
                std::printf(kUsage, program, processors, settings::filePath().c_str(), program, program, program);
                return 0;
            }
            case 'V':
                std::printf("%s %s\n", program, SONABAR_VERSION);
                return 0;
            case ':':
                // getopt has already stepped past the option, so argv[optind - 1] is the
                // command-line word it came from.
                return usageError(program, std::string("option '") + argv[optind - 1] + "' wants a value");
            default:
                return usageError(program, std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // Whatever getopt left after the options are the songs and folders, in the order given.
    for (int i = optind; i < argc; ++i) {
        request.inputs.emplace_back(argv[i]);
    }
    if (request.inputs.empty()) {
        return usageError(program, "no song or folder given");
    }
    // Both options set where outputs go, so only one may be given.
    if (!request.output.empty() && !request.outputDir.empty()) {
        return usageError(program, "--output and --output-dir cannot go together");
    }

    // The level: --normalise, and its --target; a target alone asks for loudness; neither: the settings file's.
    // A value of the settings file that cannot be used is said once, with what is used instead.
    std::vector<std::string> settingWarnings;
    // The options' overrides are already in place when this load runs. Its warnings are printed
    // here, and the second load below passes no list, so each warning appears once.
    sound::Level level = settings::load(&settingWarnings).level;
    for (const std::string& warning : settingWarnings) {
        std::fprintf(stderr, "%s: %s\n", program, warning.c_str());
    }
    // A target alone implies loudness, so "-t -14" acts as "-n loudness -t -14".
    if (normalise.empty() && !target.empty()) {
        normalise = "loudness";
    }
    if (normalise == "loudness") {
        // Builds the same words the settings use, for example "loudness -14", or "loudness -16"
        // with no target. A target out of range or not a number fails the parse.
        if (!sound::parseLevelWords("loudness " + (target.empty() ? std::string("-16") : target), level)) {
            return usageError(program, "--target wants a loudness from -30 to -10 LUFS, not '" + target + "'");
        }
    } else if (normalise == "peak" || normalise == "none") {
        if (!target.empty()) {
            return usageError(program, "--target goes with --normalise loudness, not with --normalise " + normalise);
        }
        // "none" means the songs as played, so it maps to AsPlayed; the target is refused above
        // because only loudness uses one.
        level.mode = normalise == "peak" ? sound::LevelMode::Peak : sound::LevelMode::AsPlayed;
    } else if (!normalise.empty()) {
        return usageError(program, "unknown level '" + normalise + "' (none, loudness or peak)");
    }

    // The format: --format, else the extension of --output, else WAVE.
    sound::AudioFormat format = sound::AudioFormat::Wave;
    // An unknown --format word is refused before --output is looked at.
    if (!formatName.empty() && !formatFromName(formatName, format)) {
        return usageError(program, "unknown format '" + formatName + "' (wav, flac, ogg, opus or mp3)");
    }
    if (!request.output.empty()) {
        // The output's own name decides the format. With --format as well, the two must agree, so
        // "-f flac -o song.wav" is refused.
        const sound::AudioFormat named = sound::formatForName(request.output);
        if (!formatName.empty() && named != format) {
            return usageError(program, "--format " + formatName + " does not fit the name " + request.output);
        }
        format = named;
    }
    // Every output name that listSongs makes ends with this extension.
    request.extension = sound::extensionOf(format);

    if (!soundFont.empty()) {
        // A SoundFont named with -s is checked before it overrides the setting, so a file that
        // cannot be opened is a wrong option with status 2.
        if (const std::string problem = midi::soundFontProblem(soundFont); !problem.empty()) {
            return usageError(program, problem);
        }
        settings::overrideForProcess(settings::keys::kSoundFont, soundFont);
    }
    // The sound every song gets; the SoundFont is loaded once here, so that one that cannot be used is refused
    // before any song. Every song's service takes the settings as they are read here.
    const settings::Settings chosen = settings::load();
    render::useSettings({chosen, settings::soundFontSetting()});
    const midi::SynthSettings& synth = chosen.synth;
    // A chosen SoundFont that cannot be used is named with the setting that chose it and why, once.
    const midi::SoundFontChoice font = midi::findSoundFont(synth.soundFont);
    // An empty path means no SoundFont was found. The settings' refusal, which names the setting
    // that chose it, is preferred to the finder's own error.
    if (font.path.empty()) {
        const std::string refusal = settings::soundFontRefusal(synth.soundFont);
        std::fprintf(stderr, "%s: %s\n", program, (refusal.empty() ? font.error : refusal).c_str());
        return 1;
    }
    if (const std::string problem = midi::SongPlayer::prepareSound(synth); !problem.empty()) {
        const std::string refusal =
            settings::soundFontRefusal(synth.soundFont, "the synthesizer cannot load it: it is damaged");
        std::fprintf(stderr, "%s: %s\n", program, (refusal.empty() ? problem : refusal).c_str());
        // A SoundFont named with -s that fails to load is the command line's fault and gets status
        // 2; one chosen by the settings or SONABAR_SOUNDFONT gets 1.
        return soundFont.empty() ? 1 : kUsageError;
    }
    // A queue on a MIDI port: the card that records the input, the port checked before any song.
    render::PortRecording through;
    // A port with no input, or an input with no port, is refused: either both are given or neither
    // is.
    if (outputPort.empty() != input.empty()) {
        return usageError(program, "--output-port and --input go together");
    }
    if (!outputPort.empty()) {
        std::string cardError;
        through.card = sound::openDefaultCard(&cardError);
        // Recording needs a card from the sound server, and a card whose speed() is anything but
        // 1.0 is refused too.
        if (!through.card || through.card->speed() != 1.0) {
            std::fprintf(stderr, "%s: recording through a MIDI port needs a sound server to record from%s\n", program,
                         cardError.empty() ? "" : (": " + cardError).c_str());
            return 1;
        }
        // The input word is checked by the card itself, so an unknown form such as "line:NAME" is
        // a wrong option.
        if (!through.card->setCaptureInput(input)) {
            return usageError(program, "--input wants default, output:NAME, source:NAME or program:NAME, not '" +
                                           input + "'");
        }
        // A synth program started just before may not be in this process's view of the ports yet (PipeWire's
        // JACK server tells a new client of the graph's ports as its messages come): a port not found is looked
        // for again for two seconds before the render gives up.
        std::string portError;
        const auto lookUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Tries every 50 ms for up to two seconds, about 40 tries. Only an error that starts with
        // the missing-port words (rfind at position 0 tests the prefix) is tried again; any other
        // error ends the run at once.
        while (!midi::openOutput(outputPort, portError)) {
            const bool missing = portError.rfind("There is no MIDI output named", 0) == 0;
            if (!missing || std::chrono::steady_clock::now() >= lookUntil) {
                std::fprintf(stderr, "%s: %s\n", program, portError.c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        through.port = outputPort;
        through.input = input;
        // The port recording watches the same flag the signal handler sets, so Ctrl+C reaches a
        // song playing on the port.
        through.cancel = &stopRequested;
        const midi::PortSettings& port = chosen.port;
        std::printf("Sound: MIDI output %s (reset %s, settle %d ms, noise floor %g dBFS, quiet %d ms), recorded from "
                    "%s in real time\n",
                    outputPort.c_str(), midi::resetWord(port.reset), port.settleMs, port.noiseFloorDb, port.quietMs,
                    input.c_str());
        // Flushed so that the sound line comes before any song's line, even when standard output
        // is a file or a pipe.
        std::fflush(stdout);
    } else {
        std::error_code ignored;
        // Three cases: --no-settings was given, the settings file exists at its path, or there is
        // no file and defaults apply.
        const std::string where = settings::fileIgnored() ? "settings file ignored"
                                  : fs::exists(settings::filePath(), ignored)
                                      ? "settings from " + settings::filePath()
                                      : "no settings file";
        std::printf("Sound: %s (%s), %s; %s\n", font.path.c_str(), settings::soundFontOrigin().c_str(),
                    midi::describeSound(synth).c_str(), where.c_str());
        std::fflush(stdout);
    }

    const render::SongList list = render::listSongs(request);
    // Problems count as well, so "-o out.wav a.mid notasong.txt" is refused even though only one
    // song was found.
    if (!request.output.empty() && list.tasks.size() + list.problems.size() > 1) {
        return usageError(program, "--output names one file, but more than one song was given");
    }
    for (const std::string& problem : list.problems) {
        std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
    }
    // The distinct folders the outputs go to, with "." standing for outputs given as bare names.
    // Leftovers are looked for in these folders before the run and again after a stop.
    std::vector<std::string> outputFolders;
    for (const render::SongTask& task : list.tasks) {
        const fs::path folder = fs::path(task.output).parent_path();
        if (!request.outputDir.empty()) {
            std::error_code ignored;  // a folder that cannot be made fails its songs when they are saved
            // Folders are made only under --output-dir; an output beside its song goes into the
            // song's own folder, which already holds the song.
            fs::create_directories(folder, ignored);
        }
        const std::string name = folder.empty() ? std::string(".") : folder.string();
        if (std::find(outputFolders.begin(), outputFolders.end(), name) == outputFolders.end()) {
            outputFolders.push_back(name);
        }
    }

    // From here on a stop leaves nothing behind: the songs that play end unsaved and their recordings go.
    catchStopSignals();
    // A render or a save that was killed could not remove what it was writing: gone, now that its process is.
    const std::string tempFolder = fs::temp_directory_path().string();
    // Runs only after the folder list is known and the stop handlers are in place, so both places
    // where unfinished files live are cleared.
    if (const render::Removed removed = render::removeLeftovers(outputFolders, tempFolder); !removed.empty()) {
        std::printf("Removed what an ended run left unfinished: %s\n", render::removedText(removed).c_str());
        std::fflush(stdout);
    }

    // A capture is spooled in the state folder, where one that is not saved stays as an unsaved recording; a song
    // that fails to render is no recording of the user's, so the renders spool in a folder of their own that goes
    // with the run.
    const std::string spoolHome = render::makeRecordingsFolder(tempFolder);
    // An empty name means no folder could be made in the temporary folder, and without one nothing
    // could be spooled.
    if (spoolHome.empty()) {
        std::fprintf(stderr, "%s: no folder for the recordings could be made in %s\n", program, tempFolder.c_str());
        return 1;
    }
    ::setenv("XDG_STATE_HOME", spoolHome.c_str(), 1);
    // Nobody is offered these spools again, so they need no details beside them.
    sound::writeNoSpoolDetails();
    // Removes the spool folder on every return from here on. now() clears the name, so after an
    // early call the destructor has nothing left to do.
    struct RemoveAfter {
        std::string folder;
        void now() {
            std::error_code ignored;
            if (!folder.empty()) {
                fs::remove_all(folder, ignored);
            }
            folder.clear();
        }
        ~RemoveAfter() { now(); }
    } removeAfter{spoolHome};

    // The progress line and the closing summary are shown only when standard output is a terminal.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    bool progressShown = false;
    auto clearProgress = [&] {
        if (progressShown) {
            // The carriage return goes back to the start of the line and ESC [K erases to its end,
            // so a song's line is not printed over the progress text.
            std::fputs("\r\033[K", stdout);
            std::fflush(stdout);
            progressShown = false;
        }
    };
    std::vector<std::string> written;
    // Called once for each song as it ends: a written song goes to standard output and into the
    // list the album is measured from, a skipped one to standard output, and a failure to standard
    // error.
    auto finished = [&](const render::SongTask& task, const render::RenderResult& result) {
        // Clears the progress line first, so each song's line starts at the beginning of a clean
        // line.
        clearProgress();
        if (result.ok) {
            std::printf("%s  %s  %s  %s\n", task.song.c_str(), clockText(result.lengthMs).c_str(),
                        task.output.c_str(), result.level.c_str());
            written.push_back(task.output);
            std::fflush(stdout);
        } else if (result.skipped) {
            std::printf("%s  skipped: %s\n", task.song.c_str(), result.error.c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "%s: %s: %s\n", program, task.song.c_str(), result.error.c_str());
        }
    };
    // Left empty when standard output is not a terminal, and renderBatch then gets no progress
    // function.
    std::function<void(const render::BatchProgress&)> look;
    if (terminal) {
        look = [&](const render::BatchProgress& progress) {
            // For example, "3 of 10 done, now 45% 12%, about 1 min 20 s left", with one percentage
            // for each song in progress.
            std::string line = std::to_string(progress.done) + " of " + std::to_string(progress.total) + " done";
            if (!progress.percents.empty()) {
                line += ", now";
                for (int percent : progress.percents) {
                    line += " " + std::to_string(percent) + "%";
                }
            }
            line += ", " + leftText(progress.secondsLeft);
            std::printf("\r\033[K%s", line.c_str());
            std::fflush(stdout);
            progressShown = true;
        };
    }
    // The port recording is passed only when --output-port was given; otherwise the songs render
    // through the synthesizer.
    const render::BatchReport report = render::renderBatch(list.tasks, jobs, force, finished, look, level,
                                                           outputPort.empty() ? nullptr : &through, &stopRequested);
    clearProgress();
    // Inputs that were neither a song nor a folder count as failures, so they alone make the exit
    // status 1.
    std::size_t failed = report.failed + list.problems.size();
    if (stopRequested.load()) {
        // Every song not finished has gone with its service, unsaved; its recording goes with the folder, and a save
        // of this process that did not end (none should) goes too. What was finished is the user's and stays.
        removeAfter.now();
        // The spool folder is already gone, so only the output folders are searched, for saves
        // this process began and did not end.
        render::removeLeftovers(outputFolders, {});
        const int signal = stopSignal;
        // The songs that reached an end before the stop; zero gives the "before any song was
        // finished" wording.
        const std::size_t ended = report.rendered + report.skipped + failed;
        const std::string done = ended == 0 ? std::string(" before any song was finished")
                                            : ": " + std::to_string(report.rendered) + " rendered, " +
                                                  std::to_string(report.skipped) + " skipped, " +
                                                  std::to_string(failed) + " failed (each on its line above)";
        std::printf("Stopped by %s%s; %zu not rendered, and nothing unfinished is left\n", signalName(signal),
                    done.c_str(), report.stopped);
        std::fflush(stdout);
        // The shell's convention for a death by signal: Ctrl+C, SIGINT 2, exits with 130.
        return 128 + signal;
    }
    // Runs only when at least one file was written and the run was not stopped.
    if (album && !written.empty()) {
        // The album is the songs as a player hears them, one after another: measured again from the files written.
        std::vector<std::unique_ptr<sound::LoudnessMeter>> meters;
        std::vector<const sound::LoudnessMeter*> all;
        sound::LoudnessReading albumReading;
        for (const std::string& file : written) {
            // A null meter is still pushed, so meters[i] always matches written[i]; a file that
            // cannot be read is left out of the album and gets no tags.
            meters.push_back(sound::measureFile(file));
            if (!meters.back()) {
                std::fprintf(stderr, "%s: %s: cannot be read back to measure the album\n", program, file.c_str());
                ++failed;
                continue;
            }
            all.push_back(meters.back().get());
            // The album's true peak is the highest of the songs' true peaks.
            albumReading.truePeak = std::max(albumReading.truePeak, meters.back()->reading().truePeak);
        }
        albumReading.lufs = sound::LoudnessMeter::together(all);
        std::size_t tagged = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const sound::AudioFormat fileFormat = sound::formatForName(written[i]);
            // WAVE files are never tagged, so a run that mixes formats through --output tags only
            // the other files.
            if (!meters[i] || fileFormat == sound::AudioFormat::Wave) {
                continue;
            }
            if (sound::writeAlbumGain(written[i], fileFormat, albumReading)) {
                ++tagged;
            } else {
                std::fprintf(stderr, "%s: %s: the album tags could not be written\n", program, written[i].c_str());
                ++failed;
            }
        }
        sound::LevelReport albumReport;
        albumReport.written = albumReading;
        albumReport.level.mode = sound::LevelMode::Peak;  // no clipped count: the songs' own lines say it
        std::string albumLine = sound::levelReportText(albumReport);
        // Cuts the report at its ", gain" part, which is not shown for the album.
        albumLine = albumLine.substr(0, albumLine.find(", gain"));
        // The WAVE wording follows the run's format, while the tagging above went by each file's
        // own name.
        std::printf("album of %zu songs: %s; %s\n", written.size(), albumLine.c_str(),
                    format == sound::AudioFormat::Wave ? "WAVE files carry no ReplayGain tags"
                                                       : ("ReplayGain album gain " +
                                                          (albumReading.hasLoudness()
                                                               ? sound::replayGainText(albumReading.lufs)
                                                               : std::string("none")) +
                                                          " written to " + std::to_string(tagged) + " files")
                                                             .c_str());
    }
    if (terminal) {
        // The speed is seconds of sound over seconds taken, so 600000 ms of sound in 20 s gives 30
        // times real time; a run that took no measurable time shows 0.
        const double speed = report.seconds > 0 ? double(report.soundMs) / 1000.0 / report.seconds : 0.0;
        std::printf("%zu rendered, %zu skipped, %zu failed: %s of sound in %s, %.0f times real time\n", report.rendered,
                    report.skipped, failed, clockText(report.soundMs).c_str(),
                    clockText(std::uint64_t(report.seconds * 1000)).c_str(), speed);
    }
    // Any failure, whether of a song, an input, an album read-back or a tag, makes the status 1;
    // skipped songs do not.
    return failed == 0 ? 0 : 1;
}
