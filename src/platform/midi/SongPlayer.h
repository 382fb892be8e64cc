// Plays a MIDI song into the sound card's mix through a FluidSynth synthesizer, on the card's clock.
#pragma once

#include "platform/midi/MidiSong.h"
#include "platform/midi/Player.h"
#include "platform/midi/SynthSettings.h"
#include "platform/sound/SoundCard.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sonabar::midi {

// Commands (play, stop, seek, queries) may come from any thread while the card calls render() on its own. They
// meet in atomics only: a command publishes the mode and where to start, render() publishes its position and the
// end of the song's sound, so that the card's audio thread never waits for a command. Only render() touches the
// synthesizer while the player is in a card's mix.
class SongPlayer : public sound::SoundSource, public Player {
public:
    // Reads the song and takes a synthesizer with `sound` (its SoundFont loaded; an empty SoundFont is the one
    // findSoundFont() finds) that has never played, so that a song sounds the same every time it is opened. Null on
    // failure, with `failure` filled; its text names the SoundFont when that is what failed.
    static std::shared_ptr<SongPlayer> open(const std::string& path, const SynthSettings& sound, OpenFailure& failure);
    // As above, at the default settings.
    static std::shared_ptr<SongPlayer> open(const std::string& path, OpenFailure& failure);
    // A new player of the same song, at this one's position, that sounds with `sound`. Null on failure.
    std::shared_ptr<SongPlayer> withSound(const SynthSettings& sound, OpenFailure& failure) const;

    // Loads `sound`'s SoundFont, unless it is loaded, and makes a synthesizer ready for the next song that opens
    // with it, so that opening that song costs little. Takes as long as loading the SoundFont does: call it from a
    // thread that may wait. Returns "" or why the SoundFont cannot be used, naming it.
    static std::string prepareSound(const SynthSettings& sound);
    ~SongPlayer() override;

    SongPlayer(const SongPlayer&) = delete;
    SongPlayer& operator=(const SongPlayer&) = delete;

    // Plays from `fromMs` (else the current position) up to `toMs` (else the end); the first frame goes into the
    // next block the card asks for. The caller checks that the range lies inside the song. At the end, the song
    // rings on, "playing" at its end position, until its sound has ended (see soundEndedAt()); then it stops.
    // `withCard`: the song starts in the block in which the card pairs it with its next capture (startWithCard()),
    // so that the capture holds its first frame; the caller then has the card pair it.
    void play(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs, bool withCard = false);
    void stop() override;
    void pause() override;
    void resume() override;
    void seek(std::uint32_t ms) override;

    PlayerMode mode() const override;
    std::uint32_t positionMs() const override;
    std::uint32_t lengthMs() const override;
    int trackCount() const override;
    int tempo() const override;
    // Empty: a song on the built-in synthesizer stops before its end only when told to.
    std::string error() const override;
    const MidiSong& song() const override;

    void render(float* mix, std::size_t frames, std::uint64_t cardFrame) override;
    void startWithCard() override;
    // After the song ran to its end: where its output had stayed below -80 dBFS for 100 ms (15 s at most).
    std::uint64_t soundEndedAt() const override;
    // While it plays (or rings out after its end); a stopped or paused song gives the card nothing to do.
    bool playing() const override;

    // The settings the song sounds with, its SoundFont named by its path.
    const SynthSettings& sound() const;

    struct Impl;

private:
    explicit SongPlayer(std::unique_ptr<Impl> impl);
    static std::shared_ptr<SongPlayer> withSong(std::unique_ptr<Impl> impl, const SynthSettings& sound,
                                                OpenFailure& failure);
    std::unique_ptr<Impl> d_;
};

}  // namespace sonabar::midi
