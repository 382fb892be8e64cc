/*
 * Reads the program's settings from an INI file in the user's configuration folder, with values
 * set for the process and one environment variable layered over it, and writes them back. A Source
 * copies the process overrides and every key of the file when it is made. Its typed read overloads
 * each parse one key, keep the current value when the key is missing or unusable, and warn only
 * about values that came from the file. readFrom runs those reads over a default Settings in a
 * fixed order, and save writes the same keys back. The sound font functions tell which layer names
 * the sound font.
 */
#include "settings/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "platform/midi/SoundFont.h"

namespace sonabar::settings {

namespace {

// State shared by every Source made in this process: the texts set by overrideForProcess and the
// flag set by ignoreFileForProcess, read and written only under mutex.
struct ProcessOverrides {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    bool ignoreFile = false;
};

ProcessOverrides& overrides() {
    static ProcessOverrides* o = new ProcessOverrides;  // never destroyed: threads may read it during exit
    return *o;
}

// Only the sound font key has an environment variable; one that is set but empty counts as unset,
// so the file's value can still show through.
std::optional<std::string> environmentValue(const std::string& key) {
    if (key == keys::kSoundFont) {
        if (const char* named = std::getenv("SONABAR_SOUNDFONT"); named != nullptr && *named != '\0') {
            return std::string(named);
        }
    }
    return std::nullopt;
}

// The longest value the file may give a key: the longest path there can be. A longer one is no path, port or input
// name at all, and would only slow down every widget and message it went into.
constexpr std::size_t kLongestValue = 4095;

// Numbers are single precision, as the synthesizer's own defaults are: the file holds the shortest text that
// reads back as the same float ("0.2", not "0.20000000298023224").
QString shortNumberText(double value) {
    // Plain to_chars gives the shortest text that reads back as the same float; even the longest
    // such text, in exponent form, fits well inside 64 characters.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, float(value));
    return QString::fromLatin1(text, int(result.ptr - text));
}

std::string numberText(double value) { return shortNumberText(value).toStdString(); }

// Looks at single bytes: those below 0x20 and DEL count, while bytes of 0x80 and above, as in
// UTF-8 letters, do not.
bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A value as a warning quotes it: itself when short and printable, else what it is.
std::string quotedValue(const std::string& text) {
    // Control characters are checked first, so a long text with a line break is described by that
    // and not by its length; a text of 100 printable characters gives "a text of 100 characters".
    if (hasControlCharacter(text)) {
        return "a text holding a line break or another control character";
    }
    if (text.size() > 60) {
        return "a text of " + std::to_string(text.size()) + " characters";
    }
    return "\"" + text + "\"";
}

// The text of each key, layer over layer. A value of the file that cannot be used is refused with a warning that
// names the key and the file and says what is used instead.
class Source {
public:
    // `file` asks for the settings file and `outside` for the process overrides and the
    // environment. Copying the overrides under the mutex means later overrideForProcess calls do
    // not change this Source. ignoreFileForProcess drops the file only when outside is set, so
    // loadFile still reads it. The file itself is read after the lock is released.
    Source(bool file, bool outside, std::vector<std::string>* warnings) : outside_(outside), warnings_(warnings) {
        {
            std::lock_guard lock(overrides().mutex);
            if (outside) {
                overrides_ = overrides().values;
            }
            file = file && !(outside && overrides().ignoreFile);
        }
        if (file) {
            QSettings stored(QString::fromStdString(filePath()), QSettings::IniFormat);
            for (const QString& key : stored.allKeys()) {
                file_[key.toStdString()] = stored.value(key).toString().toStdString();
            }
        }
    }

    // The text for `key`, and whether it came from the file (the only layer that is warned about: the others are
    // checked by the options and variables that give them).
    std::optional<std::string> text(const std::string& key, bool* fromFile = nullptr) const {
        if (fromFile != nullptr) {
            *fromFile = false;
        }
        // Precedence is overrides, then the environment, then the file; an override that is an
        // empty text still wins over both.
        if (outside_) {
            if (auto it = overrides_.find(key); it != overrides_.end()) {
                return it->second;
            }
            if (auto env = environmentValue(key)) {
                return env;
            }
        }
        if (auto it = file_.find(key); it != file_.end()) {
            // A file value that is too long is dropped entirely, so the caller keeps its default;
            // values from overrides or the environment are not measured.
            if (it->second.size() > kLongestValue) {
                warn(key, "is " + quotedValue(it->second) + ", longer than the " + std::to_string(kLongestValue) +
                              " characters a value may have");
                return std::nullopt;
            }
            if (fromFile != nullptr) {
                *fromFile = true;
            }
            return it->second;
        }
        return std::nullopt;
    }

    // Any text, even an empty one, replaces the value; nothing is checked or warned about.
    void read(const char* key, std::string& value) const {
        if (auto t = text(key)) {
            value = *t;
        }
    }

    // A name that goes into the service's replies, one to a line: no line break or other control character.
    void readName(const char* key, std::string& value) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            if (hasControlCharacter(*t)) {
                if (fromFile) {
                    // The warning names the value that is kept, written as "" when that value is
                    // empty.
                    refuse(key, *t, "a name cannot hold one", value.empty() ? std::string("\"\"") : value);
                }
                return;
            }
            value = *t;
        }
    }

    void read(const char* key, double& value, double low, double high) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            bool ok = false;
            // Spaces around the number are allowed, a non-finite result is refused like text that
            // is no number, and the range includes both ends.
            const double v = QString::fromStdString(*t).trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(v)) {
                if (fromFile) {
                    refuse(key, *t, "not a number", numberText(value));
                }
            } else if (v < low || v > high) {
                if (fromFile) {
                    refuse(key, *t, "outside its range of " + numberText(low) + " to " + numberText(high),
                           numberText(value));
                }
            } else {
                // Rounding to float lets save write the same short text back: "0.2" is kept as
                // 0.20000000298023224, which shortNumberText writes as "0.2".
                value = double(float(v));  // single precision, as the synthesizer's own defaults are
            }
        }
    }

    void read(const char* key, int& value, int low, int high) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            bool ok = false;
            // Parsing as a double means "3.0" or " 3 " gives 3, while "3.5" is refused as not
            // whole. The range is checked before the cast, so int(v) never leaves the int range.
            const double v = QString::fromStdString(*t).trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(v) || v != std::floor(v)) {
                if (fromFile) {
                    refuse(key, *t, "not a whole number", std::to_string(value));
                }
            } else if (v < low || v > high) {
                if (fromFile) {
                    refuse(key, *t, "outside its range of " + std::to_string(low) + " to " + std::to_string(high),
                           std::to_string(value));
                }
            } else {
                value = int(v);
            }
        }
    }

    void read(const char* key, bool& value) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            // Case and surrounding spaces do not matter, so " Yes " is true; any other word keeps
            // the value and, when it came from the file, warns.
            const QString w = QString::fromStdString(*t).trimmed().toLower();
            if (w == QLatin1String("true") || w == QLatin1String("on") || w == QLatin1String("yes") ||
                w == QLatin1String("1")) {
                value = true;
            } else if (w == QLatin1String("false") || w == QLatin1String("off") || w == QLatin1String("no") ||
                       w == QLatin1String("0")) {
                value = false;
            } else if (fromFile) {
                refuse(key, *t, "neither true nor false", value ? "true" : "false");
            }
        }
    }

    void read(const char* key, sound::Level& value) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            // The level is parsed into a copy, so a failed parse never leaves value partly
            // changed.
            sound::Level level = value;
            if (sound::parseLevelWords(*t, level)) {
                value = level;
            } else if (fromFile) {
                refuse(key, *t,
                       "not a level: \"as played\", \"peak\" or \"loudness\" with a target from " +
                           numberText(sound::kMinTargetLufs) + " to " + numberText(sound::kMaxTargetLufs) + " LUFS",
                       sound::levelWords(value));
            }
        }
    }

    void read(const char* key, midi::SynthReset& value) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            // The word is trimmed before lookup; an unknown word leaves the value as it was.
            if (auto reset = midi::resetFromWord(QString::fromStdString(*t).trimmed().toStdString())) {
                value = *reset;
            } else if (fromFile) {
                refuse(key, *t, "not a reset: none, gm, gs, xg or mt-32", midi::resetWord(value));
            }
        }
    }

    void read(const char* key, midi::Interpolation& value) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            if (auto method = midi::interpolationFromWord(QString::fromStdString(*t).trimmed().toStdString())) {
                value = *method;
            } else if (fromFile) {
                refuse(key, *t, "not an interpolation: none, linear, 4 or 7", midi::interpolationWord(value));
            }
        }
    }

    void read(const char* key, midi::LoopChoice& value) const {
        bool fromFile = false;
        if (auto t = text(key, &fromFile)) {
            if (auto choice = midi::loopChoiceFromWord(QString::fromStdString(*t).trimmed().toStdString())) {
                value = *choice;
            } else if (fromFile) {
                refuse(key, *t, "not a loop format: auto, none, cc111, cc110, xmi, emidi or marker",
                       midi::loopChoiceWord(value));
            }
        }
    }

private:
    // Used for a value that is dropped with nothing named in its place, while refuse names the
    // value kept instead. A null warnings pointer silences both.
    void warn(const std::string& key, const std::string& what) const {
        if (warnings_ != nullptr) {
            warnings_->push_back("The setting " + key + " in " + filePath() + " " + what + ": it is not used.");
        }
    }
    void refuse(const std::string& key, const std::string& text, const std::string& why,
                const std::string& instead) const {
        if (warnings_ != nullptr) {
            warnings_->push_back("The setting " + key + " in " + filePath() + " is " + quotedValue(text) + ", " +
                                 why + ": Sonabar uses " + instead + " instead.");
        }
    }

    // outside_ tells text() to look at overrides_ and the environment; file_ holds every key of
    // the file as text, as it was when the Source was made.
    bool outside_;
    std::vector<std::string>* warnings_;
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::string> file_;
};

// Starts from a default Settings and overwrites a field only when its layer gives a usable value,
// so a missing key keeps its default.
Settings readFrom(const Source& source) {
    using L = midi::SynthLimits;
    Settings s;
    midi::SynthSettings& synth = s.synth;
    source.read(keys::kSoundFont, synth.soundFont);
    source.read(keys::kGainDb, synth.gainDb, L::kGainDbMin, L::kGainDbMax);
    source.read(keys::kReverb, synth.reverb);
    source.read(keys::kReverbRoomSize, synth.reverbRoomSize, 0.0, L::kRoomSizeMax);
    source.read(keys::kReverbDamping, synth.reverbDamping, 0.0, L::kDampingMax);
    source.read(keys::kReverbWidth, synth.reverbWidth, 0.0, L::kWidthMax);
    source.read(keys::kReverbLevel, synth.reverbLevel, 0.0, L::kReverbLevelMax);
    source.read(keys::kChorus, synth.chorus);
    source.read(keys::kChorusVoices, synth.chorusVoices, 0, L::kChorusVoicesMax);
    source.read(keys::kChorusLevel, synth.chorusLevel, 0.0, L::kChorusLevelMax);
    source.read(keys::kChorusSpeed, synth.chorusSpeed, L::kChorusSpeedMin, L::kChorusSpeedMax);
    source.read(keys::kChorusDepth, synth.chorusDepth, 0.0, L::kChorusDepthMax);
    source.read(keys::kInterpolation, synth.interpolation);
    source.read(keys::kPolyphony, synth.polyphony, L::kPolyphonyMin, L::kPolyphonyMax);
    // The synth group passes through clamped() as a whole once all its keys are read; the port
    // group does the same below.
    synth = synth.clamped();
    source.readName(keys::kCaptureInput, s.captureInput);
    // An empty name, whether it comes from a layer or from the default, becomes "default".
    if (s.captureInput.empty()) {
        s.captureInput = "default";
    }
    source.read(keys::kCaptureLevel, s.level);
    source.readName(keys::kMidiOutput, s.port.output);
    source.read(keys::kMidiReset, s.port.reset);
    source.read(keys::kMidiSettleMs, s.port.settleMs, 0, midi::PortLimits::kSettleMsMax);
    source.read(keys::kMidiNoiseFloorDb, s.port.noiseFloorDb, midi::PortLimits::kNoiseFloorDbMin, 0.0);
    source.read(keys::kMidiQuietMs, s.port.quietMs, midi::PortLimits::kQuietMsMin, midi::PortLimits::kQuietMsMax);
    s.port = s.port.clamped();
    using LL = midi::LoopLimits;
    source.read(keys::kLoopCount, s.loop.count, LL::kCountMin, LL::kCountMax);
    source.read(keys::kLoopFadeSeconds, s.loop.fadeSeconds, 0.0, LL::kSecondsMax);
    source.read(keys::kLoopFadeDelaySeconds, s.loop.fadeDelaySeconds, 0.0, LL::kSecondsMax);
    source.read(keys::kLoopFormat, s.loop.choice);
    source.read(keys::kLoopWritePoints, s.writeLoopPoints);
    return s;
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is an absolute path, as the XDG base directory rules
// require; when it is unset or relative, ~/.config is used. With XDG_CONFIG_HOME=/tmp/c the file
// is /tmp/c/Sonabar/Sonabar.conf.
std::string filePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    QString base;
    if (config != nullptr && config[0] == '/') {
        base = QString::fromLocal8Bit(config);
    } else {
        base = QDir::homePath() + QStringLiteral("/.config");
    }
    return (base + QStringLiteral("/Sonabar/Sonabar.conf")).toStdString();
}

// load sees the overrides, the environment and the file; loadFile sees the file only, and reads it
// even when the process is told to ignore it.
Settings load(std::vector<std::string>* warnings) { return readFrom(Source(true, true, warnings)); }

Settings loadFile(std::vector<std::string>* warnings) { return readFrom(Source(true, false, warnings)); }

std::string save(const Settings& settings) {
    const QString path = QString::fromStdString(filePath());
    // mkpath also succeeds when the folder already exists; it fails only when the folder cannot be
    // made.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return "The settings could not be saved: the folder " + QFileInfo(path).absolutePath().toStdString() +
               " cannot be made.";
    }
    QSettings stored(path, QSettings::IniFormat);
    // Synth and port values are written as clamped() returns them, not as the caller holds them.
    // Keys this function does not set stay in the file as QSettings found them.
    const midi::SynthSettings synth = settings.synth.clamped();
    stored.setValue(keys::kSoundFont, QString::fromStdString(synth.soundFont));
    stored.setValue(keys::kGainDb, shortNumberText(synth.gainDb));
    stored.setValue(keys::kReverb, synth.reverb);
    stored.setValue(keys::kReverbRoomSize, shortNumberText(synth.reverbRoomSize));
    stored.setValue(keys::kReverbDamping, shortNumberText(synth.reverbDamping));
    stored.setValue(keys::kReverbWidth, shortNumberText(synth.reverbWidth));
    stored.setValue(keys::kReverbLevel, shortNumberText(synth.reverbLevel));
    stored.setValue(keys::kChorus, synth.chorus);
    stored.setValue(keys::kChorusVoices, synth.chorusVoices);
    stored.setValue(keys::kChorusLevel, shortNumberText(synth.chorusLevel));
    stored.setValue(keys::kChorusSpeed, shortNumberText(synth.chorusSpeed));
    stored.setValue(keys::kChorusDepth, shortNumberText(synth.chorusDepth));
    stored.setValue(keys::kInterpolation, QString::fromLatin1(midi::interpolationWord(synth.interpolation)));
    stored.setValue(keys::kPolyphony, synth.polyphony);
    stored.setValue(keys::kCaptureInput, QString::fromStdString(settings.captureInput));
    stored.setValue(keys::kCaptureLevel, QString::fromStdString(sound::levelWords(settings.level)));
    const midi::PortSettings port = settings.port.clamped();
    stored.setValue(keys::kMidiOutput, QString::fromStdString(port.output));
    stored.setValue(keys::kMidiReset, QString::fromLatin1(midi::resetWord(port.reset)));
    stored.setValue(keys::kMidiSettleMs, port.settleMs);
    stored.setValue(keys::kMidiNoiseFloorDb, shortNumberText(port.noiseFloorDb));
    stored.setValue(keys::kMidiQuietMs, port.quietMs);
    stored.setValue(keys::kLoopCount, settings.loop.count);
    stored.setValue(keys::kLoopFadeSeconds, shortNumberText(settings.loop.fadeSeconds));
    stored.setValue(keys::kLoopFadeDelaySeconds, shortNumberText(settings.loop.fadeDelaySeconds));
    stored.setValue(keys::kLoopFormat, QString::fromStdString(midi::loopChoiceWord(settings.loop.choice)));
    stored.setValue(keys::kLoopWritePoints, settings.writeLoopPoints);
    // sync writes the file now, so status then tells whether writing failed; an empty return means
    // the settings were saved.
    stored.sync();
    if (stored.status() != QSettings::NoError) {
        return "The settings could not be saved in " + path.toStdString() + ": the file cannot be written.";
    }
    return {};
}

// A later call for the same key replaces the earlier text, and it reaches only Sources made
// afterwards.
void overrideForProcess(const std::string& key, const std::string& text) {
    std::lock_guard lock(overrides().mutex);
    overrides().values[key] = text;
}

void ignoreFileForProcess(bool ignore) {
    std::lock_guard lock(overrides().mutex);
    overrides().ignoreFile = ignore;
}

bool fileIgnored() {
    std::lock_guard lock(overrides().mutex);
    return overrides().ignoreFile;
}

std::string soundFontOrigin() {
    {
        std::lock_guard lock(overrides().mutex);
        if (overrides().values.count(keys::kSoundFont) != 0 && !overrides().values[keys::kSoundFont].empty()) {
            return "the command line";
        }
    }
    if (environmentValue(keys::kSoundFont)) {
        return "SONABAR_SOUNDFONT";
    }
    // The checks follow the precedence of Source::text; loadFile gets no warnings list, so a bad
    // file value stays silent here.
    if (!fileIgnored() && !loadFile().synth.soundFont.empty()) {
        return "the settings file";
    }
    return "the desktop's default";
}

// Turns the origin into the phrase used in a sentence about the sound font; the desktop's default
// gives an empty string.
std::string soundFontSetting() {
    const std::string origin = soundFontOrigin();
    if (origin == "the command line") {
        return "given on the command line";
    }
    if (origin == "SONABAR_SOUNDFONT") {
        return "named by the environment variable SONABAR_SOUNDFONT";
    }
    if (origin == "the settings file") {
        return std::string("named by ") + keys::kSoundFont + " in " + filePath();
    }
    return {};
}

std::string soundFontRefusal(const std::string& path, const std::string& fault) {
    if (path.empty()) {
        return {};
    }
    // A fault passed in is used as it is; otherwise midi::soundFontFault checks the file, and when
    // there is no fault there is no sentence.
    const std::string why = fault.empty() ? midi::soundFontFault(path) : fault;
    return why.empty() ? std::string() : midi::soundFontSentence(path, soundFontSetting(), why);
}

// Resolves the setting from all layers, without warnings, through midi::findSoundFont, and returns
// the path that gives.
std::string soundFontInUse() { return midi::findSoundFont(load().synth.soundFont).path; }

}  // namespace sonabar::settings
