// The sequencer device: plays a MIDI song into the sound card's mix, started together with a capture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mci/Device.h"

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
    SequencerDevice(std::shared_ptr<sound::SoundCard> card, std::shared_ptr<midi::SongPlayer> player);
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
    std::shared_ptr<sound::SoundCard> card_;
    std::shared_ptr<midi::SongPlayer> player_;
};

}  // namespace sonabar::mci
