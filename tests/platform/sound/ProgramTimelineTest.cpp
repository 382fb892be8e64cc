// A program's streams placed on one timeline and mixed, from what each stream sends and when: without a server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sound/ProgramTimeline.h"
#include "platform/sound/SoundCard.h"

namespace sonabar::sound {
namespace {

// A stretch of the mix: from the timeline frame audible at `atS` seconds, `frames` frames of `value`.
struct Stretch {
    double atS = 0.0;
    std::size_t frames = 0;
    int value = 0;
    bool operator==(const Stretch&) const = default;
};

void PrintTo(const Stretch& run, std::ostream* out) {
    *out << "{" << run.atS << " s, " << run.frames << " frames of " << run.value << "}";
}

// What the captures get, as runs of one value on a continuous stretch of the timeline.
class Captures : public ProgramTimeline::Out {
public:
    void chunk(const std::int16_t* frames, std::size_t count, std::int64_t chunkUs) override {
        // The timeline frame of the chunk's first: its time is that frame's, rounded down to the microsecond.
        auto frame = static_cast<std::int64_t>(std::llround(static_cast<double>(chunkUs) * kSampleRate / 1e6));
        for (std::size_t i = 0; i < count; ++i, ++frame) {
            EXPECT_EQ(frames[i * kChannels], frames[i * kChannels + 1]);
            const int value = frames[i * kChannels];
            if (runs.empty() || runs.back().value != value || frame != next) {
                runs.push_back({static_cast<double>(frame) / kSampleRate, 0, value});
            }
            ++runs.back().frames;
            next = frame + 1;
        }
    }
    std::vector<Stretch> runs;

private:
    std::int64_t next = -1;
};

// Each step is what the card's monitor hears of one stream, at wall times in seconds from the timeline's frame 0.
struct Step {
    enum Kind { Add, Data, Hole, Remove, Flush, ServerWrote, HeldUp } kind;
    std::uint32_t stream = 0;
    double chunkS = 0.0;  // Data, Hole: when the first of its tenth of a second was audible
    double nowS = 0.0;    // when it happens
    std::int16_t value = 0;
};

constexpr std::size_t kTenth = kSampleRate / 10;

std::int64_t us(double seconds) { return std::llround(seconds * 1e6); }

// Plays the steps as the card does: each read of a stream adds its data and sends what every stream has reached.
std::vector<Stretch> play(const std::vector<Step>& steps, double startS = 1.0) {
    ProgramTimeline timeline(0);
    Captures captures;
    timeline.restart(us(startS));
    const std::vector<std::int16_t> silence;
    for (const Step& step : steps) {
        const std::int64_t now = us(step.nowS);
        switch (step.kind) {
            case Step::Add:
                timeline.add(step.stream);
                break;
            case Step::Data:
            case Step::Hole: {
                const std::vector<std::int16_t> frames(kTenth * kChannels, step.value);
                timeline.data(step.stream, step.kind == Step::Data ? frames.data() : nullptr, kTenth, us(step.chunkS),
                              captures);
                timeline.heard(step.stream, now);
                timeline.flush(now, captures);
                break;
            }
            case Step::Remove:
                timeline.remove(step.stream, now, &captures);
                break;
            case Step::Flush:
                timeline.flush(now, captures);
                break;
            case Step::ServerWrote:
                timeline.serverWrote(step.stream, now);
                break;
            case Step::HeldUp:
                timeline.heldUp(now);
                break;
        }
    }
    return captures.runs;
}

TEST(ProgramTimeline, EachStreamIsPlacedWhereItWasAudibleAndMixedWithTheOthers) {
    using S = Step;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Stretch> expected;
    } cases[] = {
        {"one stream goes out as it comes, from where it was audible; a hole in it is silence",
         {{S::Add, 1}, {S::Data, 1, 1.1, 1.2, 100}, {S::Hole, 1, 1.2, 1.3}},
         {{1.1, kTenth, 100}, {1.2, kTenth, 0}}},
        // The second stream's first data came after the mix had gone out for its time: it follows that, and from then
        // on each tenth goes out only once both streams have sent it, the two added.
        {"two streams of one program",
         {{S::Add, 1}, {S::Add, 2}, {S::Data, 1, 1.1, 1.2, 100}, {S::Data, 2, 1.1, 1.2, 200},
          {S::Data, 1, 1.2, 1.3, 100}, {S::Data, 2, 1.3, 1.4, 200}, {S::Data, 1, 1.3, 1.4, 100}},
         {{1.1, kTenth, 100}, {1.2, 2 * kTenth, 300}}},
        // The player's track ended and its stream closed; the next track's new stream starts half a second later.
        // The time between is the captures' to fill: nothing of it comes from the timeline.
        {"a program followed to its next stream",
         {{S::Add, 1}, {S::Data, 1, 1.0, 1.05, 100}, {S::Remove, 1, 0.0, 1.1}, {S::Add, 2},
          {S::Data, 2, 1.6, 1.65, 200}},
         {{1.0, kTenth, 100}, {1.6, kTenth, 200}}},
        {"a stream that closes is waited for no longer",
         {{S::Add, 1}, {S::Add, 2}, {S::Data, 1, 1.0, 1.0, 100}, {S::Data, 2, 1.1, 1.1, 200},
          {S::Data, 1, 1.1, 1.15, 100}, {S::Data, 1, 1.2, 1.25, 100}, {S::Remove, 2, 0.0, 1.3}},
         {{1.0, kTenth, 100}, {1.1, kTenth, 300}, {1.2, kTenth, 100}}},
        // Stream 2 sends nothing more after 1.1 s: it is waited for up to a second of quiet, and what it sends for
        // the time that went out without it is dropped.
        {"a quiet stream is waited for a second, and its late data is dropped",
         {{S::Add, 1}, {S::Add, 2}, {S::Data, 1, 1.0, 1.0, 100}, {S::Data, 2, 1.1, 1.1, 200},
          {S::Data, 1, 1.1, 1.1, 100}, {S::Data, 1, 1.2, 1.2, 100}, {S::Flush, 0, 0.0, 2.05},
          {S::Flush, 0, 0.0, 2.15}, {S::Data, 2, 1.2, 2.2, 200}, {S::Data, 1, 1.3, 2.2, 100},
          {S::Data, 2, 1.3, 2.25, 200}},
         {{1.0, kTenth, 100}, {1.1, kTenth, 300}, {1.2, kTenth, 100}, {1.3, kTenth, 300}}},
        // Stream 2 sends nothing, but its server's write position moves: the server holds its data back (PipeWire,
        // busy). It is waited for while it is less than 6 s behind the wall clock: at 7.35 s, its 1.3 s is not.
        {"a stream whose server records on is waited for up to six seconds",
         {{S::Add, 1}, {S::Add, 2}, {S::Data, 1, 1.0, 1.0, 100}, {S::Data, 2, 1.1, 1.1, 200},
          {S::Data, 1, 1.1, 1.1, 100}, {S::Data, 1, 1.2, 1.2, 100}, {S::ServerWrote, 2, 0.0, 7.0},
          {S::Flush, 0, 0.0, 7.1}, {S::Data, 2, 1.2, 7.15, 200}, {S::ServerWrote, 2, 0.0, 7.2},
          {S::Data, 1, 1.3, 7.35, 100}},
         {{1.0, kTenth, 100}, {1.1, 2 * kTenth, 300}, {1.3, kTenth, 100}}},
        // The card's thread was not run from 1.2 s to 2.5 s: what stream 2 sent meanwhile is still to be read, so
        // its quiet time is counted from then, and its late tenth joins the mix.
        {"after the card's thread was held up, a quiet stream is waited for again",
         {{S::Add, 1}, {S::Add, 2}, {S::Data, 1, 1.0, 1.0, 100}, {S::Data, 2, 1.1, 1.1, 200},
          {S::Data, 1, 1.1, 1.1, 100}, {S::Data, 1, 1.2, 1.2, 100}, {S::HeldUp, 0, 0.0, 2.5},
          {S::Flush, 0, 0.0, 2.6}, {S::Data, 2, 1.2, 2.65, 200}},
         {{1.0, kTenth, 100}, {1.1, 2 * kTenth, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(play(c.steps), c.expected);
    }
}

TEST(ProgramTimeline, TwoLoudStreamsAddUpToFullScaleAndNoFurther) {
    using S = Step;
    const std::vector<Stretch> runs = play({{S::Add, 1}, {S::Add, 2}, {S::Data, 1, 1.0, 1.0, 30000},
                                        {S::Data, 2, 1.0, 1.0, 30000}, {S::Data, 1, 1.1, 1.1, 30000},
                                        {S::Data, 2, 1.1, 1.2, -30000}, {S::Data, 1, 1.2, 1.2, -30000}});
    // The second stream's first tenth came after the first's had gone out: it lies a tenth later.
    const std::vector<Stretch> expected = {{1.0, kTenth, 30000}, {1.1, kTenth, 32767}, {1.2, kTenth, -32768}};
    EXPECT_EQ(runs, expected);
}

}  // namespace
}  // namespace sonabar::sound
