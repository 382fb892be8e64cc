// The sequencer device: plays a MIDI song into the sound card's mix, started together with a capture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mci/Device.h"

namespace sonabar::sound {
class CaptureSink;
class SoundCard;
}  // namespace sonabar::sound

namespace sonabar::midi {
class SongPlayer;
}

namespace sonabar::mci {

const DeviceType& sequencerDeviceType();

// Starts a capture on `card`. A song that `play` has just started and still holds for a capture starts on the same
// card block as the capture, so that the recording has the song from its first frame; without one, the capture
// simply joins the card.
void addCaptureWithSong(sound::SoundCard& card, const std::shared_ptr<sound::CaptureSink>& sink);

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
