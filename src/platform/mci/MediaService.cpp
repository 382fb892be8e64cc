#include "platform/mci/MediaService.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/sound/SoundCard.h"
#include "platform/sound/SoundCards.h"
#include "settings/Settings.h"

namespace sonabar::mci {

namespace {

const Phrase kWait{"wait", ValueKind::None};
const Phrase kNotify{"notify", ValueKind::None};
// `close NAME keep`: a recording that was not saved stays in the state folder, to be offered at the window's start.
const Phrase kKeep{"keep", ValueKind::None};

bool hasPhrase(const std::vector<Phrase>& phrases, std::string_view words) {
    return std::any_of(phrases.begin(), phrases.end(), [&](const Phrase& p) { return p.words == words; });
}

// The device type a file name suggests, when no type is given.
std::string_view typeForFile(std::string_view file) {
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    const std::string_view extension = file.substr(dot + 1);
    if (sameWord(extension, "wav")) {
        return "waveaudio";
    }
    if (sameWord(extension, "mid") || sameWord(extension, "midi") || sameWord(extension, "rmi")) {
        return "sequencer";
    }
    return {};
}

}  // namespace

ServiceSettings ServiceSettings::load() { return {settings::load(), settings::soundFontSetting()}; }

MediaService::MediaService(std::shared_ptr<sound::SoundCard> card,
                           std::function<std::shared_ptr<sound::SoundCard>()> reopenCard, ServiceSettings chosen)
    : MediaService(std::move(card), std::move(chosen)) {
    reopenCard_ = std::move(reopenCard);
}

MediaService::MediaService(std::shared_ptr<sound::SoundCard> card, ServiceSettings chosen) {
    // A file size limit (ulimit -f) reached while recording or saving would otherwise kill the process and the
    // capture with it; ignored, it makes the write fail, and the recording stops or the save reports a full disk.
    // A handler the program set itself stays.
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
    context_.card = std::move(card);
    *context_.settings = std::move(chosen);
    openPhrases_ = {{"type", ValueKind::Word}, {"alias", ValueKind::Word}, kWait, kNotify};
    for (const DeviceType* type : deviceTypes()) {
        TypeEntry entry{type, {}};
        for (const Verb& verb : type->verbs) {
            VerbEntry verbEntry{&verb, verb.phrases};
            verbEntry.phrases.push_back(kWait);
            verbEntry.phrases.push_back(kNotify);
            entry.verbs.push_back(std::move(verbEntry));
        }
        types_.push_back(std::move(entry));
        for (const Phrase& phrase : type->openPhrases) {
            if (!hasPhrase(openPhrases_, phrase.words)) {
                openPhrases_.push_back(phrase);
            }
        }
    }
}

MediaService::~MediaService() {
    std::lock_guard lock(mutex_);
    // The service ends without anyone closing its devices (a program that ended without `close`): an unsaved
    // recording is kept, as after a crash, since nobody said it was not wanted.
    // Closing in reverse order of opening lets a device that leans on an earlier one go first.
    while (!devices_.empty()) {
        devices_.pop_back();
    }
}

void MediaService::useSettings(ServiceSettings chosen) {
    std::lock_guard lock(mutex_);
    *context_.settings = std::move(chosen);
}

namespace {

// What the process's owner handed in before its service was made.
std::mutex processSettingsMutex;
ServiceSettings processSettings;

// The process's card, recording without a song what the settings choose (a card that cannot, the virtual card,
// keeps its own mix).
std::shared_ptr<sound::SoundCard> openCardWithChosenInput(const std::string& input) {
    std::shared_ptr<sound::SoundCard> card = sound::openDefaultCard();
    if (card) {
        card->setCaptureInput(input);
    }
    return card;
}

}  // namespace

MediaService& MediaService::process() {
    static MediaService service = [] {
        std::lock_guard lock(processSettingsMutex);
        // A card taken again after its server went away records what the one before did (see openDevice()).
        return MediaService(openCardWithChosenInput(processSettings.chosen.captureInput),
                            [] { return sound::openDefaultCard(); }, processSettings);
    }();
    return service;
}

void MediaService::useProcessSettings(ServiceSettings chosen) {
    chooseProcessSettings(chosen);
    process().useSettings(std::move(chosen));
}

void MediaService::chooseProcessSettings(ServiceSettings chosen) {
    std::lock_guard lock(processSettingsMutex);
    processSettings = std::move(chosen);
}

std::int32_t MediaService::send(std::string_view command, std::string& reply) {
    std::lock_guard lock(mutex_);
    reply.clear();
    setErrorDetail(0, {});
    const std::int32_t code = run(command, reply);
    if (code != kOk) {
        reply.clear();
    }
    return code;
}

std::int32_t MediaService::send(const char* command, char* reply, std::uint32_t capacity) {
    if (capacity > 0 && reply == nullptr) {
        return kNoReplyBuffer;
    }
    std::string text;
    std::int32_t code = command == nullptr ? kEmptyCommand : send(std::string_view(command), text);
    if (code == kOk && capacity > 0 && text.size() + 1 > capacity) {
        code = kReplyTooLong;
    }
    if (capacity > 0) {
        if (code != kOk) {
            text.clear();
        }
        std::memcpy(reply, text.c_str(), text.size() + 1);
    }
    return code;
}

bool MediaService::isKnownVerb(std::string_view verb) const {
    for (const TypeEntry& type : types_) {
        for (const VerbEntry& entry : type.verbs) {
            if (sameWord(entry.verb->name, verb)) {
                return true;
            }
        }
    }
    return false;
}

MediaService::OpenDevice* MediaService::findDevice(std::string_view name) {
    for (OpenDevice& open : devices_) {
        if (sameWord(open.name, name)) {
            return &open;
        }
    }
    return nullptr;
}

std::int32_t MediaService::run(std::string_view command, std::string& reply) {
    std::vector<Token>& tokens = tokens_;
    if (const std::int32_t code = tokenize(command, tokens); code != kOk) {
        return code;
    }
    const Token& verbToken = tokens[0];
    if (!verbToken.quoted && sameWord(verbToken.text, "open")) {
        return openDevice(command, tokens, reply);
    }
    // A song and its capture are paired by the order of commands: a song's `play`, then `record` (opening a device
    // between them aside). Any other command first ends the pairing: the song plays on alone, and a later capture
    // is a plain one.
    if (songAwaitsCapture_ && (verbToken.quoted || !sameWord(verbToken.text, "record"))) {
        endPairing();
    }
    songAwaitsCapture_ = false;
    if (!verbToken.quoted && sameWord(verbToken.text, "close")) {
        return closeDevice(command, tokens);
    }
    if (verbToken.quoted || !isKnownVerb(verbToken.text)) {
        return kUnknownVerb;
    }
    if (tokens.size() < 2) {
        return kMissingDeviceName;
    }
    if (!tokens[1].quoted && sameWord(tokens[1].text, "all")) {
        return kAllNotSupported;
    }
    OpenDevice* open = findDevice(tokens[1].text);
    if (open == nullptr) {
        return kUnknownDevice;
    }
    const VerbEntry* entry = nullptr;
    for (const VerbEntry& candidate : open->type->verbs) {
        if (sameWord(candidate.verb->name, verbToken.text)) {
            entry = &candidate;
        }
    }
    if (entry == nullptr) {
        return kUnsupportedCommand;
    }
    Arguments arguments;
    if (const std::int32_t code =
            matchArguments(command, tokens, 2, entry->verb->positional, entry->phrases, arguments);
        code != kOk) {
        return code;
    }
    const std::int32_t code = entry->verb->run(*open->device, arguments, reply);
    songAwaitsCapture_ = code == kOk && sameWord(open->type->type->name, "sequencer") && sameWord(verbToken.text, "play");
    if (code == kOk && arguments.has("wait")) {
        // Nothing can follow a command that waits until it is done: a song that waits plays alone.
        endPairing();
        open->device->waitUntilDone();
    }
    return code;
}

bool MediaService::waitForEnd(std::string_view name, std::chrono::milliseconds most) {
    std::lock_guard lock(mutex_);
    // As any command between a song's `play` and `record`, it leaves the song to play alone.
    if (songAwaitsCapture_) {
        endPairing();
    }
    OpenDevice* open = findDevice(name);
    return open == nullptr || open->device->waitForEnd(most);
}

void MediaService::endPairing() {
    songAwaitsCapture_ = false;
    if (context_.card) {
        context_.card->endPairing();
    }
}

std::int32_t MediaService::openDevice(std::string_view command, const std::vector<Token>& tokens, std::string& reply) {
    Arguments arguments;
    if (const std::int32_t code = matchArguments(command, tokens, 1, ValueKind::Path, openPhrases_, arguments);
        code != kOk) {
        return code;
    }
    if (!arguments.positional) {
        return kMissingDeviceName;
    }
    OpenRequest request;
    request.element = *arguments.positional;
    request.isNew = !tokens[1].quoted && sameWord(request.element, "new");
    request.arguments = &arguments;

    std::string_view typeName;
    if (const Arguments::Entry* type = arguments.find("type")) {
        typeName = type->text;
    } else if (!request.isNew) {
        typeName = typeForFile(request.element);
    }
    if (typeName.empty()) {
        return kMissingParameter;
    }
    const TypeEntry* type = nullptr;
    for (const TypeEntry& candidate : types_) {
        if (sameWord(candidate.type->name, typeName)) {
            type = &candidate;
        }
    }
    if (type == nullptr) {
        return kUnknownDeviceType;
    }
    for (const Arguments::Entry& entry : arguments.entries()) {
        if (!hasPhrase({{"type"}, {"alias"}, kWait, kNotify}, entry.phrase) &&
            !hasPhrase(type->type->openPhrases, entry.phrase)) {
            return kUnknownKeyword;
        }
    }
    if (const Arguments::Entry* alias = arguments.find("alias")) {
        request.alias = alias->text;
    } else if (request.isNew) {
        return kAliasRequired;
    }
    const std::string name = request.alias.empty() ? request.element : request.alias;
    if (sameWord(name, "all")) {
        return kReservedAlias;
    }
    if (findDevice(name) != nullptr) {
        return kAliasInUse;
    }

    // A card whose sound server went away records nothing; devices already open keep theirs, new ones get a new
    // card chosen as at start (the server again if it is back, else the virtual card when the choice is auto).
    if (reopenCard_ && context_.card && !context_.card->connected()) {
        if (std::shared_ptr<sound::SoundCard> card = reopenCard_()) {
            // The user's choice of what to record outlasts the server's absence (the virtual card has only its mix).
            card->setCaptureInput(context_.card->captureInput());
            context_.card = std::move(card);
        }
    }
    std::unique_ptr<Device> device;
    if (const std::int32_t code = type->type->open(request, context_, device); code != kOk) {
        return code;
    }
    if (!device) {
        return kInternalError;
    }
    // Device numbers start at 1; a closed device's number is given to the next one opened.
    int number = 1;
    while (std::any_of(devices_.begin(), devices_.end(), [&](const OpenDevice& d) { return d.number == number; })) {
        ++number;
    }
    devices_.push_back(OpenDevice{name, number, type, std::move(device)});
    reply = decimal(static_cast<std::uint64_t>(number));
    return kOk;
}

std::int32_t MediaService::closeDevice(std::string_view command, const std::vector<Token>& tokens) {
    if (tokens.size() < 2) {
        return kMissingDeviceName;
    }
    Arguments arguments;
    if (const std::int32_t code =
            matchArguments(command, tokens, 2, ValueKind::None, {kWait, kNotify, kKeep}, arguments);
        code != kOk) {
        return code;
    }
    // Without `keep`, closing ends an unsaved recording with its device; nothing else asks for it again.
    const bool keep = arguments.has(kKeep.words);
    if (!tokens[1].quoted && sameWord(tokens[1].text, "all")) {
        while (!devices_.empty()) {
            if (!keep) {
                devices_.back().device->discardUnsaved();
            }
            devices_.pop_back();
        }
        return kOk;
    }
    OpenDevice* open = findDevice(tokens[1].text);
    if (open == nullptr) {
        return kUnknownDevice;
    }
    if (!keep) {
        open->device->discardUnsaved();
    }
    devices_.erase(devices_.begin() + (open - devices_.data()));
    return kOk;
}

}  // namespace sonabar::mci
