#include "RenderJob.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <memory>

#include "platform/mci/CommandText.h"
#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::render {

namespace {

// A render sleeps until its capture ends; this often it wakes to look at what else may have happened (a stop asked
// for, a capture that runs away, the progress to show).
constexpr std::chrono::milliseconds kLook{50};

std::uint64_t number(const std::string& text) {
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// Any name a file system allows goes into a command as a quoted name.
std::string quoted(const std::string& name) { return mci::quoteName(name); }

// The longest a song's sound rings on after its last event.
constexpr std::uint64_t kLongestTailMs = 15000;

// Handed in once, before any song; only read afterwards.
mci::ServiceSettings& chosenSettings() {
    static mci::ServiceSettings chosen;
    return chosen;
}

// Opens one song and a capture for it on the unpaced virtual card; what is left is to play and record it.
OpenedSong open(const std::string& song, const std::string& output, const sound::Level& level,
                std::shared_ptr<sound::SoundCard>* kept) {
    OpenedSong opened;
    RecordedSong& recorded = opened.song;
    std::shared_ptr<sound::SoundCard> card = kept != nullptr ? *kept : nullptr;
    if (!card) {
        card = std::make_shared<sound::VirtualCard>(std::numeric_limits<double>::infinity());
        if (kept != nullptr) {
            *kept = card;
        }
    }
    auto service = std::make_unique<mci::MediaService>(card, chosenSettings());
    std::string reply;
    for (const std::string& command :
         {"open " + quoted(song) + " type sequencer alias midi", std::string("open new type waveaudio alias capture"),
          std::string("set midi time format ms"), std::string("set capture time format ms"),
          std::string("status midi length")}) {
        if (const std::int32_t code = service->send(command, reply); code != 0) {
            recorded.result.error = mci::errorTextWithDetail(code, command);
            return opened;
        }
    }
    opened.songMs = number(reply);
    recorded.service = std::move(service);
    recorded.output = output;
    recorded.level = level;
    return opened;
}

// One song through a MIDI port, in real time.
RenderResult recordThroughPort(const std::string& song, const std::string& output, RenderProgress* progress,
                               const sound::Level& level, const PortRecording& through) {
    RenderResult result;
    mci::MediaService service(through.card, chosenSettings());
    std::string reply;
    auto send = [&](const std::string& command) {
        const std::int32_t code = service.send(command, reply);
        if (code != 0 && result.error.empty()) {
            result.error = mci::errorTextWithDetail(code, command);
        }
        return code == 0;
    };
    if (!send("open " + quoted(song) + " type sequencer alias midi") ||
        !send("open new type waveaudio alias capture") || !send("set midi time format ms") ||
        !send("set capture time format ms") || !send("set midi output " + quoted(through.port)) ||
        !send("set capture input " + quoted(through.input)) || !send("status midi length")) {
        send("close all");
        return result;
    }
    const std::uint64_t songMs = number(reply);
    if (progress != nullptr) {
        progress->lengthMs.store(static_cast<std::uint32_t>(songMs), std::memory_order_relaxed);
    }
    // The recording ends by itself where the synth's sound has ended after the song's last event.
    if (!send("play midi") || !send("record capture")) {
        send("close all");
        return result;
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (through.cancel != nullptr && through.cancel->load()) {
            send("stop midi");  // the synth is silenced
            send("close all");  // and the recording goes, unsaved
            result.error = "stopped before its end; nothing was saved";
            result.stopped = true;
            return result;
        }
        // Asleep until the recording ends, looking at the synth and the time every 20 ms meanwhile.
        if (service.waitForEnd("capture", std::chrono::milliseconds(20))) {
            break;
        }
        send("status midi error");
        if (!reply.empty()) {
            result.error = reply;
            send("stop midi");
            send("close all");
            return result;
        }
        // The song, the reset and settle time before it and the 15 s its sound may ring on, with time to spare.
        if (std::chrono::steady_clock::now() - started >
            std::chrono::milliseconds(songMs + 10000 + kLongestTailMs + 5000)) {
            send("stop midi");
            send("close all");
            result.error = "the recording did not end within 15 s of the song's end";
            return result;
        }
        if (progress != nullptr && send("status midi position")) {
            progress->positionMs.store(static_cast<std::uint32_t>(number(reply)), std::memory_order_relaxed);
        }
    }
    send("stop midi");
    if (!send("status capture error")) {
        send("close all");
        return result;
    }
    if (const std::int32_t why = static_cast<std::int32_t>(number(reply)); why != 0) {
        result.error = mci::errorText(why);
        send("close all");
        return result;
    }
    if (!send("status capture length")) {
        send("close all");
        return result;
    }
    result.lengthMs = number(reply);
    if (result.lengthMs == 0) {
        result.error = "nothing was heard from " + through.input + " while the song played on " + through.port;
        send("close all");
        return result;
    }
    if (progress != nullptr) {
        progress->positionMs.store(static_cast<std::uint32_t>(songMs), std::memory_order_relaxed);
    }
    if (!send("set capture level " + sound::levelWords(level)) || !send("save capture " + quoted(output))) {
        send("close all");
        return result;
    }
    result.level = reply;
    send("close all");
    result.ok = true;
    result.error.clear();
    return result;
}

// Why `song` cannot be rendered to `output` at all; empty when it can.
RenderResult refused(const std::string& song, const std::string& output, bool force) {
    RenderResult result;
    struct stat existing {};
    if (!force && lstat(output.c_str(), &existing) == 0) {
        result.skipped = true;
        result.error = output + " exists already and is kept; --force replaces it";
    }
    return result;
}

}  // namespace

void useSettings(const mci::ServiceSettings& chosen) { chosenSettings() = chosen; }

OpenedSong openSong(const std::string& song, const std::string& output, bool force, const sound::Level& level,
                    std::shared_ptr<sound::SoundCard>* kept) {
    OpenedSong opened;
    opened.song.result = refused(song, output, force);
    if (!opened.song.result.error.empty()) {
        return opened;
    }
    return open(song, output, level, kept);
}

RecordedSong recordSong(OpenedSong opened, RenderProgress* progress, const std::function<void()>& whilePlaying,
                        const std::atomic<bool>* stop) {
    RecordedSong recorded = std::move(opened.song);
    RenderResult& result = recorded.result;
    auto stopped = [&] {
        if (stop == nullptr || !stop->load(std::memory_order_relaxed)) {
            return false;
        }
        result = RenderResult{};
        result.stopped = true;
        result.error = "stopped before its end; nothing was saved";
        return true;
    };
    if (!recorded.service || stopped()) {
        recorded.service.reset();
        return recorded;
    }
    // The service goes back into `recorded` only once the song has been recorded to its end.
    std::unique_ptr<mci::MediaService> service = std::move(recorded.service);
    std::string reply;
    // Runs one command; on failure keeps the service's sentence for it.
    auto send = [&](const std::string& command) {
        const std::int32_t code = service->send(command, reply);
        if (code != 0 && result.error.empty()) {
            result.error = mci::errorTextWithDetail(code, command);
        }
        return code == 0;
    };
    const std::uint64_t songMs = opened.songMs;
    if (progress != nullptr) {
        progress->lengthMs.store(static_cast<std::uint32_t>(songMs), std::memory_order_relaxed);
    }
    // The capture, paired with the song by coming right after its `play`, holds it from its first frame and ends by
    // itself where the song's sound has ended.
    if (!send("play midi") || !send("record capture")) {
        return recorded;
    }
    if (whilePlaying) {
        whilePlaying();
    }
    while (!service->waitForEnd("capture", kLook)) {
        if (stopped()) {
            send("stop capture");  // the service and its capture go, unsaved
            return recorded;
        }
        // A song's sound ends at most 15 s after its last event; a capture that runs on past that would never end
        // by itself, and is a fault to report rather than a file to write.
        if (!send("status capture length")) {
            return recorded;
        }
        if (number(reply) > songMs + kLongestTailMs + 1000) {
            send("stop capture");
            result.error = "the recording did not start together with the song";
            return recorded;
        }
        if (progress != nullptr && send("status midi position")) {
            progress->positionMs.store(static_cast<std::uint32_t>(number(reply)), std::memory_order_relaxed);
        }
    }
    if (!send("status capture mode")) {
        return recorded;
    }
    if (!send("status capture error")) {
        return recorded;
    }
    if (const std::int32_t why = static_cast<std::int32_t>(number(reply)); why != 0) {
        result.error = mci::errorText(why);
        return recorded;
    }
    if (!send("status capture length")) {
        return recorded;
    }
    result.lengthMs = number(reply);
    if (result.lengthMs < songMs) {
        // The sound ends after the song's last event, never before: a shorter capture lost its end.
        result.error = "the recording ended " + std::to_string(songMs - result.lengthMs) + " ms before the song did";
        return recorded;
    }
    if (progress != nullptr) {
        progress->positionMs.store(static_cast<std::uint32_t>(songMs), std::memory_order_relaxed);
    }
    // The song goes now: a synthesizer left open would go on rendering its fading tail beside the next song.
    service->send("close midi", reply);
    recorded.service = std::move(service);
    return recorded;
}

RecordedSong::RecordedSong() = default;
RecordedSong::RecordedSong(RecordedSong&&) noexcept = default;
RecordedSong& RecordedSong::operator=(RecordedSong&&) noexcept = default;
RecordedSong::~RecordedSong() = default;

RenderResult saveSong(RecordedSong recorded) {
    if (!recorded.service) {
        return recorded.result;
    }
    RenderResult result = recorded.result;
    std::string reply;
    for (const std::string& command :
         {"set capture level " + sound::levelWords(recorded.level), "save capture " + quoted(recorded.output)}) {
        if (const std::int32_t code = recorded.service->send(command, reply); code != 0) {
            result.error = mci::errorTextWithDetail(code, command);
            return result;
        }
    }
    result.level = reply;
    recorded.service->send("close all", reply);
    recorded.service.reset();
    result.ok = true;
    result.error.clear();
    return result;
}

RenderResult renderSong(const std::string& song, const std::string& output, bool force, RenderProgress* progress,
                        const sound::Level& level, const PortRecording* through,
                        std::shared_ptr<sound::SoundCard>* kept) {
    if (through != nullptr) {
        RenderResult result = refused(song, output, force);
        return result.error.empty() ? recordThroughPort(song, output, progress, level, *through) : result;
    }
    return saveSong(recordSong(openSong(song, output, force, level, kept), progress));
}

}  // namespace sonabar::render
