#include "platform/midi/SongPlayer.h"

#include "platform/midi/SoundFont.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace sonabar::midi {

namespace {

constexpr int kSynthBlock = 64;  // FluidSynth 2.3 renders, and applies events, in blocks of this many frames
constexpr std::size_t kScratchFrames = 1024;
// Below half a 16-bit step the tail of a released note cannot be heard or recorded any more.
constexpr float kSilence = 0.5f / 32768.0f;
// A song that ran to its end has ended once its output stayed below -80 dBFS for 100 ms, and at the latest
// 15 s after its end.
constexpr float kEndOfSound = 1e-4f;
constexpr std::uint64_t kQuietFrames = sound::kSampleRate / 10;
constexpr std::uint64_t kLongestTail = 15 * std::uint64_t{sound::kSampleRate};

// Every player gets a synthesizer that has never played, so that a song sounds the same each time it is played:
// FluidSynth 2.3 has no way to reset the phase of its chorus and reverb modulators, which a synthesizer that
// played before would carry into the next song. Loading a SoundFont costs little when another synthesizer holds it
// (FluidSynth shares the sample data between them), so the pool keeps one unplayed synthesizer per SoundFont, for
// the life of the process, ready for the next player.
class SynthPool {
public:
    struct Synth {
        fluid_settings_t* settings = nullptr;
        fluid_synth_t* synth = nullptr;
        std::string soundFont;
        // Frames written since the synthesizer was made: where its 64-frame blocks fall.
        std::uint64_t framesWritten = 0;
    };

    static SynthPool& instance() {
        // Never destroyed: players held by other static objects may give synthesizers back during exit.
        static SynthPool* pool = new SynthPool;
        return *pool;
    }

    std::optional<Synth> take(const std::string& soundFont) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = ready_.begin(); it != ready_.end(); ++it) {
                if (it->soundFont == soundFont) {
                    Synth s = *it;
                    ready_.erase(it);
                    return s;
                }
            }
        }
        return make(soundFont);
    }

    // Takes back a synthesizer that has played: it goes, after an unplayed one has taken its place when none is
    // ready, so that the SoundFont's samples stay loaded.
    void giveBack(Synth s) {
        bool wanted;
        {
            std::lock_guard lock(mutex_);
            wanted = std::none_of(ready_.begin(), ready_.end(),
                                  [&](const Synth& r) { return r.soundFont == s.soundFont; });
        }
        std::optional<Synth> fresh = wanted ? make(s.soundFont) : std::nullopt;
        destroy(s);
        if (fresh) {
            std::lock_guard lock(mutex_);
            ready_.push_back(*fresh);
        }
    }

private:
    SynthPool() {
        // FluidSynth's chatter would end up in the output of the command shell and the tests.
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    }

    static std::optional<Synth> make(const std::string& soundFont) {
        Synth s;
        s.soundFont = soundFont;
        s.settings = new_fluid_settings();
        if (s.settings == nullptr) {
            return std::nullopt;
        }
        // Everything else keeps FluidSynth's defaults (gain 0.2, reverb and chorus on, fourth-order
        // interpolation, polyphony 256), the same as the fluidsynth program uses, so a song sounds as it does there.
        fluid_settings_setnum(s.settings, "synth.sample-rate", sound::kSampleRate);
        // Only the card's audio thread drives the synthesizer while it plays, so FluidSynth's own lock is not needed.
        fluid_settings_setint(s.settings, "synth.threadsafe-api", 0);
        s.synth = new_fluid_synth(s.settings);
        if (s.synth == nullptr || fluid_synth_sfload(s.synth, soundFont.c_str(), 1) == FLUID_FAILED) {
            destroy(s);
            return std::nullopt;
        }
        return s;
    }

    static void destroy(Synth& s) {
        if (s.synth != nullptr) {
            delete_fluid_synth(s.synth);
        }
        delete_fluid_settings(s.settings);
    }

    std::mutex mutex_;
    std::vector<Synth> ready_;
};

std::uint64_t framesOf(double micros) { return std::uint64_t(std::llround(micros * sound::kSampleRate / 1e6)); }


}  // namespace

const char* modeText(PlayerMode mode) {
    switch (mode) {
        case PlayerMode::NotReady:
            return "not ready";
        case PlayerMode::Stopped:
            return "stopped";
        case PlayerMode::Playing:
            return "playing";
        case PlayerMode::Paused:
            return "paused";
    }
    return "not ready";
}

struct SongPlayer::Impl {
    // The frame of `ms`; the length in milliseconds, rounded, stands for the song's last frame.
    std::uint64_t framesOfMs(std::uint32_t ms) const {
        return ms >= lengthMs ? lengthFrames : std::min(lengthFrames, std::uint64_t(ms) * sound::kSampleRate / 1000);
    }

    MidiSong song;
    std::vector<std::uint64_t> eventFrames;  // parallel to song.events
    std::uint64_t lengthFrames = 0;
    std::uint32_t lengthMs = 0;
    SynthPool::Synth synth;

    // Shared with the command side, under `mutex`.
    mutable std::mutex mutex;
    PlayerMode mode = PlayerMode::Stopped;
    std::uint64_t position = 0;  // frames from the song's start
    std::uint64_t endFrame = 0;
    std::uint32_t jumps = 0;  // counts the commands that moved the position
    bool ringing = false;     // ran to its end; its last sounds still ring out

    // The render side's own copy.
    PlayerMode renderMode = PlayerMode::Stopped;
    std::uint32_t renderJumps = 0;
    std::uint64_t renderPosition = 0;
    std::uint64_t renderEnd = 0;
    std::size_t next = 0;  // the first event not yet sent
    bool tail = false;  // released notes (or their reverb) still sound
    // After running to its end: frames since the end, the quiet frames in a row, and where the sound ended.
    bool ringOut = false;
    std::uint64_t tailFrames = 0;
    std::uint64_t quietFrames = 0;
    std::uint64_t endedAt = sound::SoundSource::kSounding;
    std::vector<float> scratch = std::vector<float>(kScratchFrames * 2);

    void send(const SongEvent& e) {
        fluid_synth_t* s = synth.synth;
        const int channel = e.status & 0x0f;
        switch (e.status & 0xf0) {
            case 0x80:
                fluid_synth_noteoff(s, channel, e.data1);
                break;
            case 0x90:
                fluid_synth_noteon(s, channel, e.data1, e.data2);
                break;
            case 0xa0:
                fluid_synth_key_pressure(s, channel, e.data1, e.data2);
                break;
            case 0xb0:
                fluid_synth_cc(s, channel, e.data1, e.data2);
                break;
            case 0xc0:
                fluid_synth_program_change(s, channel, e.data1);
                break;
            case 0xd0:
                fluid_synth_channel_pressure(s, channel, e.data1);
                break;
            case 0xe0:
                fluid_synth_pitch_bend(s, channel, (e.data2 << 7) | e.data1);
                break;
            case 0xf0:
                fluid_synth_sysex(s, reinterpret_cast<const char*>(song.sysexData.data() + e.sysexOffset),
                                  int(e.sysexLength), nullptr, nullptr, nullptr, 0);
                break;
        }
    }

    // Adds `frames` frames of the synthesizer's output to `mix`; returns the loudest sample.
    float synthesize(float* mix, std::size_t frames) {
        float peak = 0.0f;
        while (frames > 0) {
            const std::size_t n = std::min(frames, kScratchFrames);
            fluid_synth_write_float(synth.synth, int(n), scratch.data(), 0, 2, scratch.data(), 1, 2);
            for (std::size_t i = 0; i < n * 2; ++i) {
                mix[i] += scratch[i];
                peak = std::max(peak, std::fabs(scratch[i]));
            }
            synth.framesWritten += n;
            mix += n * 2;
            frames -= n;
        }
        return peak;
    }

    // Lets every note go as a player would at the song's end: pedals up, then note-offs, so that the release
    // phase and the reverb still sound instead of a cut.
    void releaseNotes() {
        for (int channel = 0; channel < 16; ++channel) {
            fluid_synth_cc(synth.synth, channel, 64, 0);
            fluid_synth_cc(synth.synth, channel, 66, 0);
        }
        fluid_synth_all_notes_off(synth.synth, -1);
        tail = true;
    }

    // Starts the song afresh at `renderPosition`.
    void restart() {
        // FluidSynth renders ahead to the end of its 64-frame block and applies an event only at the start of its
        // next block. Using up what it rendered ahead puts the song's first frame on a block start, so that events
        // land where they do when fluidsynth renders the file itself.
        if (const int ahead = int((kSynthBlock - synth.framesWritten % kSynthBlock) % kSynthBlock); ahead > 0) {
            fluid_synth_write_float(synth.synth, ahead, scratch.data(), 0, 2, scratch.data(), 1, 2);
            synth.framesWritten += std::uint64_t(ahead);
        }
        fluid_synth_system_reset(synth.synth);
        tail = false;
        ringOut = false;
        endedAt = sound::SoundSource::kSounding;
        next = std::size_t(std::lower_bound(eventFrames.begin(), eventFrames.end(), renderPosition) -
                           eventFrames.begin());
        // Starting inside the song: set up programs, controllers, bends and exclusive messages as they stand there.
        for (std::size_t i = 0; i < next; ++i) {
            const std::uint8_t kind = song.events[i].status & 0xf0;
            if (kind != 0x80 && kind != 0x90 && kind != 0xa0) {
                send(song.events[i]);
            }
        }
    }

    void takeCommands() {
        PlayerMode wanted;
        std::uint32_t jumpsNow;
        std::uint64_t positionNow;
        {
            std::lock_guard lock(mutex);
            wanted = mode;
            jumpsNow = jumps;
            positionNow = position;
            renderEnd = endFrame;
        }
        const bool jumped = jumpsNow != renderJumps;
        if (jumped) {
            renderJumps = jumpsNow;
            renderPosition = positionNow;
        }
        if (ringOut && (wanted != PlayerMode::Playing || jumped)) {
            ringOut = false;  // stopped or moved while ringing out: the tail is only a tail now
        }
        if (wanted == PlayerMode::Playing) {
            if ((renderMode == PlayerMode::Stopped && !ringOut) || jumped) {
                restart();
            }
        } else if (renderMode == PlayerMode::Playing) {
            releaseNotes();
        }
        // A song paused before it ever started has nothing to resume: it starts afresh.
        renderMode = (wanted == PlayerMode::Paused && renderMode == PlayerMode::Stopped) ? renderMode : wanted;
        if (ringOut) {
            renderMode = PlayerMode::Stopped;
        }
    }

    // The song ran to its end: its notes are let go, and it plays on until their sound has ended.
    void finish() {
        releaseNotes();
        renderMode = PlayerMode::Stopped;
        ringOut = true;
        tailFrames = 0;
        quietFrames = 0;
        std::lock_guard lock(mutex);
        ringing = true;
    }

    // The sound of a song that ran to its end has ended, at card frame `at`.
    void soundEnded(std::uint64_t at) {
        ringOut = false;
        tail = false;
        endedAt = at;
        std::lock_guard lock(mutex);
        ringing = false;
        if (jumps == renderJumps && mode == PlayerMode::Playing) {
            mode = PlayerMode::Stopped;
        }
    }

    // Adds the tail of released notes to `mix`, from card frame `cardFrame` on; ends a ring-out where the sound ends.
    void synthesizeTail(float* mix, std::size_t frames, std::uint64_t cardFrame) {
        if (!ringOut) {
            const float peak = synthesize(mix, frames);
            tail = peak >= kSilence || fluid_synth_get_active_voice_count(synth.synth) > 0;
            return;
        }
        std::size_t done = 0;
        while (done < frames && ringOut) {
            const std::size_t n = std::min(frames - done, kScratchFrames);
            fluid_synth_write_float(synth.synth, int(n), scratch.data(), 0, 2, scratch.data(), 1, 2);
            synth.framesWritten += n;
            std::size_t kept = n;
            for (std::size_t i = 0; i < n; ++i) {
                const bool quiet = std::fabs(scratch[2 * i]) < kEndOfSound && std::fabs(scratch[2 * i + 1]) < kEndOfSound;
                quietFrames = quiet ? quietFrames + 1 : 0;
                ++tailFrames;
                if (quietFrames >= kQuietFrames || tailFrames >= kLongestTail) {
                    kept = i + 1;
                    soundEnded(cardFrame + done + kept);
                    break;
                }
            }
            for (std::size_t i = 0; i < kept * 2; ++i) {
                mix[done * 2 + i] += scratch[i];
            }
            done += kept;
        }
    }

    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) {
        takeCommands();
        std::size_t done = 0;
        while (renderMode == PlayerMode::Playing) {
            while (next < eventFrames.size() && eventFrames[next] <= renderPosition) {
                send(song.events[next++]);
            }
            if (renderPosition >= renderEnd) {
                finish();
                break;
            }
            if (done == frames) {
                break;
            }
            std::uint64_t until = renderEnd;
            if (next < eventFrames.size()) {
                until = std::min(until, eventFrames[next]);
            }
            // Writing up to the event's frame before sending it keeps it from starting early, at the head of the
            // card's block; FluidSynth then starts it on the first of its 64-frame blocks at or after that frame.
            const std::size_t n = std::size_t(std::min<std::uint64_t>(frames - done, until - renderPosition));
            synthesize(mix + done * 2, n);
            done += n;
            renderPosition += n;
        }
        if (done < frames && (tail || ringOut)) {
            synthesizeTail(mix + done * 2, frames - done, cardFrame + done);
        }
        std::lock_guard lock(mutex);
        if (jumps == renderJumps) {
            position = renderPosition;
        }
    }
};

SongPlayer::SongPlayer(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

SongPlayer::~SongPlayer() { SynthPool::instance().giveBack(d_->synth); }

std::shared_ptr<SongPlayer> SongPlayer::open(const std::string& path, OpenFailure& failure) {
    failure = {};
    MidiReadResult read = readMidiFile(path);
    if (read.error != MidiError::None) {
        failure.error = read.error == MidiError::FileNotFound ? OpenError::FileNotFound : OpenError::NotMidi;
        failure.text = read.detail;
        return nullptr;
    }
    const SoundFontChoice font = findSoundFont();
    if (font.path.empty()) {
        failure = {OpenError::NoSoundFont, font.error};
        return nullptr;
    }
    std::optional<SynthPool::Synth> synth = SynthPool::instance().take(font.path);
    if (!synth) {
        failure = {OpenError::NoSynth, "The synthesizer cannot load the SoundFont " + font.path + "."};
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->synth = *synth;
    impl->song = std::move(read.song);
    impl->eventFrames.reserve(impl->song.events.size());
    for (const SongEvent& e : impl->song.events) {
        impl->eventFrames.push_back(framesOf(e.micros));
    }
    impl->lengthFrames = framesOf(impl->song.lengthMicros);
    impl->lengthMs = std::uint32_t(std::llround(impl->song.lengthMicros / 1000.0));
    impl->endFrame = impl->lengthFrames;
    return std::shared_ptr<SongPlayer>(new SongPlayer(std::move(impl)));
}

void SongPlayer::play(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs) {
    std::lock_guard lock(d_->mutex);
    if (fromMs) {
        d_->position = d_->framesOfMs(*fromMs);
        ++d_->jumps;
    }
    d_->endFrame = toMs ? d_->framesOfMs(*toMs) : d_->lengthFrames;
    d_->mode = PlayerMode::Playing;
}

void SongPlayer::stop() {
    std::lock_guard lock(d_->mutex);
    d_->ringing = false;
    d_->mode = PlayerMode::Stopped;
}

void SongPlayer::pause() {
    std::lock_guard lock(d_->mutex);
    if (d_->mode == PlayerMode::Playing) {
        d_->mode = PlayerMode::Paused;
    }
}

void SongPlayer::resume() {
    std::lock_guard lock(d_->mutex);
    if (d_->mode == PlayerMode::Paused) {
        d_->mode = PlayerMode::Playing;
    }
}

void SongPlayer::seek(std::uint32_t ms) {
    std::lock_guard lock(d_->mutex);
    d_->ringing = false;
    d_->mode = PlayerMode::Stopped;
    d_->position = d_->framesOfMs(ms);
    ++d_->jumps;
}

PlayerMode SongPlayer::mode() const {
    std::lock_guard lock(d_->mutex);
    return d_->mode;
}

std::uint32_t SongPlayer::positionMs() const {
    std::uint64_t position;
    bool ringing;
    {
        std::lock_guard lock(d_->mutex);
        position = d_->position;
        ringing = d_->ringing;
    }
    if (ringing && d_->lengthMs > 0) {
        // At its end, but its last notes still sound: whoever waits for the end to stop a recording waits for them.
        return std::min(d_->lengthMs - 1, std::uint32_t(position * 1000 / sound::kSampleRate));
    }
    if (position >= d_->lengthFrames) {
        return d_->lengthMs;  // the end reads as the length itself, whatever the rounding of either
    }
    return std::min(d_->lengthMs, std::uint32_t(position * 1000 / sound::kSampleRate));
}

std::uint32_t SongPlayer::lengthMs() const { return d_->lengthMs; }

int SongPlayer::trackCount() const { return d_->song.trackCount; }

int SongPlayer::tempo() const {
    std::uint64_t position;
    {
        std::lock_guard lock(d_->mutex);
        position = d_->position;
    }
    return d_->song.tempoAt(double(position) * 1e6 / sound::kSampleRate);
}

void SongPlayer::render(float* mix, std::size_t frames, std::uint64_t cardFrame) {
    d_->render(mix, frames, cardFrame);
}

std::uint64_t SongPlayer::soundEndedAt() const { return d_->endedAt; }

}  // namespace sonabar::midi
