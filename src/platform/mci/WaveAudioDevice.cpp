#include "platform/mci/WaveAudioDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/SequencerDevice.h"
#include "platform/sound/CaptureSpool.h"
#include "platform/sound/SoundCard.h"
#include "platform/sound/WaveSaver.h"

namespace sonabar::mci {

namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// The keywords of `status` that name an item, and of `info`.
constexpr std::string_view kStatusItems[] = {
    "mode",          "length",        "position",    "ready",     "media present", "time format",   "channels",
    "bitspersample", "samplespersec", "bytespersec", "alignment", "format tag",    "start position"};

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
    device = std::make_unique<WaveAudioDevice>(context.card, std::move(spool));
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
              {"format tag", ValueKind::Word}},
             &call<&WaveAudioDevice::set>},
            {"status", ValueKind::None, statusPhrases(), &call<&WaveAudioDevice::status>},
            {"save", ValueKind::Path, {}, &call<&WaveAudioDevice::save>},
            {"info", ValueKind::None, {{"product", ValueKind::None}}, &call<&WaveAudioDevice::info>},
        },
        {},
        &openWaveAudio,
    };
    return type;
}

// Writes what the card mixes into the spool from `position` on, until `end`. Runs on the audio thread.
struct WaveAudioDevice::Recorder : sound::CaptureSink {
    Recorder(sound::CaptureSpool& spool, std::uint64_t from, std::uint64_t end)
        : spool(spool), position(from), end(end), finished(from >= end) {}

    void capture(const std::int16_t* frames, std::size_t count, std::uint64_t /*cardFrame*/) override {
        if (finished.load(std::memory_order_acquire) || paused.load(std::memory_order_acquire)) {
            return;
        }
        const std::uint64_t at = position.load(std::memory_order_relaxed);
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - at));
        if (!spool.write(at, frames, take)) {
            // The disk is full: the recording ends with what it has.
            failed.store(true, std::memory_order_release);
            finished.store(true, std::memory_order_release);
            return;
        }
        position.store(at + take, std::memory_order_release);
        if (at + take >= end) {
            finished.store(true, std::memory_order_release);
        }
    }

    void captureEnded() override { finished.store(true, std::memory_order_release); }

    sound::CaptureSpool& spool;
    std::atomic<std::uint64_t> position;
    const std::uint64_t end;
    std::atomic<bool> finished;
    std::atomic<bool> paused{false};
    std::atomic<bool> failed{false};
};

// Plays frames [position, end) of the spool into the card's mix. Runs on the audio thread.
struct WaveAudioDevice::Player : sound::SoundSource {
    Player(const sound::CaptureSpool& spool, std::uint64_t from, std::uint64_t end)
        : spool(spool), position(from), end(end), finished(from >= end) {}

    void render(float* mix, std::size_t frames, std::uint64_t /*cardFrame*/) override {
        if (finished.load(std::memory_order_acquire) || paused.load(std::memory_order_acquire)) {
            return;
        }
        std::uint64_t at = position.load(std::memory_order_relaxed);
        std::size_t done = 0;
        while (done < frames && at < end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({frames - done, end - at, kChunk}));
            const std::size_t got = spool.read(at, buffer, want);
            for (std::size_t i = 0; i < got * sound::kChannels; ++i) {
                mix[done * sound::kChannels + i] += static_cast<float>(buffer[i]) / 32768.0f;
            }
            at += got;
            done += got;
            if (got < want) {
                at = end;
            }
        }
        position.store(at, std::memory_order_release);
        if (at >= end) {
            finished.store(true, std::memory_order_release);
        }
    }

    static constexpr std::size_t kChunk = 1024;
    const sound::CaptureSpool& spool;
    std::atomic<std::uint64_t> position;
    const std::uint64_t end;
    std::atomic<bool> finished;
    std::atomic<bool> paused{false};
    std::int16_t buffer[kChunk * sound::kChannels];
};

WaveAudioDevice::WaveAudioDevice(std::shared_ptr<sound::SoundCard> card, std::unique_ptr<sound::CaptureSpool> spool)
    : card_(std::move(card)), spool_(std::move(spool)) {}

WaveAudioDevice::~WaveAudioDevice() { halt(); }

void WaveAudioDevice::refresh() {
    if (recorder_ && recorder_->finished.load(std::memory_order_acquire)) {
        card_->removeCapture(recorder_);
        position_ = recorder_->position.load(std::memory_order_acquire);
        recorder_.reset();
        paused_ = false;
    }
    if (player_ && player_->finished.load(std::memory_order_acquire)) {
        card_->removeSource(player_);
        position_ = player_->position.load(std::memory_order_acquire);
        player_.reset();
        paused_ = false;
    }
}

void WaveAudioDevice::halt() {
    if (recorder_) {
        recorder_->finished.store(true, std::memory_order_release);
    }
    if (player_) {
        player_->finished.store(true, std::memory_order_release);
    }
    refresh();
}

std::uint64_t WaveAudioDevice::position() const {
    if (recorder_) {
        return recorder_->position.load(std::memory_order_acquire);
    }
    if (player_) {
        return player_->position.load(std::memory_order_acquire);
    }
    return position_;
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
    for (;;) {
        const bool recording = recorder_ && !recorder_->finished.load(std::memory_order_acquire);
        const bool playing = player_ && !player_->finished.load(std::memory_order_acquire);
        if ((!recording && !playing) || paused_) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    refresh();
}

std::int32_t WaveAudioDevice::record(const Arguments& arguments, std::string& /*reply*/) {
    const Arguments::Entry* from = arguments.find("from");
    const Arguments::Entry* to = arguments.find("to");
    if (arguments.has("wait") && to == nullptr) {
        return kWaitWithoutEnd;
    }
    refresh();
    const std::uint64_t start = from != nullptr ? toFrames(from->number) : position();
    if (start > spool_->length()) {
        return kOutOfRange;
    }
    const std::uint64_t end = to != nullptr ? toFrames(to->number) : kNoEnd;
    if (end < start) {
        return kOutOfRange;
    }
    halt();
    position_ = start;
    recorder_ = std::make_shared<Recorder>(*spool_, start, end);
    addCaptureWithSong(*card_, recorder_);
    return kOk;
}

std::int32_t WaveAudioDevice::play(const Arguments& arguments, std::string& /*reply*/) {
    refresh();
    const std::uint64_t length = spool_->length();
    const Arguments::Entry* from = arguments.find("from");
    const Arguments::Entry* to = arguments.find("to");
    const std::uint64_t start = from != nullptr ? toFrames(from->number) : std::min(position(), length);
    const std::uint64_t end = to != nullptr ? toFrames(to->number) : length;
    if (start > length || end > length || end < start) {
        return kOutOfRange;
    }
    halt();
    position_ = start;
    player_ = std::make_shared<Player>(*spool_, start, end);
    card_->addSource(player_);
    return kOk;
}

std::int32_t WaveAudioDevice::stop(const Arguments& /*arguments*/, std::string& /*reply*/) {
    halt();
    return kOk;
}

std::int32_t WaveAudioDevice::pause(const Arguments& /*arguments*/, std::string& /*reply*/) {
    refresh();
    if (recorder_) {
        recorder_->paused.store(true, std::memory_order_release);
        paused_ = true;
    }
    if (player_) {
        player_->paused.store(true, std::memory_order_release);
        paused_ = true;
    }
    return kOk;
}

std::int32_t WaveAudioDevice::resume(const Arguments& /*arguments*/, std::string& /*reply*/) {
    refresh();
    if (recorder_) {
        recorder_->paused.store(false, std::memory_order_release);
    }
    if (player_) {
        player_->paused.store(false, std::memory_order_release);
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
    const std::uint64_t length = spool_->length();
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
    bool any = false;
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
    if (format.bitsPerSample % 8 != 0 || format.alignment != format.channels * format.bitsPerSample / 8 ||
        format.bytesPerSec != format.samplesPerSec * format.alignment) {
        return kInconsistentFormat;
    }
    if (format.channels != sound::kChannels || format.bitsPerSample != sound::kBitsPerSample ||
        format.samplesPerSec != sound::kSampleRate) {
        return kUnsupportedFormat;
    }
    timeFormat_ = timeFormat;
    format_ = format;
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
        reply = decimal(fromFrames(spool_->length()));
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
    }
    return kOk;
}

std::int32_t WaveAudioDevice::save(const Arguments& arguments, std::string& /*reply*/) {
    if (!arguments.positional || arguments.positional->empty()) {
        return kMissingParameter;
    }
    refresh();
    return saveErrorCode(sound::saveWave(*spool_, *arguments.positional));
}

std::int32_t WaveAudioDevice::info(const Arguments& arguments, std::string& reply) {
    std::string_view item;
    if (const std::int32_t code = singleItem(arguments, item); code != kOk) {
        return code;
    }
    reply = card_->product();
    if (const std::string note = card_->note(); !note.empty()) {
        reply += "; " + note;
    }
    return kOk;
}

}  // namespace sonabar::mci
