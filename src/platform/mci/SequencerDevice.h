// The sequencer device: plays a MIDI song into the sound card's mix, started together with a capture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mci/Device.h"
#include "platform/midi/SynthSettings.h"

namespace sonabar::sound {
class SoundCard;
}  // namespace sonabar::sound

namespace sonabar::midi {
class SongPlayer;
}

namespace sonabar::mci {

const DeviceType& sequencerDeviceType();

class SequencerDevice : public Device {
public:
    // `sound`: the settings `player` was opened with, as they were asked for (an empty SoundFont is the default).
    // `path` is the song's file and `cue` the service's note of the song played last (see SongCue).
    SequencerDevice(std::shared_ptr<sound::SoundCard> card, std::shared_ptr<midi::SongPlayer> player,
                    const midi::SynthSettings& sound, std::string path = {}, std::shared_ptr<SongCue> cue = nullptr);
    ~SequencerDevice() override;

    void waitUntilDone() override;

    std::int32_t play(const Arguments& arguments, std::string& reply);
    std::int32_t stop(const Arguments& arguments, std::string& reply);
    std::int32_t pause(const Arguments& arguments, std::string& reply);
    std::int32_t resume(const Arguments& arguments, std::string& reply);
    std::int32_t seek(const Arguments& arguments, std::string& reply);
    std::int32_t set(const Arguments& arguments, std::string& reply);
    std::int32_t status(const Arguments& arguments, std::string& reply);

private:
    std::int32_t setSound(const Arguments& arguments);

    std::shared_ptr<sound::SoundCard> card_;
    std::shared_ptr<midi::SongPlayer> player_;
    midi::SynthSettings playerSound_;  // what the player sounds with
    midi::SynthSettings sound_;        // what the next play sounds with
    std::string path_;
    std::shared_ptr<SongCue> cue_;
};

}  // namespace sonabar::mci
