#include "settings/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "platform/midi/SoundFont.h"

namespace sonabar::settings {

namespace {

struct ProcessOverrides {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    bool ignoreFile = false;
};

ProcessOverrides& overrides() {
    static ProcessOverrides* o = new ProcessOverrides;  // never destroyed: threads may read it during exit
    return *o;
}

std::optional<std::string> environmentValue(const std::string& key) {
    if (key == keys::kSoundFont) {
        if (const char* named = std::getenv("SONABAR_SOUNDFONT"); named != nullptr && *named != '\0') {
            return std::string(named);
        }
    }
    return std::nullopt;
}

// The text of each key, layer over layer.
class Source {
public:
    Source(bool file, bool outside) : outside_(outside) {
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

    std::optional<std::string> text(const std::string& key) const {
        if (outside_) {
            if (auto it = overrides_.find(key); it != overrides_.end()) {
                return it->second;
            }
            if (auto env = environmentValue(key)) {
                return env;
            }
        }
        if (auto it = file_.find(key); it != file_.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    void read(const char* key, std::string& value) const {
        if (auto t = text(key)) {
            value = *t;
        }
    }

    void read(const char* key, double& value) const {
        if (auto t = text(key)) {
            bool ok = false;
            const double v = QString::fromStdString(*t).trimmed().toDouble(&ok);
            if (ok) {
                value = double(float(v));  // single precision, as the synthesizer's own defaults are
            }
        }
    }

    void read(const char* key, int& value) const {
        if (auto t = text(key)) {
            bool ok = false;
            const double v = QString::fromStdString(*t).trimmed().toDouble(&ok);
            if (ok && v > -1e9 && v < 1e9) {
                value = int(v);
            }
        }
    }

    void read(const char* key, bool& value) const {
        if (auto t = text(key)) {
            const QString w = QString::fromStdString(*t).trimmed().toLower();
            if (w == QLatin1String("true") || w == QLatin1String("on") || w == QLatin1String("yes") ||
                w == QLatin1String("1")) {
                value = true;
            } else if (w == QLatin1String("false") || w == QLatin1String("off") || w == QLatin1String("no") ||
                       w == QLatin1String("0")) {
                value = false;
            }
        }
    }

    void read(const char* key, sound::Level& value) const {
        if (auto t = text(key)) {
            sound::Level level = value;
            if (sound::parseLevelWords(*t, level)) {
                value = level;
            }
        }
    }

    void read(const char* key, midi::SynthReset& value) const {
        if (auto t = text(key)) {
            if (auto reset = midi::resetFromWord(QString::fromStdString(*t).trimmed().toStdString())) {
                value = *reset;
            }
        }
    }

    void read(const char* key, midi::Interpolation& value) const {
        if (auto t = text(key)) {
            if (auto method = midi::interpolationFromWord(QString::fromStdString(*t).trimmed().toStdString())) {
                value = *method;
            }
        }
    }

private:
    bool outside_;
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::string> file_;
};

Settings readFrom(const Source& source) {
    Settings s;
    midi::SynthSettings& synth = s.synth;
    source.read(keys::kSoundFont, synth.soundFont);
    source.read(keys::kGainDb, synth.gainDb);
    source.read(keys::kReverb, synth.reverb);
    source.read(keys::kReverbRoomSize, synth.reverbRoomSize);
    source.read(keys::kReverbDamping, synth.reverbDamping);
    source.read(keys::kReverbWidth, synth.reverbWidth);
    source.read(keys::kReverbLevel, synth.reverbLevel);
    source.read(keys::kChorus, synth.chorus);
    source.read(keys::kChorusVoices, synth.chorusVoices);
    source.read(keys::kChorusLevel, synth.chorusLevel);
    source.read(keys::kChorusSpeed, synth.chorusSpeed);
    source.read(keys::kChorusDepth, synth.chorusDepth);
    source.read(keys::kInterpolation, synth.interpolation);
    source.read(keys::kPolyphony, synth.polyphony);
    synth = synth.clamped();
    source.read(keys::kCaptureInput, s.captureInput);
    if (s.captureInput.empty()) {
        s.captureInput = "default";
    }
    source.read(keys::kCaptureLevel, s.level);
    source.read(keys::kMidiOutput, s.port.output);
    source.read(keys::kMidiReset, s.port.reset);
    source.read(keys::kMidiSettleMs, s.port.settleMs);
    source.read(keys::kMidiNoiseFloorDb, s.port.noiseFloorDb);
    source.read(keys::kMidiQuietMs, s.port.quietMs);
    s.port = s.port.clamped();
    return s;
}

// Numbers are single precision, as the synthesizer's own defaults are: the file holds the shortest text that
// reads back as the same float ("0.2", not "0.20000000298023224").
QString shortNumberText(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, float(value));
    return QString::fromLatin1(text, int(result.ptr - text));
}

}  // namespace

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

Settings load() { return readFrom(Source(true, true)); }

Settings loadFile() { return readFrom(Source(true, false)); }

std::string save(const Settings& settings) {
    const QString path = QString::fromStdString(filePath());
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return "The settings could not be saved: the folder " + QFileInfo(path).absolutePath().toStdString() +
               " cannot be made.";
    }
    QSettings stored(path, QSettings::IniFormat);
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
    stored.sync();
    if (stored.status() != QSettings::NoError) {
        return "The settings could not be saved in " + path.toStdString() + ": the file cannot be written.";
    }
    return {};
}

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
    if (!fileIgnored() && !loadFile().synth.soundFont.empty()) {
        return "the settings file";
    }
    return "the desktop's default";
}

std::string soundFontInUse() { return midi::findSoundFont(load().synth.soundFont).path; }

}  // namespace sonabar::settings
