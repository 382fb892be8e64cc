// One program's streams, each recorded alone, placed on one timeline and mixed: plain arithmetic, no server in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonabar::sound {

// Each stream adds its frames where they were audible; the mix goes out as far as every stream still sending has
// come, or where one lags more than kJitterUs. Frame 0 of the timeline was audible at the wall time it is made with.
class ProgramTimeline {
public:
    // A server may hold one stream's data back for seconds while another's comes on time (PipeWire, busy): the mix
    // waits this long for a stream whose server goes on recording it, and what comes later than that is dropped.
    static constexpr std::int64_t kJitterUs = 6'000'000;
    // A stream that has sent nothing for this long, and whose server's write position stands still, is waited for
    // no longer: a server adding another stream to its graph at times holds every monitor back for a few tenths.
    static constexpr std::int64_t kQuietUs = 1'000'000;
    // A stream whose server's write position moved this recently is still being recorded.
    static constexpr std::int64_t kServerWritingUs = 200'000;
    // Room for the wait and more, made once (4 MiB).
    static constexpr std::int64_t kRingFrames = std::int64_t{1} << 19;

    // Where the mix goes (the captures of the card's monitor).
    class Out {
    public:
        virtual ~Out() = default;
        // Mixed frames whose first was audible at `chunkUs`.
        virtual void chunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) = 0;
    };

    explicit ProgramTimeline(std::int64_t epochUs);

    // A recording starts at `nowUs`: what the streams send from now on is placed afresh.
    void restart(std::int64_t nowUs);

    // A stream of the program joins; its first data goes where it was audible, never before what went out.
    void add(std::uint32_t stream);
    // A stream closed: what it sent while others lagged is waited for no longer (the mix goes on to `out`, if given).
    void remove(std::uint32_t stream, std::int64_t nowUs, Out* out);
    bool has(std::uint32_t stream) const;

    // `count` frames of a stream (null: a hole, silence), the first audible at `chunkUs`.
    void data(std::uint32_t stream, const std::int16_t* frames, std::size_t count, std::int64_t chunkUs, Out& out);
    // The stream's server last sent it anything at `nowUs`.
    void heard(std::uint32_t stream, std::int64_t nowUs);
    // The stream's server moved its write position at `nowUs`: it goes on recording the stream.
    void serverWrote(std::uint32_t stream, std::int64_t nowUs);

    // Sends the timeline as far as every stream still sending has come; a stream that lags more than kJitterUs, or
    // whose server records nothing of it, is not waited for.
    void flush(std::int64_t nowUs, Out& out);

    // Whether sound is kept back while a lagging stream is waited for: it is on its way.
    bool keptBack() const { return end_ > flushed_; }
    // Whether the stream has sent anything since it joined or the recording started.
    bool started(std::uint32_t stream) const;
    // The card's thread was held up until `nowUs` and has not seen what it missed: every stream counts as sending,
    // and as recorded by its server, from then on.
    void heldUp(std::int64_t nowUs);

private:
    struct Stream {
        std::uint32_t id = 0;
        std::int64_t next = -1;  // the timeline frame of its next frame; -1 until its first data
        std::int64_t lastDataUs = 0;
        std::int64_t recordedUs = 0;
    };
    Stream* find(std::uint32_t stream);
    void place(Stream& stream, std::int64_t chunkUs);
    void send(std::int64_t to, Out& out);

    std::int64_t epochUs_;
    std::vector<Stream> streams_;
    std::vector<std::int32_t> mix_;  // kRingFrames frames, by timeline frame modulo its size
    std::vector<std::int16_t> block_;
    std::int64_t flushed_ = 0;
    std::int64_t end_ = 0;  // the furthest any stream has come, those closed since included
};

}  // namespace sonabar::sound
