// What plays and what records on a sound card, and the card itself: a backend that moves its mixer's blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sonabar::sound {

inline constexpr int kSampleRate = 44100;
inline constexpr int kChannels = 2;
inline constexpr int kBitsPerSample = 16;
inline constexpr int kBlockAlign = kChannels * kBitsPerSample / 8;

// Something that plays into the card's mix. render() runs on the card's audio thread, never on the GUI thread,
// and must neither block nor touch Qt objects.
class SoundSource {
public:
    virtual ~SoundSource() = default;
    // Adds `frames` stereo frames to `mix` (interleaved left/right floats, full scale +-1.0).
    // `cardFrame` is the card clock at mix[0]; blocks arrive in order, without gaps.
    virtual void render(float* mix, std::size_t frames, std::uint64_t cardFrame) = 0;

    static constexpr std::uint64_t kSounding = ~std::uint64_t{0};
    // Called on the audio thread after render(): the card frame at which the source's sound ended after it ran to
    // its end, or kSounding while it still sounds or has not run to an end. A capture started together with the
    // source ends there.
    virtual std::uint64_t soundEndedAt() const { return kSounding; }
    // Called on the audio thread when the source is paired with the next capture (SoundCard::startWithNextCapture()),
    // before the block in which the pairing begins: a source whose start waits for the card starts in that block.
    virtual void startWithCard() {}
    // Whether the source has anything to play now. A virtual card faster than real time rests while no source plays
    // and no capture records, instead of rendering silence as fast as it can.
    virtual bool playing() const { return true; }
};

// Receives what the card records, on the audio thread, as interleaved 16-bit stereo frames.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    virtual void capture(const std::int16_t* frames, std::size_t count, std::uint64_t cardFrame) = 0;
    // A capture started together with a song gets the mix itself, floats that may lie beyond full scale (at most
    // 4096 frames at a time). By default they are clipped to 16 bits, as the card plays them, and go to capture().
    virtual void captureMix(const float* frames, std::size_t count, std::uint64_t cardFrame);
    // The card can record no more (its server went away); the sink keeps what it has.
    virtual void captureEnded() {}
    // Frames the sink can take now without losing any. A card without a deadline (the virtual card, above all when
    // it runs faster than real time) waits for room; a real-time card cannot and goes on.
    virtual std::size_t room() const { return static_cast<std::size_t>(-1); }
};

class Mixer;

// A card is a backend that moves blocks between its mixer and the hardware or server; the mixer owns the clock.
class SoundCard {
public:
    virtual ~SoundCard();

    // The card's name, as "info NAME product" shows it.
    virtual std::string product() const = 0;

    // False once the card can play and record nothing more (its sound server went away); a new card must be opened.
    virtual bool connected() const { return true; }

    // One line on what captures record when it is not what the user expects (e.g. the old output after the default
    // output changed); empty while all is as expected.
    virtual std::string note() const { return {}; }

    // What a capture without a song takes in. "default" is the default output's monitor, following the default as
    // it changes; "output:NAME" another output's monitor; "source:NAME" any source the server lists (a line input,
    // a microphone); "program:NAME" one program's sound only (NAME as application.name or
    // application.process.binary), followed from one of its streams to the next. A card that records only its own
    // mix (the virtual card) offers "default" alone.
    virtual std::vector<std::string> captureInputs() const { return {"default"}; }
    // The name a user knows an input by, as the sound server describes its device ("Built-in Audio Analog Stereo",
    // "Headphones"); "" when it has none. Told as the last captureInputs() found the server.
    virtual std::string captureInputDescription(const std::string& /*input*/) const { return {}; }
    virtual std::string captureInput() const { return "default"; }
    // False when `input` is not of a form above, or this card cannot record it. A well-formed choice whose device or
    // program is not there now is taken: the capture holds silence until it comes.
    virtual bool setCaptureInput(const std::string& input) { return input == "default"; }
    // Each input on offer with its peak over the last tenth of a second in dBFS, for a list in which the user sees
    // where sound comes in. The first call starts watching the levels (an input shows up from its first value on);
    // watching stops when nobody has asked for two seconds.
    virtual std::vector<std::pair<std::string, float>> captureInputLevels() { return {}; }

    // Frames mixed since the card started.
    std::uint64_t clock() const;

    // Card time runs this many times faster than wall time (1 on real hardware).
    virtual double speed() const { return 1.0; }

    // Sources and captures join the mix at the start of the next block. After remove*() returns, the card's audio
    // thread has let go of the object: it is not inside its callback and never calls it again, so the caller may
    // destroy it.
    void addSource(std::shared_ptr<SoundSource> source);
    void removeSource(const std::shared_ptr<SoundSource>& source);
    void addCapture(std::shared_ptr<CaptureSink> sink);
    void removeCapture(const std::shared_ptr<CaptureSink>& sink);

    // The source (already added or not) plays from the next block, and the next capture added to the card records
    // the mix from the source's first frame, sample for sample, until the source's sound has ended. The pairing
    // follows the order of commands alone: another startWithNextCapture(), endPairing() or the source's removal
    // ends it, and a capture added after that is a plain one (see Mixer).
    void startWithNextCapture(const std::shared_ptr<SoundSource>& source);
    void endPairing();
    // Adds a source and a capture so that the capture holds the source from its first frame, as above.
    void addTogether(std::shared_ptr<SoundSource> source, std::shared_ptr<CaptureSink> sink);

protected:
    // `hasMonitor`: the card records what its output plays, and captures without a source record that.
    explicit SoundCard(bool hasMonitor);
    Mixer& mixer() const { return *mixer_; }
    // After every message to the mixer: the backend has its audio side take the messages soon, even while it asks
    // for no blocks, and may start or pause its streams.
    virtual void mixerChanged() {}

private:
    std::unique_ptr<Mixer> mixer_;
};

}  // namespace sonabar::sound
