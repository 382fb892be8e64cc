/*
 * Builds the device-type list once, on the first call, and returns that same list afterwards: wave
 * audio, then sequencer.
 */
#include "platform/mci/Device.h"
#include "platform/mci/SequencerDevice.h"
#include "platform/mci/WaveAudioDevice.h"

namespace sonabar::mci {

const std::vector<const DeviceType*>& deviceTypes() {
    static const std::vector<const DeviceType*> types = {&waveAudioDeviceType(), &sequencerDeviceType()};
    return types;
}

}  // namespace sonabar::mci
