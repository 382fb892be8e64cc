// The look at the sound server: its default output, outputs, inputs and programs gathered into one snapshot, anew
// whenever one of them changes.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/sound/ServerSurvey.h"

struct pa_context;

namespace sonabar::sound {

class PulseLoop;

// Lives on the card's second loop (never the audio's): every call with that loop's lock held.
class PulseSurvey {
public:
    // Looks through the loop's first context; the streams of the client `ownClient` (the card's own playback) are
    // no program. `looked` runs on the loop's thread after each look the server answered in full.
    PulseSurvey(PulseLoop& loop, std::uint32_t ownClient, std::function<void()> looked);
    PulseSurvey(const PulseSurvey&) = delete;
    PulseSurvey& operator=(const PulseSurvey&) = delete;

    // Looks now, and again at every change the server reports.
    void start();
    // Looks now; during a look, right after it.
    void look();
    // The server as the last look found it.
    const ServerFacts& facts() const { return facts_; }
    // Looks done so far (answered in full or not); and the count once a look that starts after now is done.
    std::uint64_t done() const { return done_; }
    std::uint64_t doneAfterNow() const { return done_ + (pending_ > 0 ? 2 : 1); }
    bool looking() const { return pending_ > 0; }

private:
    void partDone();
    bool listEnded(int eol, bool none);

    PulseLoop& loop_;
    pa_context* context_;
    std::uint32_t ownClient_;
    std::function<void()> looked_;
    ServerFacts facts_;
    ServerFacts surveying_;  // the look under way
    int pending_ = 0;
    bool failed_ = false;  // a part of the look under way got no answer: it is not acted on
    bool again_ = false;
    std::uint64_t done_ = 0;
};

}  // namespace sonabar::sound
