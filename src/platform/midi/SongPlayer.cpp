#include "platform/midi/SongPlayer.h"

#include "platform/midi/SoundFont.h"
#include "platform/midi/SynthSettings.h"
#include "platform/sound/AudioThread.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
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

// A SoundFont loaded once, into a synthesizer of its own that never plays. Parsing a SoundFont's presets (and
// decompressing the samples of a .sf3) costs from tens of milliseconds to seconds; the synthesizers that play songs
// take their presets from this one instead, through a SoundFont object of their own that lends them (see
// SynthPool::make()), so that a new synthesizer costs well under a millisecond.
//
// The lent presets and samples are only read while songs play, except for FluidSynth's reference counts, which it
// keeps without atomics and uses only when a SoundFont is unloaded: a font is therefore unloaded only once no
// synthesizer that borrowed from it is left.
struct LoadedFont {
    std::string path;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* holder = nullptr;
    fluid_sfont_t* sfont = nullptr;

    ~LoadedFont() {
        if (holder != nullptr) {
            delete_fluid_synth(holder);
        }
        if (settings != nullptr) {
            delete_fluid_settings(settings);
        }
    }
};

// The lending SoundFont: its data is the LoadedFont, and deleting it (with its synthesizer) leaves that alone.
const char* lentName(fluid_sfont_t* sfont) {
    return fluid_sfont_get_name(static_cast<LoadedFont*>(fluid_sfont_get_data(sfont))->sfont);
}

fluid_preset_t* lentPreset(fluid_sfont_t* sfont, int bank, int program) {
    return fluid_sfont_get_preset(static_cast<LoadedFont*>(fluid_sfont_get_data(sfont))->sfont, bank, program);
}

int freeLent(fluid_sfont_t* sfont) {
    delete_fluid_sfont(sfont);
    return 0;
}

// Every player gets a synthesizer that has never played, so that a song sounds the same each time it is played:
// FluidSynth 2.3 has no way to reset the phase of its chorus and reverb modulators, which a synthesizer that
// played before would carry into the next song. Its SoundFont comes from the pool's loaded fonts: the one used
// last stays loaded for the next song, any other as long as a synthesizer plays with it.
class SynthPool {
public:
    struct Synth {
        fluid_settings_t* settings = nullptr;
        fluid_synth_t* synth = nullptr;
        std::shared_ptr<LoadedFont> font;
        SynthSettings sound;  // with the SoundFont's path
        // Frames written since the synthesizer was made: where its 64-frame blocks fall.
        std::uint64_t framesWritten = 0;
        int interpolation = 0;  // FluidSynth's number of the method, worked out once, off the audio thread
    };

    static SynthPool& instance() {
        // Never destroyed: players held by other static objects may give synthesizers back during exit.
        static SynthPool* pool = new SynthPool;
        return *pool;
    }

    // A new synthesizer with `sound`, whose SoundFont names its file. Empty when the SoundFont does not load.
    std::optional<Synth> take(const SynthSettings& sound) {
        std::shared_ptr<LoadedFont> font = load(sound.soundFont);
        if (!font) {
            return std::nullopt;
        }
        return make(sound, std::move(font));
    }

    // Loads `sound`'s SoundFont unless it is loaded, and keeps it for the next song; false when it does not load.
    bool prepare(const SynthSettings& sound) { return load(sound.soundFont) != nullptr; }

    void giveBack(Synth s) {
        if (s.synth != nullptr) {
            delete_fluid_synth(s.synth);
        }
        // The settings object is kept for the next synthesizer: making one lists every audio driver's devices,
        // about half a millisecond that a render would otherwise pay for each song. Deleting a synthesizer drops
        // the callbacks it left in its settings, and the next one sets every value again (see make()).
        if (s.settings != nullptr) {
            std::lock_guard lock(mutex_);
            if (spareSettings_.size() < kSpareSettings) {
                spareSettings_.push_back(s.settings);
                s.settings = nullptr;
            }
        }
        if (s.settings != nullptr) {
            delete_fluid_settings(s.settings);
        }
        // s.font goes here: the font is unloaded when it was the last synthesizer of a font no longer in use.
    }

private:
    SynthPool() {
        // FluidSynth's chatter would end up in the output of the command shell and the tests.
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    }

    // The loaded font of `path`: the one in memory, else loaded now. While one thread loads a font, others that
    // want it wait for that load instead of loading it again.
    std::shared_ptr<LoadedFont> load(const std::string& path) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto it = fonts_.find(path); it != fonts_.end()) {
                if (std::shared_ptr<LoadedFont> font = it->second.lock()) {
                    recent_ = font;
                    return font;
                }
            }
            if (loading_.count(path) == 0) {
                break;
            }
            loaded_.wait(lock);
        }
        loading_.insert(path);
        lock.unlock();
        std::shared_ptr<LoadedFont> font = loadFile(path);
        lock.lock();
        loading_.erase(path);
        if (font) {
            fonts_[path] = font;
            // The font used last stays loaded; the one before goes once its last synthesizer does.
            recent_ = font;
        }
        for (auto it = fonts_.begin(); it != fonts_.end();) {
            it = it->second.expired() ? fonts_.erase(it) : std::next(it);
        }
        loaded_.notify_all();
        return font;
    }

    static std::shared_ptr<LoadedFont> loadFile(const std::string& path) {
        auto font = std::make_shared<LoadedFont>();
        font->path = path;
        font->settings = new_fluid_settings();
        if (font->settings == nullptr) {
            return nullptr;
        }
        fluid_settings_setnum(font->settings, "synth.sample-rate", sound::kSampleRate);
        // Its own lock guards the holder while it loads; afterwards it is only read.
        font->holder = new_fluid_synth(font->settings);
        if (font->holder == nullptr) {
            return nullptr;
        }
        const int id = fluid_synth_sfload(font->holder, path.c_str(), 0);
        font->sfont = id == FLUID_FAILED ? nullptr : fluid_synth_get_sfont_by_id(font->holder, id);
        return font->sfont != nullptr ? font : nullptr;
    }

    fluid_settings_t* takeSettings() {
        {
            std::lock_guard lock(mutex_);
            if (!spareSettings_.empty()) {
                fluid_settings_t* settings = spareSettings_.back();
                spareSettings_.pop_back();
                return settings;
            }
        }
        return new_fluid_settings();
    }

    static std::optional<Synth> make(const SynthSettings& sound, std::shared_ptr<LoadedFont> font) {
        Synth s;
        s.sound = sound;
        s.settings = SynthPool::instance().takeSettings();
        if (s.settings == nullptr) {
            return std::nullopt;
        }
        fluid_settings_setnum(s.settings, "synth.sample-rate", sound::kSampleRate);
        // Only the card's audio thread drives the synthesizer while it plays, so FluidSynth's own lock is not needed.
        fluid_settings_setint(s.settings, "synth.threadsafe-api", 0);
        // Every value that shapes the sound is set, so that a later FluidSynth with other defaults sounds the same.
        const SynthSettings v = sound.clamped();
        fluid_settings_setnum(s.settings, "synth.gain", v.linearGain());
        fluid_settings_setint(s.settings, "synth.reverb.active", v.reverb ? 1 : 0);
        fluid_settings_setnum(s.settings, "synth.reverb.room-size", v.reverbRoomSize);
        fluid_settings_setnum(s.settings, "synth.reverb.damp", v.reverbDamping);
        fluid_settings_setnum(s.settings, "synth.reverb.width", v.reverbWidth);
        fluid_settings_setnum(s.settings, "synth.reverb.level", v.reverbLevel);
        fluid_settings_setint(s.settings, "synth.chorus.active", v.chorus ? 1 : 0);
        fluid_settings_setint(s.settings, "synth.chorus.nr", v.chorusVoices);
        fluid_settings_setnum(s.settings, "synth.chorus.level", v.chorusLevel);
        fluid_settings_setnum(s.settings, "synth.chorus.speed", v.chorusSpeed);
        fluid_settings_setnum(s.settings, "synth.chorus.depth", v.chorusDepth);
        fluid_settings_setint(s.settings, "synth.polyphony", v.polyphony);
        s.synth = new_fluid_synth(s.settings);
        fluid_sfont_t* lent = s.synth != nullptr ? new_fluid_sfont(&lentName, &lentPreset, nullptr, nullptr, &freeLent)
                                                 : nullptr;
        if (lent == nullptr) {
            SynthPool::instance().giveBack(s);
            return std::nullopt;
        }
        fluid_sfont_set_data(lent, font.get());
        // The synthesizer owns the lending SoundFont from here on, and deletes it with itself.
        if (fluid_synth_add_sfont(s.synth, lent) == FLUID_FAILED) {
            delete_fluid_sfont(lent);
            SynthPool::instance().giveBack(s);
            return std::nullopt;
        }
        // Each channel takes its preset from the SoundFont, as loading a SoundFont into the synthesizer would do.
        fluid_synth_program_reset(s.synth);
        s.interpolation = int(v.interpolation);
        fluid_synth_set_interp_method(s.synth, -1, s.interpolation);
        s.font = std::move(font);
        return s;
    }

    std::mutex mutex_;
    std::condition_variable loaded_;
    std::map<std::string, std::weak_ptr<LoadedFont>> fonts_;
    std::set<std::string> loading_;
    std::shared_ptr<LoadedFont> recent_;
    // Settings objects of synthesizers deleted, for the next ones; as many as songs usually play at once.
    static constexpr std::size_t kSpareSettings = 8;
    std::vector<fluid_settings_t*> spareSettings_;
};

// Why a SoundFont did not load, naming it.
std::string loadProblem(const std::string& path) {
    if (std::string problem = soundFontProblem(path); !problem.empty()) {
        return problem;
    }
    return "The SoundFont " + path + " is damaged: the synthesizer cannot load it.";
}

std::uint64_t framesOf(double micros) { return std::uint64_t(std::llround(micros * sound::kSampleRate / 1e6)); }

// A command for the render side in one word: the mode and the count of commands that moved the position.
std::uint64_t request(PlayerMode mode, std::uint64_t jumps) { return (jumps << 8) | std::uint64_t(mode); }
PlayerMode modeOf(std::uint64_t request) { return PlayerMode(request & 0xff); }
std::uint64_t jumpsOf(std::uint64_t request) { return request >> 8; }

// The render side's position in one word, with the low bits of the jump count it belongs to (40 bits of frames are
// 290 days of song).
constexpr int kPositionBits = 40;
constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;
std::uint64_t placed(std::uint64_t jumps, std::uint64_t position) {
    return (jumps << kPositionBits) | (position & kPositionMask);
}
bool sameJumps(std::uint64_t placedWord, std::uint64_t jumps) {
    return (placedWord >> kPositionBits) == (jumps & ((std::uint64_t{1} << (64 - kPositionBits)) - 1));
}


}  // namespace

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

    // Written by the command side: the mode and the jump count in `request` (written last, with release), where a
    // jump starts, and where playing ends. The command side's lock only orders commands from several threads; the
    // render side never takes it.
    std::mutex commandMutex;
    std::atomic<std::uint64_t> requested{request(PlayerMode::Stopped, 0)};
    std::atomic<std::uint64_t> jumpTo{0};  // frames from the song's start
    std::atomic<std::uint64_t> endFrame{0};
    // False while a play waits for the card to pair it with a capture: the render side takes no command until then.
    std::atomic<bool> gateOpen{true};

    // Written by the render side: its position with the jump it belongs to, and where the sound of a song that ran
    // to its end has ended.
    std::atomic<std::uint64_t> position{placed(0, 0)};
    std::atomic<std::uint64_t> endedAt{sound::SoundSource::kSounding};

    // The render side's own copy.
    PlayerMode renderMode = PlayerMode::Stopped;
    std::uint64_t renderJumps = 0;
    std::uint64_t renderPosition = 0;
    std::uint64_t renderEnd = 0;
    std::size_t next = 0;  // the first event not yet sent
    bool tail = false;  // released notes (or their reverb) still sound
    // After running to its end: frames since the end, the quiet frames in a row, and where the sound ended.
    bool ringOut = false;
    std::uint64_t tailFrames = 0;
    std::uint64_t quietFrames = 0;
    std::vector<float> scratch = std::vector<float>(kScratchFrames * 2);

    // FluidSynth's render, told apart from ours: Debian's build runs it in an OpenMP parallel region, for which the
    // OpenMP runtime allocates and frees a team on every call.
    void write(std::size_t frames) {
        const sound::audio::LibraryScope library;
        fluid_synth_write_float(synth.synth, int(frames), scratch.data(), 0, 2, scratch.data(), 1, 2);
        synth.framesWritten += frames;
    }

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
            write(n);
            for (std::size_t i = 0; i < n * 2; ++i) {
                mix[i] += scratch[i];
                peak = std::max(peak, std::fabs(scratch[i]));
            }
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
            write(std::size_t(ahead));
        }
        fluid_synth_system_reset(synth.synth);
        // The reset puts every channel back to FluidSynth's default interpolation.
        fluid_synth_set_interp_method(synth.synth, -1, synth.interpolation);
        tail = false;
        ringOut = false;
        endedAt.store(sound::SoundSource::kSounding, std::memory_order_relaxed);
        next = std::size_t(std::lower_bound(eventFrames.begin(), eventFrames.end(), renderPosition) -
                           eventFrames.begin());
        // Starting inside the song: set up programs, controllers, bends and exclusive messages as they stand there.
        for (std::size_t i = 0; i < next; ++i) {
            if (catchesUp(song.events[i])) {
                send(song.events[i]);
            }
        }
    }

    void takeCommands() {
        // The command first: a play that waits for the card closed the gate before it was published.
        const std::uint64_t now = requested.load(std::memory_order_acquire);
        if (!gateOpen.load(std::memory_order_acquire)) {
            return;
        }
        const PlayerMode wanted = modeOf(now);
        renderEnd = endFrame.load(std::memory_order_relaxed);
        const bool jumped = jumpsOf(now) != renderJumps;
        if (jumped) {
            renderJumps = jumpsOf(now);
            renderPosition = jumpTo.load(std::memory_order_relaxed);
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
    }

    // The sound of a song that ran to its end has ended, at card frame `at`.
    void soundEnded(std::uint64_t at) {
        ringOut = false;
        tail = false;
        endedAt.store(at, std::memory_order_release);
        // Stopped, unless a command came since the song started.
        std::uint64_t expected = request(PlayerMode::Playing, renderJumps);
        requested.compare_exchange_strong(expected, request(PlayerMode::Stopped, renderJumps),
                                          std::memory_order_acq_rel);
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
            write(n);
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
        position.store(placed(renderJumps, renderPosition), std::memory_order_release);
    }

    // The position a query reads: the render side's, unless a command moved it since.
    std::uint64_t currentPosition() const {
        const std::uint64_t now = requested.load(std::memory_order_acquire);
        const std::uint64_t rendered = position.load(std::memory_order_acquire);
        return sameJumps(rendered, jumpsOf(now)) ? (rendered & kPositionMask) : jumpTo.load(std::memory_order_relaxed);
    }

    // Sets the command in `requested` last, so that the render side that sees it also sees where it goes.
    void command(PlayerMode mode, std::optional<std::uint64_t> moveTo, bool withCard = false) {
        gateOpen.store(!withCard, std::memory_order_relaxed);
        std::uint64_t jumps = jumpsOf(requested.load(std::memory_order_relaxed));
        if (moveTo) {
            jumpTo.store(*moveTo, std::memory_order_relaxed);
            ++jumps;
        }
        requested.store(request(mode, jumps), std::memory_order_release);
    }
};

SongPlayer::SongPlayer(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

SongPlayer::~SongPlayer() { SynthPool::instance().giveBack(d_->synth); }

std::shared_ptr<SongPlayer> SongPlayer::open(const std::string& path, OpenFailure& failure) {
    return open(path, SynthSettings{}, failure);
}

std::shared_ptr<SongPlayer> SongPlayer::open(const std::string& path, const SynthSettings& sound,
                                             OpenFailure& failure) {
    auto impl = std::make_unique<Impl>();
    if (!readSong(path, impl->song, failure)) {
        return nullptr;
    }
    return withSong(std::move(impl), sound, failure);
}

std::shared_ptr<SongPlayer> SongPlayer::withSound(const SynthSettings& sound, OpenFailure& failure) const {
    failure = {};
    auto impl = std::make_unique<Impl>();
    impl->song = d_->song;
    std::shared_ptr<SongPlayer> player = withSong(std::move(impl), sound, failure);
    if (player) {
        std::lock_guard lock(player->d_->commandMutex);
        player->d_->command(PlayerMode::Stopped, d_->currentPosition());  // it starts where this one stands
    }
    return player;
}

std::shared_ptr<SongPlayer> SongPlayer::withSong(std::unique_ptr<Impl> impl, const SynthSettings& sound,
                                                 OpenFailure& failure) {
    const SoundFontChoice font = findSoundFont(sound.soundFont);
    if (font.path.empty()) {
        failure = {OpenError::NoSoundFont, font.error};
        return nullptr;
    }
    SynthSettings resolved = sound;
    resolved.soundFont = font.path;
    std::optional<SynthPool::Synth> synth = SynthPool::instance().take(resolved);
    if (!synth) {
        failure = {OpenError::NoSynth, loadProblem(font.path)};
        return nullptr;
    }
    impl->synth = *synth;
    impl->eventFrames.reserve(impl->song.events.size());
    for (const SongEvent& e : impl->song.events) {
        impl->eventFrames.push_back(framesOf(e.micros));
    }
    impl->lengthFrames = framesOf(impl->song.lengthMicros);
    impl->lengthMs = std::uint32_t(std::llround(impl->song.lengthMicros / 1000.0));
    impl->endFrame.store(impl->lengthFrames, std::memory_order_relaxed);
    return std::shared_ptr<SongPlayer>(new SongPlayer(std::move(impl)));
}

void SongPlayer::play(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs, bool withCard) {
    std::lock_guard lock(d_->commandMutex);
    d_->endFrame.store(toMs ? d_->framesOfMs(*toMs) : d_->lengthFrames, std::memory_order_relaxed);
    d_->command(PlayerMode::Playing, fromMs ? std::optional<std::uint64_t>(d_->framesOfMs(*fromMs)) : std::nullopt,
                withCard);
}

void SongPlayer::startWithCard() {
    // A song that starts now has not ended, whatever its last play did.
    d_->endedAt.store(sound::SoundSource::kSounding, std::memory_order_release);
    d_->gateOpen.store(true, std::memory_order_release);
}

void SongPlayer::stop() {
    std::lock_guard lock(d_->commandMutex);
    d_->command(PlayerMode::Stopped, std::nullopt);
}

void SongPlayer::pause() {
    std::lock_guard lock(d_->commandMutex);
    // The render side may stop a song that ends meanwhile: only a song still playing is paused.
    std::uint64_t now = d_->requested.load(std::memory_order_acquire);
    while (modeOf(now) == PlayerMode::Playing &&
           !d_->requested.compare_exchange_weak(now, request(PlayerMode::Paused, jumpsOf(now)),
                                                std::memory_order_acq_rel)) {
    }
}

void SongPlayer::resume() {
    std::lock_guard lock(d_->commandMutex);
    std::uint64_t now = d_->requested.load(std::memory_order_acquire);
    if (modeOf(now) == PlayerMode::Paused) {
        d_->requested.store(request(PlayerMode::Playing, jumpsOf(now)), std::memory_order_release);
    }
}

void SongPlayer::seek(std::uint32_t ms) {
    std::lock_guard lock(d_->commandMutex);
    d_->command(PlayerMode::Stopped, d_->framesOfMs(ms));
}

PlayerMode SongPlayer::mode() const { return modeOf(d_->requested.load(std::memory_order_acquire)); }

std::uint32_t SongPlayer::positionMs() const {
    const std::uint64_t position = d_->currentPosition();
    if (position >= d_->lengthFrames) {
        return d_->lengthMs;  // the end reads as the length itself, whatever the rounding of either
    }
    return std::min(d_->lengthMs, std::uint32_t(position * 1000 / sound::kSampleRate));
}

std::uint32_t SongPlayer::lengthMs() const { return d_->lengthMs; }

int SongPlayer::trackCount() const { return d_->song.trackCount; }

std::string SongPlayer::error() const { return {}; }

const MidiSong& SongPlayer::song() const { return d_->song; }

int SongPlayer::tempo() const {
    const std::uint64_t position = d_->currentPosition();
    return d_->song.tempoAt(double(position) * 1e6 / sound::kSampleRate);
}

void SongPlayer::render(float* mix, std::size_t frames, std::uint64_t cardFrame) {
    d_->render(mix, frames, cardFrame);
}

std::uint64_t SongPlayer::soundEndedAt() const { return d_->endedAt.load(std::memory_order_acquire); }

bool SongPlayer::playing() const { return mode() == PlayerMode::Playing; }

const SynthSettings& SongPlayer::sound() const { return d_->synth.sound; }

std::string SongPlayer::prepareSound(const SynthSettings& sound) {
    const SoundFontChoice font = findSoundFont(sound.soundFont);
    if (font.path.empty()) {
        return font.error;
    }
    SynthSettings resolved = sound;
    resolved.soundFont = font.path;
    return SynthPool::instance().prepare(resolved) ? std::string() : loadProblem(font.path);
}

}  // namespace sonabar::midi
