// The card's playback stream: the mix rendered straight into the server's buffer whenever the server asks for more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct pa_context;
struct pa_stream;

namespace sonabar::sound {

class Mixer;

// Lives on the audio loop: every call but underflows() and index() with that loop's lock held.
class PulsePlayback {
public:
    PulsePlayback() = default;
    ~PulsePlayback() { close(); }
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    // Connects a paused stream to the default output (followed as the user changes it). `lost` runs on the loop's
    // thread when the server closes the stream; `changed` at each change of its state.
    bool open(pa_context* context, std::function<void(const char*)> lost, std::function<void()> changed);
    // Whether the server has answered the connection, and then whether the stream is ours as asked.
    bool settled() const;
    bool ready(std::string& error);
    void close();

    // Before the mixer is attached, the server gets silence.
    void attach(Mixer* mixer) { mixer_ = mixer; }
    // Plays (asking the mixer for blocks) or pauses.
    void run(bool on);

    // The server's index of the stream, for telling it from other programs' streams; from any thread.
    std::uint32_t index() const { return index_.load(std::memory_order_relaxed); }
    // Times the output ran out of what the card had sent it and played silence instead; from any thread.
    std::uint64_t underflows() const { return underflows_.load(std::memory_order_relaxed); }

private:
    static void onState(pa_stream* stream, void* self);
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onUnderflow(pa_stream* stream, void* self);
    void render(pa_stream* stream, std::size_t bytes);

    pa_stream* stream_ = nullptr;
    Mixer* mixer_ = nullptr;
    bool running_ = false;
    std::function<void(const char*)> lost_;
    std::function<void()> changed_;
    std::atomic<std::uint32_t> index_{0xffffffffU};
    std::atomic<std::uint64_t> underflows_{0};
};

// The server resamples to what we ask for; a server that does not is not one we can record from sample-exact.
bool grantedFormat(pa_stream* stream, const char* what, std::string& error);

}  // namespace sonabar::sound
