#include "platform/mci/WaveAudioDevice.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/sound/CaptureSpool.h"
#include "platform/sound/LevelMeter.h"
#include "platform/sound/SongEndGate.h"
#include "platform/sound/SoundCard.h"
#include "platform/sound/Take.h"
#include "platform/sound/CaptureSaver.h"

namespace sonabar::mci {

namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
// The room a recording must find on the state disk to start: a fraction of a second, enough to tell a full disk.
constexpr std::uint64_t kRoomToStart = 64 * 1024;

// The keywords of `status` that name an item, and of `info`.
constexpr std::string_view kStatusItems[] = {
    "mode",          "length",        "position",    "ready",     "media present", "time format",   "channels",
    "bitspersample", "samplespersec", "bytespersec", "alignment", "format tag",    "start position", "error",
    "input",         "meter",         "levels",      "note",      "level"};

std::vector<Phrase> statusPhrases() {
    std::vector<Phrase> phrases;
    for (std::string_view item : kStatusItems) {
        phrases.push_back({item, ValueKind::None});
    }
    return phrases;
}

// The one item a status or info command asks for.
std::int32_t singleItem(const Arguments& arguments, std::string_view& item) {
    int count = 0;
    for (const Arguments::Entry& entry : arguments.entries()) {
        if (entry.phrase != "wait" && entry.phrase != "notify") {
            item = entry.phrase;
            ++count;
        }
    }
    return count == 0 ? kMissingParameter : count > 1 ? kConflictingKeywords : kOk;
}

template <std::int32_t (WaveAudioDevice::*method)(const Arguments&, std::string&)>
std::int32_t call(Device& device, const Arguments& arguments, std::string& reply) {
    return (static_cast<WaveAudioDevice&>(device).*method)(arguments, reply);
}

std::int32_t openWaveAudio(const OpenRequest& request, const DeviceContext& context, std::unique_ptr<Device>& device) {
    if (!request.isNew) {
        // The device records new takes; it does not load existing files.
        return kUnsupportedCommand;
    }
    if (!context.card) {
        return kNoSoundCard;
    }
    auto spool = sound::CaptureSpool::create();
    if (!spool) {
        return kSpoolFailed;
    }
    // A new capture saves at the user's level until a command sets another.
    device = std::make_unique<WaveAudioDevice>(context.card, std::move(spool), context.lastSong, context.settings,
                                               context.spareRing);
    return kOk;
}

std::int32_t saveErrorCode(sound::SaveError error) {
    switch (error) {
        case sound::SaveError::None:
            return kOk;
        case sound::SaveError::FolderMissing:
            return kSaveFolderMissing;
        case sound::SaveError::NoPermission:
            return kSaveNoPermission;
        case sound::SaveError::IsFolder:
            return kSaveIsFolder;
        case sound::SaveError::DiskFull:
            return kSaveDiskFull;
        case sound::SaveError::NameTooLong:
            return kSaveNameTooLong;
        case sound::SaveError::Failed:
            break;
    }
    return kSaveFailed;
}

}  // namespace

const DeviceType& waveAudioDeviceType() {
    static const DeviceType type{
        "waveaudio",
        {
            {"record",
             ValueKind::None,
             {{"from", ValueKind::Number}, {"to", ValueKind::Number}},
             &call<&WaveAudioDevice::record>},
            {"play",
             ValueKind::None,
             {{"from", ValueKind::Number}, {"to", ValueKind::Number}},
             &call<&WaveAudioDevice::play>},
            {"stop", ValueKind::None, {}, &call<&WaveAudioDevice::stop>},
            {"pause", ValueKind::None, {}, &call<&WaveAudioDevice::pause>},
            {"resume", ValueKind::None, {}, &call<&WaveAudioDevice::resume>},
            {"seek",
             ValueKind::None,
             {{"to start", ValueKind::None}, {"to end", ValueKind::None}, {"to", ValueKind::Number}},
             &call<&WaveAudioDevice::seek>},
            {"set",
             ValueKind::None,
             {{"time format", ValueKind::Word},
              {"alignment", ValueKind::Number},
              {"bitspersample", ValueKind::Number},
              {"samplespersec", ValueKind::Number},
              {"channels", ValueKind::Number},
              {"bytespersec", ValueKind::Number},
              {"format tag", ValueKind::Word},
              {"input", ValueKind::Path},
              {"level as played", ValueKind::None},
              {"level loudness", ValueKind::Word},
              {"level peak", ValueKind::None}},
             &call<&WaveAudioDevice::set>},
            {"status", ValueKind::None, statusPhrases(), &call<&WaveAudioDevice::status>},
            {"save", ValueKind::Path, {}, &call<&WaveAudioDevice::save>},
            {"info",
             ValueKind::None,
             {{"product", ValueKind::None}, {"inputs", ValueKind::None}, {"descriptions", ValueKind::None}},
             &call<&WaveAudioDevice::info>},
        },
        {},
        &openWaveAudio,
    };
    return type;
}

WaveAudioDevice::WaveAudioDevice(std::shared_ptr<sound::SoundCard> card, std::unique_ptr<sound::CaptureSpool> spool,
                                 std::shared_ptr<SongCue> cue, std::shared_ptr<const ServiceSettings> settings,
                                 std::shared_ptr<SpareRing> spare)
    : card_(std::move(card)),
      spool_(std::move(spool)),
      spare_(std::move(spare)),
      cue_(std::move(cue)),
      settings_(settings ? std::move(settings) : std::make_shared<const ServiceSettings>()),
      level_(settings_->chosen.level) {
    if (spare_) {
        ring_ = std::move(spare_->ring);
    }
    if (!ring_) {
        ring_ = std::make_shared<sound::FloatRing>(sound::TakeRecorder::kRingFrames);
    }
}

WaveAudioDevice::~WaveAudioDevice() {
    halt();
    // Only a ring nobody else holds and that is empty goes on: a take that could not drain it (its file would not
    // grow) leaves frames that belong to no other recording.
    if (spare_ && !spare_->ring && ring_.use_count() == 1 && ring_->available() == 0) {
        spare_->ring = std::move(ring_);
    }
    const std::string path = spool_->path();
    spool_.reset();
    // A spool that went (saved, discarded or empty) takes its details with it; a kept one keeps them.
    if (access(path.c_str(), F_OK) != 0) {
        unlink(sound::spoolDetailsPath(path).c_str());
    }
}

void WaveAudioDevice::discardUnsaved() {
    halt();
    spool_->discard();
}

void WaveAudioDevice::refresh() {
    if (recorder_ && recorder_->finished()) {
        card_->removeCapture(sink_);
        sink_.reset();
        // Everything recorded is in the spool before anything reads or saves it.
        recorder_->drain();
        overrun_ = recorder_->failed() && !spool_->writeFailed();
        position_ = recorder_->position();
        recorder_.reset();
        paused_ = false;
        noteStop();
    }
    if (player_ && player_->finished()) {
        card_->removeSource(player_);
        position_ = player_->position();
        player_.reset();
        paused_ = false;
    }
}

void WaveAudioDevice::halt() {
    if (recorder_) {
        recorder_->finish();
    }
    if (player_) {
        player_->finish();
    }
    halting_ = true;
    refresh();
    halting_ = false;
}

void WaveAudioDevice::noteStop() {
    const auto now = std::chrono::system_clock::now();
    auto stoppedAt = now;
    if (!halting_) {
        // The take ended by itself (its end, a failure) and is seen only now: it stopped where its last frame was
        // recorded, counted on the card's clock from the take's start.
        const double seconds = static_cast<double>(position_ - std::min(position_, takeFrom_)) /
                               (sound::kSampleRate * std::max(card_->speed(), 1e-9));
        const auto recorded = takeStartedAt_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   std::chrono::duration<double>(std::ceil(seconds)));
        stoppedAt = std::min(now, recorded);
    }
    details_.stop = std::max(details_.start, std::chrono::system_clock::to_time_t(stoppedAt));
    sound::writeSpoolDetails(spool_->path(), details_);
}

std::uint64_t WaveAudioDevice::position() const {
    if (recorder_) {
        return recorder_->position();
    }
    if (player_) {
        return player_->position();
    }
    return position_;
}

std::uint64_t WaveAudioDevice::length() const {
    // While recording, the last frames may still be on their way to the spool.
    return recorder_ ? std::max(spool_->length(), recorder_->position()) : spool_->length();
}

std::uint64_t WaveAudioDevice::toFrames(std::uint64_t value) const {
    unsigned __int128 frames = value;
    switch (timeFormat_) {
        case TimeFormat::Milliseconds:
            frames = frames * sound::kSampleRate / 1000;
            break;
        case TimeFormat::Bytes:
            frames /= sound::kBlockAlign;
            break;
        case TimeFormat::Samples:
            break;
    }
    return frames > kNoEnd - 1 ? kNoEnd - 1 : static_cast<std::uint64_t>(frames);
}

std::uint64_t WaveAudioDevice::fromFrames(std::uint64_t frames) const {
    switch (timeFormat_) {
        case TimeFormat::Milliseconds:
            return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * 1000 / sound::kSampleRate);
        case TimeFormat::Bytes:
            return frames * sound::kBlockAlign;
        case TimeFormat::Samples:
            break;
    }
    return frames;
}

void WaveAudioDevice::waitUntilDone() {
    while (!waitForEnd(std::chrono::seconds(1))) {
    }
}

bool WaveAudioDevice::waitForEnd(std::chrono::milliseconds most) {
    // Asleep until the take rings that it has finished.
    const bool ended =
        paused_ || ((!recorder_ || recorder_->waitFinished(most)) && (!player_ || player_->waitFinished(most)));
    refresh();
    return ended;
}

std::int32_t WaveAudioDevice::record(const Arguments& arguments, std::string& /*reply*/) {
    const Arguments::Entry* from = arguments.find("from");
    const Arguments::Entry* to = arguments.find("to");
    if (arguments.has("wait") && to == nullptr) {
        return kWaitWithoutEnd;
    }
    refresh();
    const std::uint64_t start = from != nullptr ? toFrames(from->number) : position();
    if (start > length()) {
        return kOutOfRange;
    }
    const std::uint64_t end = to != nullptr ? toFrames(to->number) : kNoEnd;
    if (end < start) {
        return kOutOfRange;
    }
    // A full state disk refuses the recording here, rather than letting it start and stop at once.
    if (!spool_->reserve(kRoomToStart)) {
        const int error = errno;
        const std::string folder = std::filesystem::path(spool_->path()).parent_path().string();
        setErrorSentence(kSpoolFailed, "The recording cannot start: there is no room for it in " + folder +
                                           ", where recordings wait until they are saved (" + std::strerror(error) +
                                           "). Make room on that disk, then record again.");
        return kSpoolFailed;
    }
    halt();
    position_ = start;
    overrun_ = false;
    recorder_ = std::make_shared<sound::TakeRecorder>(*spool_, start, end, ring_, std::isfinite(card_->speed()));
    sink_ = recorder_;
    // A song on a MIDI port is recorded from the source chosen for it, from its synth's first sound to its end.
    if (cue_ && cue_->external && cue_->playing && cue_->playing()) {
        sink_ = std::make_shared<sound::SongEndGate>(recorder_, cue_->external);
        cue_->external.reset();
    }
    // A song that `play` has just started begins on the capture's first block (see SoundCard).
    card_->addCapture(sink_);
    recorder_->start();
    // The details are written once the capture runs, so that writing them never delays its start. A take from the
    // first frame starts a new recording; a later one adds to it and keeps its start.
    takeStartedAt_ = std::chrono::system_clock::now();
    takeFrom_ = start;
    // The song that `play` started last is this recording's when it still plays: the first record after it takes it.
    std::string song;
    if (cue_ && cue_->playing && cue_->playing()) {
        song = std::exchange(cue_->path, {});
        cue_->playing = nullptr;
    }
    if (start == 0 || details_.start == 0) {
        details_.start = std::chrono::system_clock::to_time_t(takeStartedAt_);
        details_.song = song;
    } else if (details_.song.empty()) {
        details_.song = song;
    }
    details_.stop = 0;
    sound::writeSpoolDetails(spool_->path(), details_);
    return kOk;
}

std::int32_t WaveAudioDevice::play(const Arguments& arguments, std::string& /*reply*/) {
    refresh();
    const std::uint64_t length = this->length();
    const Arguments::Entry* from = arguments.find("from");
    const Arguments::Entry* to = arguments.find("to");
    const std::uint64_t start = from != nullptr ? toFrames(from->number) : std::min(position(), length);
    const std::uint64_t end = to != nullptr ? toFrames(to->number) : length;
    if (start > length || end > length || end < start) {
        return kOutOfRange;
    }
    halt();
    position_ = start;
    player_ = std::make_shared<sound::TakePlayer>(*spool_, start, end);
    card_->addSource(player_);
    return kOk;
}

std::int32_t WaveAudioDevice::stop(const Arguments& /*arguments*/, std::string& /*reply*/) {
    halt();
    return kOk;
}

std::int32_t WaveAudioDevice::pause(const Arguments& /*arguments*/, std::string& /*reply*/) {
    refresh();
    // Only what plays or records can pause; a paused device stays paused.
    if (!recorder_ && !player_) {
        return kNotApplicable;
    }
    if (recorder_) {
        recorder_->setPaused(true);
        paused_ = true;
    }
    if (player_) {
        player_->setPaused(true);
        paused_ = true;
    }
    return kOk;
}

std::int32_t WaveAudioDevice::resume(const Arguments& /*arguments*/, std::string& /*reply*/) {
    refresh();
    if (!paused_) {
        return kNotApplicable;
    }
    if (recorder_) {
        recorder_->setPaused(false);
    }
    if (player_) {
        player_->setPaused(false);
    }
    paused_ = false;
    return kOk;
}

std::int32_t WaveAudioDevice::seek(const Arguments& arguments, std::string& /*reply*/) {
    const Arguments::Entry* to = arguments.find("to");
    const int places = int{arguments.has("to start")} + int{arguments.has("to end")} + int{to != nullptr};
    if (places == 0) {
        return kMissingParameter;
    }
    if (places > 1) {
        return kConflictingKeywords;
    }
    halt();
    const std::uint64_t length = this->length();
    std::uint64_t target = 0;
    if (arguments.has("to end")) {
        target = length;
    } else if (to != nullptr) {
        target = toFrames(to->number);
        if (target > length) {
            return kOutOfRange;
        }
    }
    position_ = target;
    return kOk;
}

std::int32_t WaveAudioDevice::set(const Arguments& arguments, std::string& /*reply*/) {
    TimeFormat timeFormat = timeFormat_;
    Format format = format_;
    sound::Level level = level_;
    int levels = 0;
    bool any = false;
    const Arguments::Entry* input = arguments.find("input");
    for (const Arguments::Entry& entry : arguments.entries()) {
        const std::string_view item = entry.phrase;
        if (item == "wait" || item == "notify") {
            continue;
        }
        any = true;
        if (item == "time format") {
            if (sameWord(entry.text, "ms") || sameWord(entry.text, "milliseconds")) {
                timeFormat = TimeFormat::Milliseconds;
            } else if (sameWord(entry.text, "bytes")) {
                timeFormat = TimeFormat::Bytes;
            } else if (sameWord(entry.text, "samples")) {
                timeFormat = TimeFormat::Samples;
            } else {
                return kUnknownKeyword;
            }
        } else if (item == "format tag") {
            if (!sameWord(entry.text, "pcm") && entry.text != "1") {
                return kUnsupportedFormat;
            }
        } else if (item == "level as played" || item == "level peak") {
            level.mode = item == "level peak" ? sound::LevelMode::Peak : sound::LevelMode::AsPlayed;
            ++levels;
        } else if (item == "level loudness") {
            if (!sound::parseLevelWords("loudness " + entry.text, level)) {
                return kBadLevel;
            }
            ++levels;
        } else if (item == "alignment") {
            format.alignment = entry.number;
        } else if (item == "bitspersample") {
            format.bitsPerSample = entry.number;
        } else if (item == "samplespersec") {
            format.samplesPerSec = entry.number;
        } else if (item == "channels") {
            format.channels = entry.number;
        } else if (item == "bytespersec") {
            format.bytesPerSec = entry.number;
        }
    }
    if (!any) {
        return kMissingParameter;
    }
    if (levels > 1) {
        return kConflictingKeywords;
    }
    if (format.bitsPerSample % 8 != 0 || format.alignment != format.channels * format.bitsPerSample / 8 ||
        format.bytesPerSec != format.samplesPerSec * format.alignment) {
        return kInconsistentFormat;
    }
    if (format.channels != sound::kChannels || format.bitsPerSample != sound::kBitsPerSample ||
        format.samplesPerSec != sound::kSampleRate) {
        return kUnsupportedFormat;
    }
    // What recordings without a song take in belongs to the card, so that it outlasts this device.
    if (input != nullptr && !card_->setCaptureInput(input->text)) {
        return kUnknownCaptureInput;
    }
    timeFormat_ = timeFormat;
    format_ = format;
    level_ = level;
    levelSet_ = levelSet_ || levels > 0;
    return kOk;
}

std::int32_t WaveAudioDevice::status(const Arguments& arguments, std::string& reply) {
    std::string_view item;
    if (const std::int32_t code = singleItem(arguments, item); code != kOk) {
        return code;
    }
    refresh();
    if (item == "mode") {
        if (paused_) {
            reply = "paused";
        } else if (recorder_) {
            reply = "recording";
        } else if (player_) {
            reply = "playing";
        } else {
            reply = "stopped";
        }
    } else if (item == "length") {
        reply = decimal(fromFrames(length()));
    } else if (item == "position") {
        reply = decimal(fromFrames(position()));
    } else if (item == "start position") {
        reply = "0";
    } else if (item == "ready" || item == "media present") {
        reply = "true";
    } else if (item == "time format") {
        reply = timeFormat_ == TimeFormat::Milliseconds ? "milliseconds"
                : timeFormat_ == TimeFormat::Bytes      ? "bytes"
                                                        : "samples";
    } else if (item == "channels") {
        reply = decimal(format_.channels);
    } else if (item == "bitspersample") {
        reply = decimal(format_.bitsPerSample);
    } else if (item == "samplespersec") {
        reply = decimal(format_.samplesPerSec);
    } else if (item == "bytespersec") {
        reply = decimal(format_.bytesPerSec);
    } else if (item == "alignment") {
        reply = decimal(format_.alignment);
    } else if (item == "format tag") {
        reply = "pcm";
    } else if (item == "input") {
        reply = card_->captureInput();
    } else if (item == "meter") {
        // The meter of what the recording under way takes in; nothing while none records, nor on a card faster
        // than real time.
        const sound::LevelMeter* meter = recorder_ && !paused_ ? recorder_->meter() : nullptr;
        reply = meter != nullptr ? sound::LevelMeter::text(meter->read()) : "";
    } else if (item == "note") {
        // Why the card does not record what is expected (the chosen source is away); empty while all is well.
        reply = card_->note();
    } else if (item == "levels") {
        // Every input on offer with its live peak, one per line: the input, a tab, dBFS.
        for (const auto& [input, db] : card_->captureInputLevels()) {
            char value[32];
            std::snprintf(value, sizeof value, "%.1f", static_cast<double>(db));
            reply += (reply.empty() ? "" : "\n") + input + "\t" + (std::isfinite(db) ? value : "-inf");
        }
    } else if (item == "level") {
        reply = sound::levelWords(levelSet_ ? level_ : settings_->chosen.level);
    } else if (item == "error") {
        // Why a recording ended without a stop command, as a result code whose text tells the user; 0 for none.
        reply = decimal(spool_->writeFailed()  ? static_cast<std::uint64_t>(kRecordingWriteFailed)
                        : overrun_            ? static_cast<std::uint64_t>(kRecordingOverrun)
                        : !card_->connected() ? static_cast<std::uint64_t>(kRecordingCardLost)
                                              : 0);
    }
    return kOk;
}

std::int32_t WaveAudioDevice::save(const Arguments& arguments, std::string& reply) {
    if (!arguments.positional || arguments.positional->empty()) {
        return kMissingParameter;
    }
    refresh();
    if (!levelSet_) {
        // The user's level as it is now: one chosen in the settings while the recording ran counts.
        level_ = settings_->chosen.level;
    }
    sound::LevelReport report;
    const std::int32_t code = saveErrorCode(
        sound::saveCapture(*spool_, *arguments.positional, {}, nullptr, sound::kWaveDataLimit, level_, &report));
    if (code == kOk) {
        // The reply says what was written: its loudness and true peak, and the gain or the samples clipped.
        reply = sound::levelReportText(report);
        if (!recorder_) {
            // A saved capture leaves no unsaved recording behind when it closes; one still recording goes on unsaved.
            spool_->markSaved();
        }
    }
    return code;
}

std::int32_t WaveAudioDevice::info(const Arguments& arguments, std::string& reply) {
    std::string_view item;
    if (const std::int32_t code = singleItem(arguments, item); code != kOk) {
        return code;
    }
    if (item == "inputs") {
        for (const std::string& input : card_->captureInputs()) {
            reply += reply.empty() ? input : "\n" + input;
        }
        return kOk;
    }
    if (item == "descriptions") {
        // Each input on offer, a tab, and the name the user knows it by ("" when the server gives none).
        for (const std::string& input : card_->captureInputs()) {
            std::string line = input + "\t" + card_->captureInputDescription(input);
            // A description is one line of the reply, whatever the server sent.
            std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            reply += reply.empty() ? line : "\n" + line;
        }
        return kOk;
    }
    reply = card_->product();
    if (const std::string note = card_->note(); !note.empty()) {
        reply += "; " + note;
    }
    return kOk;
}

}  // namespace sonabar::mci
