#include "platform/mci/SequencerDevice.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/midi/PortPlayer.h"
#include "platform/midi/SongPlayer.h"
#include "platform/midi/SoundFont.h"
#include "platform/sound/SongEndGate.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::mci {

namespace {

constexpr std::string_view kStatusItems[] = {"mode",        "length",           "position", "ready",
                                             "time format", "number of tracks", "tempo",    "media present",
                                             "start position", "soundfont",
                                             "gain",        "reverb",           "chorus",   "interpolation",
                                             "polyphony",   "reverb room size", "reverb damping", "reverb width",
                                             "reverb level", "chorus voices",   "chorus level",   "chorus speed",
                                             "chorus depth", "output",           "reset",          "settle",
                                             "noise floor", "quiet time",       "error"};

// The synthesizer's numbers that `set` takes and `status` tells, each with its field and range.
struct SoundNumber {
    std::string_view item;
    double midi::SynthSettings::*field;
    double low;
    double high;
};

constexpr SoundNumber kSoundNumbers[] = {
    {"reverb room size", &midi::SynthSettings::reverbRoomSize, 0.0, midi::SynthLimits::kRoomSizeMax},
    {"reverb damping", &midi::SynthSettings::reverbDamping, 0.0, midi::SynthLimits::kDampingMax},
    {"reverb width", &midi::SynthSettings::reverbWidth, 0.0, midi::SynthLimits::kWidthMax},
    {"reverb level", &midi::SynthSettings::reverbLevel, 0.0, midi::SynthLimits::kReverbLevelMax},
    {"chorus level", &midi::SynthSettings::chorusLevel, 0.0, midi::SynthLimits::kChorusLevelMax},
    {"chorus speed", &midi::SynthSettings::chorusSpeed, midi::SynthLimits::kChorusSpeedMin,
     midi::SynthLimits::kChorusSpeedMax},
    {"chorus depth", &midi::SynthSettings::chorusDepth, 0.0, midi::SynthLimits::kChorusDepthMax},
};

// What `set` takes: the time format and the synthesizer's settings.
const std::vector<Phrase>& setPhrases() {
    static const std::vector<Phrase> phrases = {
        {"time format", ValueKind::Word}, {"soundfont", ValueKind::Path},     {"gain", ValueKind::Word},
        {"reverb", ValueKind::Word},      {"chorus", ValueKind::Word},        {"interpolation", ValueKind::Word},
        {"polyphony", ValueKind::Number}, {"chorus voices", ValueKind::Number},
        {"reverb room size", ValueKind::Word}, {"reverb damping", ValueKind::Word}, {"reverb width", ValueKind::Word},
        {"reverb level", ValueKind::Word}, {"chorus level", ValueKind::Word}, {"chorus speed", ValueKind::Word},
        {"chorus depth", ValueKind::Word},
        {"output", ValueKind::Path},      {"reset", ValueKind::Word},         {"settle", ValueKind::Number},
        {"noise floor", ValueKind::Word}, {"quiet time", ValueKind::Number},
    };
    return phrases;
}

// "on" or "off" (also true/false, yes/no, 1/0).
std::optional<bool> onOff(std::string_view word) {
    for (std::string_view on : {"on", "true", "yes", "1"}) {
        if (sameWord(word, on)) {
            return true;
        }
    }
    for (std::string_view off : {"off", "false", "no", "0"}) {
        if (sameWord(word, off)) {
            return false;
        }
    }
    return std::nullopt;
}

// A number such as "6", "-3.5" or "+1.5" (dB, Hz, ms or a plain factor).
std::optional<double> decibels(std::string_view word) {
    if (!word.empty() && word.front() == '+') {
        word.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return double(float(value));  // single precision, as every synthesizer value
}

// The shortest text of a number of dB: "0", "6", "-3.5".
std::string decibelText(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, float(value));
    return std::string(text, result.ptr);
}

std::vector<Phrase> statusPhrases() {
    std::vector<Phrase> phrases;
    for (std::string_view item : kStatusItems) {
        phrases.push_back({item, ValueKind::None});
    }
    return phrases;
}

// The failure of a song's SoundFont: the chosen one is named, with where it is chosen (`setting`: where the
// settings in force name it, or a `set` command to the device when null) and why it cannot be used, in one
// sentence; without a choice, the code's own text says that none is installed or the default does not load.
std::int32_t refuseSoundFont(const midi::OpenFailure& failure, const std::string& chosen, const std::string* setting) {
    const std::int32_t code = failure.error == midi::OpenError::NoSoundFont ? kNoSoundFont : kSoundFontUnusable;
    // A file that passes every look but does not load is damaged: the player's text says so.
    const std::string fault = failure.error == midi::OpenError::NoSynth && midi::soundFontFault(chosen).empty()
                                  ? std::string("the synthesizer cannot load it: it is damaged")
                                  : std::string();
    const std::string why = fault.empty() && !chosen.empty() ? midi::soundFontFault(chosen) : fault;
    const std::string sentence = why.empty() || chosen.empty() ? std::string()
                                 : setting != nullptr
                                     ? midi::soundFontSentence(chosen, *setting, why)
                                     : midi::soundFontSentence(chosen, "set for this song", why);
    if (!sentence.empty()) {
        setErrorSentence(code, sentence);
    } else {
        setErrorDetail(code, failure.text);
    }
    return code;
}

template <std::int32_t (SequencerDevice::*method)(const Arguments&, std::string&)>
std::int32_t call(Device& device, const Arguments& arguments, std::string& reply) {
    return (static_cast<SequencerDevice&>(device).*method)(arguments, reply);
}

std::int32_t openSequencer(const OpenRequest& request, const DeviceContext& context, std::unique_ptr<Device>& device) {
    if (request.isNew || request.element.empty()) {
        return kMissingParameter;
    }
    if (!context.card) {
        return kNoSoundCard;
    }
    // Each song takes the settings in force when it is opened, as the service's owner handed them in.
    const ServiceSettings& chosen = *context.settings;
    const midi::SynthSettings& sound = chosen.chosen.synth;
    midi::OpenFailure failure;
    std::shared_ptr<midi::SongPlayer> player = midi::SongPlayer::open(request.element, sound, failure);
    // What is wrong with the file, in the reader's words, goes with the code to whoever reports it.
    auto refuse = [&failure](std::int32_t code) {
        setErrorDetail(code, failure.text);
        return code;
    };
    switch (failure.error) {
        case midi::OpenError::None:
            break;
        case midi::OpenError::FileNotFound:
            return refuse(kFileNotFound);
        case midi::OpenError::NotMidi:
            return refuse(kBadFileContents);
        case midi::OpenError::NoSoundFont:
        case midi::OpenError::NoSynth:
            return refuseSoundFont(failure, sound.soundFont, &chosen.soundFontSetting);
    }
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(request.element, error);
    device = std::make_unique<SequencerDevice>(context.card, std::move(player), sound,
                                               error ? request.element : full.lexically_normal().string(),
                                               context.lastSong, chosen.chosen.port, chosen.soundFontSetting);
    return kOk;
}

}  // namespace

const DeviceType& sequencerDeviceType() {
    static const DeviceType type{
        "sequencer",
        {
            {"play",
             ValueKind::None,
             {{"from", ValueKind::Number}, {"to", ValueKind::Number}},
             &call<&SequencerDevice::play>},
            {"stop", ValueKind::None, {}, &call<&SequencerDevice::stop>},
            {"pause", ValueKind::None, {}, &call<&SequencerDevice::pause>},
            {"resume", ValueKind::None, {}, &call<&SequencerDevice::resume>},
            {"seek",
             ValueKind::None,
             {{"to start", ValueKind::None}, {"to end", ValueKind::None}, {"to", ValueKind::Number}},
             &call<&SequencerDevice::seek>},
            {"set", ValueKind::None, setPhrases(), &call<&SequencerDevice::set>},
            {"status", ValueKind::None, statusPhrases(), &call<&SequencerDevice::status>},
            {"info", ValueKind::None, {{"outputs", ValueKind::None}}, &call<&SequencerDevice::info>},
        },
        {},
        &openSequencer,
    };
    return type;
}

SequencerDevice::SequencerDevice(std::shared_ptr<sound::SoundCard> card, std::shared_ptr<midi::SongPlayer> player,
                                 const midi::SynthSettings& sound, std::string path, std::shared_ptr<SongCue> cue,
                                 const midi::PortSettings& port, std::string soundFontSetting)
    : card_(std::move(card)),
      synth_(std::move(player)),
      synthSound_(sound),
      sound_(sound),
      path_(std::move(path)),
      cue_(std::move(cue)),
      port_(port.clamped()),
      soundFontSetting_(std::move(soundFontSetting)),
      player_(synth_) {
    card_->addSource(synth_);
}

SequencerDevice::~SequencerDevice() {
    // A song on a port stops here, and its synth is silenced.
    player_.reset();
    portPlayer_.reset();
    card_->removeSource(synth_);
}

void SequencerDevice::waitUntilDone() {
    while (player_->mode() == midi::PlayerMode::Playing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SequencerDevice::playWith(std::shared_ptr<midi::Player> next, std::optional<std::uint32_t>& fromMs) {
    if (next != player_) {
        player_->stop();
        if (!fromMs) {
            fromMs = player_->positionMs();
        }
        player_ = std::move(next);
    }
}

// The song that plays now is the one the next `record` records (see SongCue).
void SequencerDevice::cueSong() {
    if (cue_) {
        cue_->path = path_;
        cue_->playing = [player = std::weak_ptr<midi::Player>(player_)] {
            const std::shared_ptr<midi::Player> held = player.lock();
            return held && held->mode() == midi::PlayerMode::Playing;
        };
    }
}

// The song goes to the chosen port, opened anew when it is another one or has gone away since.
std::int32_t SequencerDevice::playOnPort(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs) {
    if (!openPort_ || openPort_->name() != port_.output || !openPort_->connected()) {
        openPort_.reset();
        std::string why;
        std::unique_ptr<midi::MidiPort> opened = midi::openOutput(port_.output, why);
        if (!opened) {
            const std::vector<std::string> present = midi::outputs();
            const bool listed = std::find(present.begin(), present.end(), port_.output) != present.end();
            const std::int32_t code = listed ? kMidiOutputUnusable : kUnknownMidiOutput;
            setErrorDetail(code, why);
            return code;
        }
        openPort_ = std::move(opened);
    }
    if (!portPlayer_) {
        // The song as the built-in synthesizer's player read it when the device opened.
        portPlayer_ = std::make_shared<midi::PortPlayer>(synth_->song());
    }
    playWith(portPlayer_, fromMs);
    // What the song and its recording tell each other: the recording ends at the synth's noise floor.
    auto external = std::make_shared<sound::ExternalSong>(port_.noiseFloorDb, port_.quietMs);
    portPlayer_->play(openPort_, port_, fromMs, toMs, external);
    if (cue_) {
        cue_->external = std::move(external);
    }
    cueSong();
    return kOk;
}

std::int32_t SequencerDevice::playOnSynth(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs) {
    playWith(synth_, fromMs);
    if (sound_ != synthSound_) {
        // Settings changed since the song was opened: it plays on, from where it stands, with a synthesizer that
        // sounds as they say.
        midi::OpenFailure failure;
        std::shared_ptr<midi::SongPlayer> changed = synth_->withSound(sound_, failure);
        if (!changed) {
            return refuseSoundFont(failure, sound_.soundFont,
                                   sound_.soundFont == synthSound_.soundFont ? &soundFontSetting_ : nullptr);
        }
        card_->removeSource(synth_);
        synth_ = std::move(changed);
        synthSound_ = sound_;
        card_->addSource(synth_);
        player_ = synth_;
    }
    // The song starts in the block in which the card pairs it with its next capture: a `record` sent next holds
    // it from its first frame (see MediaService::run()).
    synth_->play(fromMs, toMs, true);
    card_->startWithNextCapture(synth_);
    if (cue_) {
        cue_->external.reset();
    }
    cueSong();
    return kOk;
}

std::int32_t SequencerDevice::play(const Arguments& arguments, std::string& /*reply*/) {
    const Arguments::Entry* from = arguments.find("from");
    const Arguments::Entry* to = arguments.find("to");
    const std::uint64_t length = player_->lengthMs();
    const std::uint64_t start = from != nullptr ? from->number : player_->positionMs();
    const std::uint64_t end = to != nullptr ? to->number : length;
    if (start > length || end > length || end < start) {
        return kOutOfRange;
    }
    std::optional<std::uint32_t> fromMs;
    std::optional<std::uint32_t> toMs;
    if (from != nullptr) {
        fromMs = std::uint32_t(start);
    }
    if (to != nullptr) {
        toMs = std::uint32_t(end);
    }
    return port_.builtIn() ? playOnSynth(fromMs, toMs) : playOnPort(fromMs, toMs);
}

std::int32_t SequencerDevice::stop(const Arguments& /*arguments*/, std::string& /*reply*/) {
    player_->stop();
    return kOk;
}

std::int32_t SequencerDevice::pause(const Arguments& /*arguments*/, std::string& /*reply*/) {
    // A song that does not play cannot be paused; one already paused stays so.
    const midi::PlayerMode now = player_->mode();
    if (now != midi::PlayerMode::Playing && now != midi::PlayerMode::Paused) {
        return kNotApplicable;
    }
    player_->pause();
    return kOk;
}

std::int32_t SequencerDevice::resume(const Arguments& /*arguments*/, std::string& /*reply*/) {
    if (player_->mode() != midi::PlayerMode::Paused) {
        return kNotApplicable;
    }
    player_->resume();
    return kOk;
}

std::int32_t SequencerDevice::seek(const Arguments& arguments, std::string& /*reply*/) {
    std::uint32_t ms = 0;
    if (arguments.has("to start")) {
        ms = 0;
    } else if (arguments.has("to end")) {
        ms = player_->lengthMs();
    } else if (const Arguments::Entry* to = arguments.find("to")) {
        if (to->number > player_->lengthMs()) {
            return kOutOfRange;
        }
        ms = std::uint32_t(to->number);
    } else {
        return kMissingParameter;
    }
    player_->seek(ms);
    return kOk;
}

std::int32_t SequencerDevice::set(const Arguments& arguments, std::string& /*reply*/) {
    if (arguments.entries().empty() ||
        (arguments.entries().size() == 1 && (arguments.has("wait") || arguments.has("notify")))) {
        return kMissingParameter;
    }
    if (const Arguments::Entry* format = arguments.find("time format")) {
        // Songs are timed in milliseconds only.
        if (!sameWord(format->text, "milliseconds") && !sameWord(format->text, "ms")) {
            return kUnsupportedFormat;
        }
    }
    if (const std::int32_t code = setPort(arguments); code != kOk) {
        return code;
    }
    return setSound(arguments);
}

// The output and its reset, settle time, noise floor and quiet time: all checked before any changes; they act from
// the next play.
std::int32_t SequencerDevice::setPort(const Arguments& arguments) {
    midi::PortSettings wanted = port_;
    if (const Arguments::Entry* output = arguments.find("output")) {
        if (sameWord(output->text, midi::kBuiltInOutput)) {
            wanted.output = std::string(midi::kBuiltInOutput);
        } else {
            const std::vector<std::string> present = midi::outputs();
            if (std::find(present.begin(), present.end(), output->text) == present.end()) {
                // An ALSA port may also be named by its numbers ("128:0"): it is taken when it opens.
                std::string why;
                if (!midi::openOutput(output->text, why)) {
                    setErrorDetail(kUnknownMidiOutput, "\"" + output->text + "\" is not there");
                    return kUnknownMidiOutput;
                }
            }
            wanted.output = output->text;
        }
    }
    if (const Arguments::Entry* reset = arguments.find("reset")) {
        const std::optional<midi::SynthReset> kind = midi::resetFromWord(reset->text);
        if (!kind) {
            return kBadPortValue;
        }
        wanted.reset = *kind;
    }
    if (const Arguments::Entry* settle = arguments.find("settle")) {
        if (settle->number > 10000) {
            return kBadPortValue;
        }
        wanted.settleMs = int(settle->number);
    }
    if (const Arguments::Entry* floor = arguments.find("noise floor")) {
        const std::optional<double> db = decibels(floor->text);
        if (!db || *db < -120.0 || *db > 0.0) {
            return kBadPortValue;
        }
        wanted.noiseFloorDb = *db;
    }
    if (const Arguments::Entry* quiet = arguments.find("quiet time")) {
        if (quiet->number < 50 || quiet->number > 15000) {
            return kBadPortValue;
        }
        wanted.quietMs = int(quiet->number);
    }
    port_ = wanted;
    return kOk;
}

std::int32_t SequencerDevice::info(const Arguments& arguments, std::string& reply) {
    if (!arguments.has("outputs")) {
        return kMissingParameter;
    }
    // One port a line, as `set midi output` takes it; none at all is said why, not answered with an empty line.
    const std::vector<std::string> present = midi::outputs();
    if (present.empty()) {
        return kNoMidiOutputs;
    }
    for (const std::string& name : present) {
        reply += (reply.empty() ? "" : "\n") + name;
    }
    return kOk;
}

// Checks every value first and changes nothing when one is refused; the settings act from the next play.
std::int32_t SequencerDevice::setSound(const Arguments& arguments) {
    midi::SynthSettings wanted = sound_;
    if (const Arguments::Entry* gain = arguments.find("gain")) {
        const std::optional<double> db = decibels(gain->text);
        if (!db || *db < midi::SynthLimits::kGainDbMin || *db > midi::SynthLimits::kGainDbMax) {
            return kBadSoundValue;
        }
        wanted.gainDb = *db;
    }
    if (const Arguments::Entry* reverb = arguments.find("reverb")) {
        const std::optional<bool> on = onOff(reverb->text);
        if (!on) {
            return kBadSoundValue;
        }
        wanted.reverb = *on;
    }
    if (const Arguments::Entry* chorus = arguments.find("chorus")) {
        const std::optional<bool> on = onOff(chorus->text);
        if (!on) {
            return kBadSoundValue;
        }
        wanted.chorus = *on;
    }
    if (const Arguments::Entry* interpolation = arguments.find("interpolation")) {
        const std::optional<midi::Interpolation> method = midi::interpolationFromWord(interpolation->text);
        if (!method) {
            return kBadSoundValue;
        }
        wanted.interpolation = *method;
    }
    for (const SoundNumber& number : kSoundNumbers) {
        if (const Arguments::Entry* given = arguments.find(number.item)) {
            const std::optional<double> value = decibels(given->text);
            if (!value || *value < number.low || *value > number.high) {
                return kBadSoundValue;
            }
            wanted.*number.field = *value;
        }
    }
    if (const Arguments::Entry* voices = arguments.find("chorus voices")) {
        if (voices->number > std::uint64_t(midi::SynthLimits::kChorusVoicesMax)) {
            return kBadSoundValue;
        }
        wanted.chorusVoices = int(voices->number);
    }
    if (const Arguments::Entry* polyphony = arguments.find("polyphony")) {
        if (polyphony->number < std::uint64_t(midi::SynthLimits::kPolyphonyMin) ||
            polyphony->number > std::uint64_t(midi::SynthLimits::kPolyphonyMax)) {
            return kBadSoundValue;
        }
        wanted.polyphony = int(polyphony->number);
    }
    if (const Arguments::Entry* font = arguments.find("soundfont")) {
        std::error_code ec;
        if (!std::filesystem::exists(font->text, ec)) {
            return kSoundFontMissing;
        }
        if (!midi::soundFontProblem(font->text).empty()) {
            return kNotSoundFont;
        }
        wanted.soundFont = font->text;
        // Loaded now, so that a damaged file is refused here and the next play finds it ready.
        if (!midi::SongPlayer::prepareSound(wanted).empty()) {
            return kSoundFontDamaged;
        }
    }
    sound_ = wanted;
    return kOk;
}

std::int32_t SequencerDevice::status(const Arguments& arguments, std::string& reply) {
    std::string_view item;
    int count = 0;
    for (const Arguments::Entry& entry : arguments.entries()) {
        if (entry.phrase != "wait" && entry.phrase != "notify") {
            item = entry.phrase;
            ++count;
        }
    }
    if (count != 1) {
        return count == 0 ? kMissingParameter : kConflictingKeywords;
    }
    if (item == "mode") {
        reply = midi::modeText(player_->mode());
    } else if (item == "length") {
        reply = decimal(player_->lengthMs());
    } else if (item == "position") {
        reply = decimal(player_->positionMs());
    } else if (item == "ready" || item == "media present") {
        reply = "true";
    } else if (item == "time format") {
        reply = "milliseconds";
    } else if (item == "number of tracks") {
        reply = decimal(std::uint64_t(player_->trackCount()));
    } else if (item == "tempo") {
        reply = decimal(std::uint64_t(player_->tempo()));
    } else if (item == "start position") {
        reply = "0";
    } else if (item == "soundfont") {
        reply = midi::findSoundFont(sound_.soundFont).path;
    } else if (item == "gain") {
        reply = decibelText(sound_.gainDb);
    } else if (item == "reverb") {
        reply = sound_.reverb ? "on" : "off";
    } else if (item == "chorus") {
        reply = sound_.chorus ? "on" : "off";
    } else if (item == "interpolation") {
        reply = midi::interpolationWord(sound_.interpolation);
    } else if (item == "polyphony") {
        reply = decimal(std::uint64_t(sound_.polyphony));
    } else if (item == "chorus voices") {
        reply = decimal(std::uint64_t(sound_.chorusVoices));
    } else if (item == "output") {
        reply = port_.output;
    } else if (item == "reset") {
        reply = midi::resetWord(port_.reset);
    } else if (item == "settle") {
        reply = decimal(std::uint64_t(port_.settleMs));
    } else if (item == "noise floor") {
        reply = decibelText(port_.noiseFloorDb);
    } else if (item == "quiet time") {
        reply = decimal(std::uint64_t(port_.quietMs));
    } else if (item == "error") {
        // Why the last song stopped before its end (its port went away); empty otherwise.
        reply = player_->error();
    }
    for (const SoundNumber& number : kSoundNumbers) {
        if (item == number.item) {
            reply = decibelText(sound_.*number.field);
        }
    }
    return kOk;
}

}  // namespace sonabar::mci
