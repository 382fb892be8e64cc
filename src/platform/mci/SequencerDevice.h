// The sequencer device: plays a MIDI song into the sound card's mix, started together with a capture, or on a MIDI
// output port (an external or software synthesizer) while the capture records the source chosen for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/mci/Device.h"
#include "platform/midi/MidiOutput.h"
#include "platform/midi/SynthSettings.h"

namespace sonabar::sound {
class SoundCard;
}  // namespace sonabar::sound

namespace sonabar::midi {
enum class PlayerMode;
class Player;
class PortPlayer;
class SongPlayer;
}

namespace sonabar::mci {

const DeviceType& sequencerDeviceType();

class SequencerDevice : public Device {
public:
    // `sound`: the settings `player` was opened with, as they were asked for (an empty SoundFont is the default).
    // `path` is the song's file and `cue` the service's note of the song played last (see SongCue).
    // `port`: where songs play and how (the settings in force when the song was opened). `soundFontSetting`: where
    // those settings name `sound`'s SoundFont, for a sentence about it (see ServiceSettings).
    SequencerDevice(std::shared_ptr<sound::SoundCard> card, std::shared_ptr<midi::SongPlayer> player,
                    const midi::SynthSettings& sound, std::string path = {}, std::shared_ptr<SongCue> cue = nullptr,
                    const midi::PortSettings& port = {}, std::string soundFontSetting = {});
    ~SequencerDevice() override;

    void waitUntilDone() override;

    std::int32_t play(const Arguments& arguments, std::string& reply);
    std::int32_t stop(const Arguments& arguments, std::string& reply);
    std::int32_t pause(const Arguments& arguments, std::string& reply);
    std::int32_t resume(const Arguments& arguments, std::string& reply);
    std::int32_t seek(const Arguments& arguments, std::string& reply);
    std::int32_t set(const Arguments& arguments, std::string& reply);
    std::int32_t status(const Arguments& arguments, std::string& reply);
    std::int32_t info(const Arguments& arguments, std::string& reply);

private:
    std::int32_t setSound(const Arguments& arguments);
    std::int32_t setPort(const Arguments& arguments);
    std::int32_t playOnSynth(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs);
    std::int32_t playOnPort(std::optional<std::uint32_t> fromMs, std::optional<std::uint32_t> toMs);
    // Makes `next` the player that plays: the one before stops, and a play without a start goes on from where it
    // stood.
    void playWith(std::shared_ptr<midi::Player> next, std::optional<std::uint32_t>& fromMs);
    void cueSong();

    std::shared_ptr<sound::SoundCard> card_;
    std::shared_ptr<midi::SongPlayer> synth_;  // the song on the built-in synthesizer, in the card's mix
    midi::SynthSettings synthSound_;           // what it sounds with
    midi::SynthSettings sound_;                // what the next play sounds with
    std::string path_;
    std::shared_ptr<SongCue> cue_;
    midi::PortSettings port_;  // where and how the next play plays
    std::string soundFontSetting_;  // where the settings the device opened with name their SoundFont
    // The song on the port, made at its first play there, and the port it played on.
    std::shared_ptr<midi::PortPlayer> portPlayer_;
    std::shared_ptr<midi::MidiPort> openPort_;
    // Where the last play went, one of the two above: the transport and the status follow it.
    std::shared_ptr<midi::Player> player_;
};

}  // namespace sonabar::mci
