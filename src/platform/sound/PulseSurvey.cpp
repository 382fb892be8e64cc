/*
 * Keeps a snapshot of the sound server current. start() subscribes to server, sink, source and
 * sink-input events, and each such event calls look(), which sends four queries at once and counts
 * them in pending_. Each query's callback fills surveying_ and ends through partDone(). The last
 * part to end moves surveying_ into facts_ unless some part failed, counts the look in done_ and
 * signals the loop. Events that arrive while a look is under way set again_, so they fold into one
 * further look that starts as soon as the current one ends.
 */
#include "platform/sound/PulseSurvey.h"

#include <pulse/pulseaudio.h>

#include "platform/sound/PulseLoop.h"

namespace sonabar::sound {

PulseSurvey::PulseSurvey(PulseLoop& loop, std::uint32_t ownClient, std::function<void()> looked)
    : loop_(loop), context_(loop.context()), ownClient_(ownClient), looked_(std::move(looked)) {}

void PulseSurvey::start() {
    // The callback ignores the event's index and the kind of change: any event of the four watched
    // facilities triggers a full look, and events of other facilities are dropped.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context* /*context*/, pa_subscription_event_type_t type, std::uint32_t /*index*/, void* self) {
            switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
                case PA_SUBSCRIPTION_EVENT_SERVER:
                case PA_SUBSCRIPTION_EVENT_SINK:
                case PA_SUBSCRIPTION_EVENT_SOURCE:
                case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                    static_cast<PulseSurvey*>(self)->look();
                    break;
                default:
                    break;
            }
        },
        this);
    const auto events = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                            PA_SUBSCRIPTION_MASK_SOURCE |
                                                            PA_SUBSCRIPTION_MASK_SINK_INPUT);
    // The subscription's outcome is not awaited; the operation is released at once.
    if (pa_operation* op = pa_context_subscribe(context_, events, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
    look();
}

void PulseSurvey::look() {
    // Before the context is ready the queries cannot run, so the call does nothing and done() does
    // not move.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        return;
    }
    // A look under way is not restarted: the request is remembered and served by partDone() once
    // every part has answered.
    if (pending_ > 0) {
        again_ = true;
        return;
    }
    surveying_ = ServerFacts{};
    failed_ = false;
    // Only operations the server accepted are counted, so pending_ holds the number of parts still
    // due, from zero to four.
    auto started = [&](pa_operation* op) {
        if (op != nullptr) {
            ++pending_;
            pa_operation_unref(op);
        }
    };
    started(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
            auto* survey = static_cast<PulseSurvey*>(self);
            if (info == nullptr) {
                survey->failed_ = true;
            } else if (info->default_sink_name != nullptr) {
                survey->surveying_.defaultSink = info->default_sink_name;
            }
            survey->partDone();
        },
        this));
    started(pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
            auto* survey = static_cast<PulseSurvey*>(self);
            if (!survey->listEnded(eol, info == nullptr)) {
                survey->surveying_.sinks.push_back(
                    {info->index, info->name, info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                     info->description != nullptr ? info->description : ""});
            }
        },
        this));
    started(pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
            auto* survey = static_cast<PulseSurvey*>(self);
            if (!survey->listEnded(eol, info == nullptr)) {
                survey->surveying_.sources.push_back({info->name, info->monitor_of_sink != PA_INVALID_INDEX,
                                                      info->description != nullptr ? info->description : ""});
            }
        },
        this));
    started(pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
            auto* survey = static_cast<PulseSurvey*>(self);
            // The card's own playback is not a program one can record alone.
            if (survey->listEnded(eol, info == nullptr) || info->client == survey->ownClient_) {
                return;
            }
            const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
            const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
            // A stream with neither an application name nor a binary cannot be offered by name, so
            // it is left out; corked marks it as paused.
            if (name != nullptr || binary != nullptr) {
                survey->surveying_.programs.push_back({info->index, info->sink, name != nullptr ? name : "",
                                                       binary != nullptr ? binary : "", info->corked != 0});
            }
        },
        this));
}

// True at the end of a list (that part of the look is done).
bool PulseSurvey::listEnded(int eol, bool none) {
    if (eol != 0 || none) {
        // A negative eol is an error from the server and spoils the whole look; a null entry
        // without an error just ends the list.
        failed_ = failed_ || eol < 0;
        partDone();
        return true;
    }
    return false;
}

void PulseSurvey::partDone() {
    // Parts answer in any order; only the last one to answer publishes and counts the look.
    if (--pending_ > 0) {
        return;
    }
    // A look the server did not fully answer says nothing about what is gone; the next event looks again.
    if (!failed_) {
        facts_ = std::move(surveying_);
        looked_();
    }
    // done_ counts every look that ends, answered in full or not, so a count taken from
    // doneAfterNow() is reached even when the server failed part of the look.
    ++done_;
    loop_.signal();
    // The repeat look starts only after done_ has counted this one, which is why doneAfterNow()
    // adds two while a look is pending.
    if (again_) {
        again_ = false;
        look();
    }
}

}  // namespace sonabar::sound
