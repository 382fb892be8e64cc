#include "platform/sound/PulseCard.h"

#include <pulse/pulseaudio.h>

#include <atomic>

#include "platform/sound/InputLevels.h"
#include "platform/sound/Mixer.h"
#include "platform/sound/PulseLoop.h"
#include "platform/sound/PulseMonitor.h"
#include "platform/sound/PulsePlayback.h"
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
    std::unique_ptr<InputLevels> levels;
    std::uint32_t audioClient = ServerFacts::kNone;  // the audio connection's client, whose streams are no program
    std::string input = "default";  // what recordings without a song take in (see SoundCard::setCaptureInput)
    std::string sourceName;         // the source recorded now; empty while the choice is not there
    std::string noteText;
    ServerFacts facts;      // the server's outputs, sources and programs at the last look
    ServerFacts surveying;  // the look under way
    int surveyPending = 0;
    bool surveyFailed = false;  // a part of the look under way got no answer: it is not acted on
    bool surveyAgain = false;
    std::uint64_t surveysDone = 0;

    // --- the audio side ------------------------------------------------------------------------------------

    // Ends every capture, keeping what each holds; the card plays and records nothing from now on.
    void lost(const char* why) {
        if (!alive.exchange(false)) {
            return;
        }
        if (mixer != nullptr) {
            mixer->shutDown();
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
                survey();
            });
        };
        events.streamClosed = [this] { control.post([this] { survey(); }); };
        events.changed = [this] { audio.signal(); };
        return events;
    }

    // --- the control side: one look at the server, then following the user's choice -------------------------

    // Looks at the server's default output, outputs, sources and programs; follow() acts on what it finds. A change
    // during a look is answered by another look right after it.
    void survey() {
        pa_context* context = control.context();
        if (!alive || pa_context_get_state(context) != PA_CONTEXT_READY) {
            return;
        }
        if (surveyPending > 0) {
            surveyAgain = true;
            return;
        }
        surveying = ServerFacts{};
        surveyFailed = false;
        auto started = [&](pa_operation* op) {
            if (op != nullptr) {
                ++surveyPending;
                pa_operation_unref(op);
            }
        };
        started(pa_context_get_server_info(context, &Impl::onSurveyServer, this));
        started(pa_context_get_sink_info_list(context, &Impl::onSurveySink, this));
        started(pa_context_get_source_info_list(context, &Impl::onSurveySource, this));
        started(pa_context_get_sink_input_info_list(context, &Impl::onSurveyProgram, this));
    }

    void surveyPartDone() {
        if (--surveyPending > 0) {
            return;
        }
        // A look the server did not fully answer says nothing about what is gone; the next event looks again.
        if (!surveyFailed) {
            facts = std::move(surveying);
            follow();
        }
        ++surveysDone;
        control.signal();
        if (surveyAgain) {
            surveyAgain = false;
            survey();
        }
    }

    static void onSurveyServer(pa_context* /*context*/, const pa_server_info* info, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (info == nullptr) {
            impl->surveyFailed = true;
        } else if (info->default_sink_name != nullptr) {
            impl->surveying.defaultSink = info->default_sink_name;
        }
        impl->surveyPartDone();
    }

    // True at the end of a list (the part of the look is done).
    bool listEnded(int eol, bool none) {
        if (eol != 0 || none) {
            surveyFailed = surveyFailed || eol < 0;
            surveyPartDone();
            return true;
        }
        return false;
    }

    static void onSurveySink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->listEnded(eol, info == nullptr)) {
            impl->surveying.sinks.push_back(
                {info->index, info->name, info->monitor_source_name != nullptr ? info->monitor_source_name : ""});
        }
    }

    static void onSurveySource(pa_context* /*context*/, const pa_source_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->listEnded(eol, info == nullptr)) {
            impl->surveying.sources.push_back({info->name, info->monitor_of_sink != PA_INVALID_INDEX});
        }
    }

    static void onSurveyProgram(pa_context* /*context*/, const pa_sink_input_info* info, int eol, void* self) {
        auto* impl = static_cast<Impl*>(self);
        // The card's own playback is not a program one can record alone.
        if (impl->listEnded(eol, info == nullptr) || info->client == impl->audioClient) {
            return;
        }
        const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        if (name != nullptr || binary != nullptr) {
            impl->surveying.programs.push_back({info->index, info->sink, name != nullptr ? name : "",
                                                binary != nullptr ? binary : "", info->corked != 0});
        }
    }

    static void onSubscription(pa_context* /*context*/, pa_subscription_event_type_t type, std::uint32_t /*index*/,
                               void* self) {
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
            case PA_SUBSCRIPTION_EVENT_SINK:
            case PA_SUBSCRIPTION_EVENT_SOURCE:
            case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                static_cast<Impl*>(self)->survey();
                break;
            default:
                break;
        }
    }

    // Has the audio side record what the user chose, as the last look found it; with nothing to record, the
    // captures hold silence and the note says why.
    void follow() {
        if (!alive) {
            return;
        }
        RecordTarget target = resolve(input, facts);
        noteText = target.why;
        sourceName = target.source;
        audio.post([this, target = std::move(target)] {
            if (alive && monitor != nullptr) {
                monitor->follow(target);
            }
        });
        levels->follow(facts);
    }

    // Waits (a bounded time) for a look at the server that starts after now.
    void surveyAfterNow() {
        std::uint64_t wanted = 0;
        bool looking = false;
        {
            PulseLoop::Lock lock(control);
            // A look already under way may have started before now: wait for the one after it.
            wanted = surveysDone + (surveyPending > 0 ? 2 : 1);
            survey();
            looking = surveyPending > 0;
        }
        if (looking) {
            control.waitUntil(std::chrono::steady_clock::now() + kSurveyWait, [&] { return surveysDone >= wanted; });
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
        {
            PulseLoop::Lock lock(audio);
            audioClient = pa_context_get_index(audio.context());
        }
        {
            PulseLoop::Lock lock(control);
            levels = std::make_unique<InputLevels>(control);
            pa_context_set_subscribe_callback(control.context(), &Impl::onSubscription, this);
            const auto events = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                PA_SUBSCRIPTION_MASK_SINK_INPUT);
            if (pa_operation* op = pa_context_subscribe(control.context(), events, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            survey();
        }
        std::string source;
        if (!control.waitUntil(deadline, [&] {
                source = resolve("default", facts).source;
                return surveysDone > 0;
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
    return offeredInputs(d->facts);
}

std::vector<std::pair<std::string, float>> PulseCard::captureInputLevels() {
    PulseLoop::Lock lock(d->control);
    if (!d->alive) {
        return {};
    }
    return d->levels->read(d->facts);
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

}  // namespace sonabar::sound
