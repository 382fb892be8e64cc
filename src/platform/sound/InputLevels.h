// Live levels of every input on offer, as a mixer's level bars show them: one peak-detecting stream for each,
// kept only while someone looks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sound/ServerSurvey.h"

struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace sonabar::sound {

class PulseLoop;

// Lives on the card's second loop (never the audio's): every call with that loop's lock held.
class InputLevels {
public:
    explicit InputLevels(PulseLoop& loop);
    ~InputLevels();
    InputLevels(const InputLevels&) = delete;
    InputLevels& operator=(const InputLevels&) = delete;

    // Each input heard so far with its peak of the last tenth of a second, in dBFS. The first call starts the
    // streams; two seconds without one stop them.
    std::vector<std::pair<std::string, float>> read(const ServerFacts& facts);
    // The server changed: while levels are watched, watch what is on offer now.
    void follow(const ServerFacts& facts);
    void close();

private:
    struct Watch {
        std::string input;
        std::string source;
        std::uint32_t stream = ServerFacts::kNone;
        pa_stream* peaks = nullptr;
        float peak = 0.0f;  // the last tenth of a second, full scale 1
        bool heard = false;
    };
    void watch(const ServerFacts& facts);
    void stopWatching();
    static void onPeak(pa_stream* stream, std::size_t bytes, void* data);
    static void onIdle(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

    pa_mainloop_api* api_;
    pa_context* context_;
    std::vector<std::unique_ptr<Watch>> watches_;
    std::int64_t askedUs_ = 0;
    pa_time_event* idle_ = nullptr;
};

}  // namespace sonabar::sound
