#include "platform/sound/PulseCard.h"

#include <pulse/pulseaudio.h>

#include <atomic>

#include "platform/sound/InputLevels.h"
#include "platform/sound/Mixer.h"
#include "platform/sound/PulseLoop.h"
#include "platform/sound/PulseMonitor.h"
#include "platform/sound/PulsePlayback.h"
#include "platform/sound/PulseSurvey.h"
#include "platform/sound/ServerSurvey.h"

namespace sonabar::sound {

namespace {
// How long a command waits for the server to answer a look at its devices and programs.
constexpr std::chrono::milliseconds kSurveyWait{2000};
}  // namespace

// Two loops, each with connections of its own. The audio loop runs the playback and record streams, and no other
// thread locks it once they run: changes of the mix reach it as tasks it runs itself. The control loop runs the look
// at the server, the level streams and every question asked of the card; what it decides reaches the audio side as
// a task posted to the audio loop.
struct PulseCard::Impl {
    PulseLoop audio{"Sonabar"};
    PulseLoop control{"Sonabar"};
    std::atomic<bool> alive{false};

    // The audio loop's.
    std::unique_ptr<PulsePlayback> playback;
    std::unique_ptr<PulseMonitor> monitor;
    Mixer* mixer = nullptr;

    // The control loop's: touched only with its lock held.
    std::unique_ptr<PulseSurvey> survey;
    std::unique_ptr<InputLevels> levels;
    std::string input = "default";  // what recordings without a song take in (see SoundCard::setCaptureInput)
    std::string sourceName;         // the source recorded now; empty while the choice is not there
    std::string noteText;
    // What the audio side was last told to record; told again only when it changes, or after a stream of it closed.
    RecordTarget told;
    bool tellAgain = true;

    // --- the audio side ------------------------------------------------------------------------------------

    // Ends every capture, keeping what each holds; the card plays and records nothing from now on.
    void lost(const char* why) {
        if (!alive.exchange(false)) {
            return;
        }
        if (mixer != nullptr) {
            mixer->shutDown();
        }
        if (monitor != nullptr) {
            // What streams closing with the server still send reaches no capture.
            monitor->attach(nullptr);
        }
        control.post([this, text = std::string(why)] { noteText = text; });
    }

    // Playback runs while anything plays or records: it keeps the sink awake, so its monitor keeps delivering, and
    // it asks the mixer for blocks. The monitor records only while a capture wants it.
    void updateRunning() {
        playback->run(alive && mixer->wantsBlocks());
        monitor->run(alive && mixer->wantsMonitor());
    }

    PulseMonitor::Events monitorEvents() {
        PulseMonitor::Events events;
        events.sourceGone = [this](const std::string& source) {
            control.post([this, source] {
                if (alive && source == sourceName) {
                    sourceName.clear();
                    noteText = "the recorded source " + input + " went away; recording silence";
                }
                tellAgain = true;
                survey->look();
            });
        };
        events.streamClosed = [this] {
            control.post([this] {
                tellAgain = true;
                survey->look();
            });
        };
        events.changed = [this] { audio.signal(); };
        return events;
    }

    // --- the control side: following the user's choice through the looks at the server --------------------

    // Has the audio side record what the user chose, as the last look found it; with nothing to record, the
    // captures hold silence and the note says why.
    void follow() {
        if (!alive) {
            return;
        }
        RecordTarget target = resolve(input, survey->facts());
        noteText = target.why;
        sourceName = target.source;
        if (tellAgain || target != told) {
            tellAgain = false;
            told = target;
            audio.post([this, target = std::move(target)] {
                if (alive && monitor != nullptr) {
                    monitor->follow(target);
                }
            });
        }
        levels->follow(survey->facts());
    }

    // Waits (a bounded time) for a look at the server that starts after now.
    void surveyAfterNow() {
        std::uint64_t wanted = 0;
        bool looking = false;
        {
            PulseLoop::Lock lock(control);
            // A look already under way may have started before now: wait for the one after it.
            wanted = survey->doneAfterNow();
            survey->look();
            looking = survey->looking();
        }
        if (looking) {
            control.waitUntil(std::chrono::steady_clock::now() + kSurveyWait, [&] { return survey->done() >= wanted; });
        }
    }

    // --- opening and closing -------------------------------------------------------------------------------

    bool connect(std::chrono::milliseconds timeout, std::string& error) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        alive = true;
        if (!audio.connect(2, deadline, [this] { lost("the sound server went away"); }, error) ||
            !control.connect(1, deadline, [this] { audio.post([this] { lost("the sound server went away"); }); },
                             error)) {
            alive = false;
            return false;
        }
        std::uint32_t audioClient = ServerFacts::kNone;
        {
            PulseLoop::Lock lock(audio);
            audioClient = pa_context_get_index(audio.context());
        }
        {
            PulseLoop::Lock lock(control);
            levels = std::make_unique<InputLevels>(control);
            // The streams of the audio connection (the card's own playback) are no program.
            survey = std::make_unique<PulseSurvey>(control, audioClient, [this] { follow(); });
            survey->start();
        }
        std::string source;
        if (!control.waitUntil(deadline, [&] {
                source = resolve("default", survey->facts()).source;
                return survey->done() > 0;
            })) {
            error = "the sound server did not name its default output in time";
            return false;
        }
        if (source.empty()) {
            error = "the sound server has no default output to record";
            return false;
        }
        bool opened = false;
        {
            PulseLoop::Lock lock(audio);
            playback = std::make_unique<PulsePlayback>();
            monitor = std::make_unique<PulseMonitor>(audio, Mixer::nowUs(), monitorEvents());
            opened = playback->open(audio.context(), [this](const char* why) { lost(why); }, [this] { audio.signal(); }) &&
                     monitor->open(source);
        }
        if (!opened) {
            error = "cannot open the sound server's streams";
            return false;
        }
        if (!audio.waitUntil(deadline, [&] { return playback->settled() && monitor->settled(); })) {
            error = "the sound server did not open the streams in time";
            return false;
        }
        PulseLoop::Lock lock(audio);
        return playback->ready(error) && monitor->ready(error);
    }

    void close() {
        alive = false;
        audio.close([this] {
            if (playback != nullptr) {
                playback->close();
            }
            if (monitor != nullptr) {
                monitor->close();
            }
        });
        control.close([this] {
            if (levels != nullptr) {
                levels->close();
            }
            survey.reset();
        });
    }

    ~Impl() { close(); }
};

std::unique_ptr<PulseCard> PulseCard::open(std::chrono::milliseconds timeout, std::string* error) {
    auto impl = std::make_unique<Impl>();
    std::string why;
    if (!impl->connect(timeout, why)) {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    }
    return std::unique_ptr<PulseCard>(new PulseCard(std::move(impl)));
}

PulseCard::PulseCard(std::unique_ptr<Impl> impl) : SoundCard(true), d(std::move(impl)) {
    d->audio.run([this] {
        d->mixer = &mixer();
        d->playback->attach(d->mixer);
        d->monitor->attach(d->mixer);
    });
}

PulseCard::~PulseCard() { d->close(); }

std::string PulseCard::product() const {
    const std::string source = captureSource();
    return "PulseAudio sound card, recording " + (source.empty() ? captureInput() + " (not there now)" : source);
}

void PulseCard::mixerChanged() {
    // The audio loop's thread takes the messages itself, between two of its callbacks: so they are taken while no
    // stream asks for blocks, also while none does, and the loop is never locked from here.
    d->audio.run([this] {
        if (!d->alive) {
            // The server went away before the mixer was attached: captures end at once, as after any loss.
            mixer().shutDown();
        } else {
            mixer().takeMessages();
        }
        d->updateRunning();
    });
}

bool PulseCard::connected() const { return d->alive; }

std::string PulseCard::captureSource() const {
    PulseLoop::Lock lock(d->control);
    return d->sourceName;
}

std::string PulseCard::captureInput() const {
    PulseLoop::Lock lock(d->control);
    return d->input;
}

bool PulseCard::setCaptureInput(const std::string& input) {
    if (!wellFormedInput(input)) {
        return false;
    }
    {
        PulseLoop::Lock lock(d->control);
        d->input = input;
    }
    d->surveyAfterNow();
    return true;
}

std::vector<std::string> PulseCard::captureInputs() const {
    d->surveyAfterNow();
    PulseLoop::Lock lock(d->control);
    return offeredInputs(d->survey->facts());
}

std::string PulseCard::captureInputDescription(const std::string& input) const {
    PulseLoop::Lock lock(d->control);
    return describe(input, d->survey->facts());
}

std::vector<std::pair<std::string, float>> PulseCard::captureInputLevels() {
    PulseLoop::Lock lock(d->control);
    if (!d->alive) {
        return {};
    }
    return d->levels->read(d->survey->facts());
}

std::string PulseCard::note() const {
    PulseLoop::Lock lock(d->control);
    return d->noteText;
}

std::uint64_t PulseCard::silenceFilled() const { return mixer().silenceFilled(); }

std::chrono::microseconds PulseCard::monitorLatency() const {
    return std::chrono::microseconds(d->monitor->latencyUs());
}

std::uint64_t PulseCard::underflows() const { return d->playback->underflows(); }

void PulseCard::pauseNextRead(std::chrono::milliseconds pause) {
    d->monitor->pauseNextRead(std::chrono::duration_cast<std::chrono::microseconds>(pause).count());
}

}  // namespace sonabar::sound
