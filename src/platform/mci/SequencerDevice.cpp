#include "platform/mci/SequencerDevice.h"

#include <chrono>
#include <thread>

#include "platform/mci/ErrorCodes.h"
#include "platform/midi/SongPlayer.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::mci {

namespace {

constexpr std::string_view kStatusItems[] = {"mode",        "length",           "position", "ready",
                                             "time format", "number of tracks", "tempo",    "media present",
                                             "start position"};

std::vector<Phrase> statusPhrases() {
    std::vector<Phrase> phrases;
    for (std::string_view item : kStatusItems) {
        phrases.push_back({item, ValueKind::None});
    }
    return phrases;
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
    midi::OpenFailure failure;
    std::shared_ptr<midi::SongPlayer> player = midi::SongPlayer::open(request.element, failure);
    switch (failure.error) {
        case midi::OpenError::None:
            break;
        case midi::OpenError::FileNotFound:
            return kFileNotFound;
        case midi::OpenError::NotMidi:
            return kBadFileContents;
        case midi::OpenError::NoSoundFont:
            return kNoSoundFont;
        case midi::OpenError::NoSynth:
            return kSoundFontUnusable;
    }
    device = std::make_unique<SequencerDevice>(context.card, std::move(player));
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
            {"set", ValueKind::None, {{"time format", ValueKind::Word}}, &call<&SequencerDevice::set>},
            {"status", ValueKind::None, statusPhrases(), &call<&SequencerDevice::status>},
        },
        {},
        &openSequencer,
    };
    return type;
}

SequencerDevice::SequencerDevice(std::shared_ptr<sound::SoundCard> card, std::shared_ptr<midi::SongPlayer> player)
    : card_(std::move(card)), player_(std::move(player)) {
    card_->addSource(player_);
}

SequencerDevice::~SequencerDevice() { card_->removeSource(player_); }

void SequencerDevice::waitUntilDone() {
    while (player_->mode() == midi::PlayerMode::Playing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    // A `record` sent right after starts on the same block, and its capture holds the song exactly. The song is
    // held before it is told to play: the other way round, the card could play its first blocks before the hold.
    card_->startWithNextCapture(player_);
    player_->play(fromMs, toMs);
    return kOk;
}

std::int32_t SequencerDevice::stop(const Arguments& /*arguments*/, std::string& /*reply*/) {
    player_->stop();
    return kOk;
}

std::int32_t SequencerDevice::pause(const Arguments& /*arguments*/, std::string& /*reply*/) {
    player_->pause();
    return kOk;
}

std::int32_t SequencerDevice::resume(const Arguments& /*arguments*/, std::string& /*reply*/) {
    player_->resume();
    return kOk;
}

std::int32_t SequencerDevice::seek(const Arguments& arguments, std::string& /*reply*/) {
    if (arguments.has("to start")) {
        player_->seek(0);
    } else if (arguments.has("to end")) {
        player_->seek(player_->lengthMs());
    } else if (const Arguments::Entry* to = arguments.find("to")) {
        if (to->number > player_->lengthMs()) {
            return kOutOfRange;
        }
        player_->seek(std::uint32_t(to->number));
    } else {
        return kMissingParameter;
    }
    return kOk;
}

std::int32_t SequencerDevice::set(const Arguments& arguments, std::string& /*reply*/) {
    const Arguments::Entry* format = arguments.find("time format");
    if (format == nullptr) {
        return kMissingParameter;
    }
    // Songs are timed in milliseconds only.
    if (!sameWord(format->text, "milliseconds") && !sameWord(format->text, "ms")) {
        return kUnsupportedFormat;
    }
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
    }
    return kOk;
}

}  // namespace sonabar::mci
